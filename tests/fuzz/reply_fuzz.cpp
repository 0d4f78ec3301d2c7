// Arbitrary service reply bodies against decodeReply and every record the
// client reads from them, followed by what the client does with a decoded
// reply before showing it: the refusal text, the relay host, avatar
// addresses, the room view and its JSON for the page. Nothing may crash,
// throw or trip a sanitizer, and the page's JSON must always be valid.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/json_io.hpp"
#include "app/replies.hpp"
#include "app/rooms_util.hpp"
#include "app/service.hpp"
#include "app/text.hpp"
#include "app/views.hpp"

namespace marlix {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reply_fuzz: %s\n", what);
    std::abort();
  }
}

// The page receives records as JSON text: it must parse back.
template <class View>
void toPage(const View& view) {
  OrderedJson j = view;
  const std::string text = dumpJSON(j);
  check(!Json::parse(text, nullptr, false).is_discarded(), "a record for the page is not JSON");
}

template <class T>
std::optional<T> decoded(std::string_view body) {
  auto reply = decodeReply<T>(body);
  if (!reply) {
    check(reply.error() == kBadReply, "a failed decode without the bad-reply text");
    return std::nullopt;
  }
  return std::move(*reply);
}

void useEnvelope(App& app, const srvResp& reply) {
  (void)reply.err();
  (void)firstNonBlank(reply.Error, "操作失败");
  (void)trimSpace(reply.Public);
  if (reply.User) (void)trimSpace(reply.User->Username);
  std::vector<srvRoom> rooms = reply.Rooms;
  if (reply.Room) rooms.push_back(*reply.Room);
  for (const srvRoom& room : rooms) {
    RoomView view = app.toView(room, app.hostOf(&room));
    view.VirtualAddress = relayHostOf(room, reply) + ":" + std::to_string(room.JoinPort);
    toPage(view);
    toPage(RoomListItem{room.ID, room.Name, room.Kind, room.Host, static_cast<std::int64_t>(room.Members.size()),
                        room.GamePort, relayHostOf(room, reply) + ":" + std::to_string(room.JoinPort)});
  }
}

void useProfile(App& app, ProfileView view) {
  view.AvatarUrl = app.AvatarURL(view.AvatarPath);
  toPage(view);
}

}  // namespace
}  // namespace marlix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlix;
  static App app;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto reply = decoded<srvResp>(body)) useEnvelope(app, *reply);
  if (auto reply = decoded<ProfileNameReply>(body); reply && reply->Profile) useProfile(app, *reply->Profile);
  if (auto reply = decoded<EmailCodeReply>(body)) {
    toPage(EmailCodeView{reply->Sent, reply->DevCode, reply->Hint});
    (void)firstNonBlank(reply->Error, "发送失败");
  }
  if (auto reply = decoded<OwnProfileReply>(body)) {
    (void)firstNonBlank(reply->Error, "读取资料失败");
    useProfile(app, reply->Profile.value_or(ProfileView{}));
  }
  if (auto reply = decoded<UserProfileReply>(body)) {
    UserProfileView view = reply->Profile.value_or(UserProfileView{});
    view.AvatarUrl = app.AvatarURL(view.AvatarUrl);
    toPage(view);
  }
  if (auto reply = decoded<BlacklistReply>(body); reply && reply->List) {
    for (const BanItem& item : *reply->List) toPage(item);
  }
  if (auto reply = decoded<RoomBansReply>(body); reply && reply->Bans) {
    for (const RoomBanItem& item : *reply->Bans) toPage(item);
  }
  return 0;
}
