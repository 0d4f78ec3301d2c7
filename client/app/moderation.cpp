// The public room list, the host's moderation of a room and the personal
// blacklist.

#include "app/app.hpp"
#include "app/replies.hpp"
#include "app/log.hpp"
#include "app/rooms_util.hpp"
#include "app/text.hpp"

namespace marlix {
namespace {

/// Posts a moderation change and returns the reply when it carries a room.
Result<srvResp> postForRoom(App& app, const std::string& path, const OrderedJson& body) {
  // Fails on a transport error, on a refusal in err() or on a reply without a room. Callers can
  // therefore dereference Room without checking.
  auto reply = postJSON<srvResp>(app.relayURL() + path, body, app.timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  if (!reply->Room) return fail("服务端未返回房间信息");
  return reply;
}

// Same request path as postForRoom, but the reply may lack a room.
Status postPlain(App& app, const std::string& path, const OrderedJson& body) {
  auto reply = postJSON<srvResp>(app.relayURL() + path, body, app.timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  return reply->err();
}

}  // namespace

// The member count is the length of each room's Members list.
Result<std::vector<RoomListItem>> App::ListRooms() {
  auto reply = getJSON<srvResp>(relayURL() + "/v1/rooms?token=" + queryEscape(token()), timing);
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  std::vector<RoomListItem> items;
  items.reserve(reply->Rooms.size());
  for (const srvRoom& r : reply->Rooms) {
    items.push_back({r.ID, r.Name, r.Kind, r.Host, static_cast<std::int64_t>(r.Members.size()), r.GamePort,
                     r.VirtualHost});
  }
  return items;
}

Result<RoomView> App::KickMember(std::string roomId, std::string targetUser) {
  auto reply = postForRoom(*this, "/v1/room/kick", {{"roomId", roomId}, {"target", targetUser}, {"token", token()}});
  if (!reply) return fail(reply.error());
  const srvRoom& kicked = *reply->Room;

  // The current room is read under mu and the lock is released. toView and StartHost then run
  // without holding it. oldJoinPort stays 0 when there is no room.
  std::int64_t oldJoinPort = 0;
  bool stillThere = false;
  {
    std::lock_guard lock(mu);
    if (room) oldJoinPort = room->JoinPort;
    stillThere = room && room->ID == kicked.ID;
  }
  RoomView view = toView(kicked, true);
  const std::string relayHost = relayHostOf(kicked, *reply);

  // The service moved the room to another join port: publish the link anew
  // under the key it handed out with the move. A room left meanwhile gets
  // no link.
  if (stillThere && oldJoinPort != 0 && view.JoinPort != 0 && oldJoinPort != view.JoinPort) {
    // A game port of zero or less falls back to lan::kDefaultGamePort.
    const std::int64_t local = view.GamePort > 0 ? view.GamePort : lan::kDefaultGamePort;
    if (auto started = lan::StartHost(relayHost, linkPort, reply->LinkKey, view.ID, local); !started) {
      // A failed republish is only logged. The kicked room's view is still returned and stored.
      logLine("端口更换后重新发布失败: " + started.error());
    }
  }
  view.VirtualAddress = relayHost + ":" + std::to_string(view.JoinPort);

  // The room may have changed since the snapshot. It and vipAt are replaced only while the same
  // room ID is still current.
  std::lock_guard lock(mu);
  if (room && room->ID == view.ID) {
    room = std::make_shared<const RoomView>(view);
    vipAt = view.VirtualAddress;
  }
  return view;
}

Result<RoomView> App::BanInRoom(std::string roomId, std::string targetUser) {
  auto reply = postForRoom(*this, "/v1/room/ban", {{"roomId", roomId}, {"target", targetUser}, {"token", token()}});
  if (!reply) return fail(reply.error());
  const srvRoom& banned = *reply->Room;

  // A stored virtual address is kept. Only when it is empty is one built from the relay host and
  // the reply's join port.
  std::string storedAddress;
  {
    std::lock_guard lock(mu);
    storedAddress = vipAt;
  }
  RoomView view = toView(banned, true);
  view.VirtualAddress = !storedAddress.empty()
                            ? storedAddress
                            : relayHostOf(banned, *reply) + ":" + std::to_string(banned.JoinPort);

  std::lock_guard lock(mu);
  // vipAt is left unchanged here, unlike in KickMember.
  if (room && room->ID == view.ID) room = std::make_shared<const RoomView>(view);
  return view;
}

Status App::UnbanInRoom(std::string roomId, std::string targetUser) {
  return postPlain(*this, "/v1/room/unban", {{"roomId", roomId}, {"target", targetUser}, {"token", token()}});
}

Result<std::optional<std::vector<RoomBanItem>>> App::RoomBanList(std::string roomId) {
  auto reply = getJSON<RoomBansReply>(relayURL() + "/v1/room/bans?roomId=" + queryEscape(roomId), timing);
  if (!reply) return fail(reply.error());
  // A refusal reports the service's error text, or a fixed text when that is blank.
  if (!reply->OK) return fail(firstNonBlank(reply->Error, "读取封禁列表失败"));
  // nullopt when the reply has no "bans" key, which is distinct from an empty list.
  return std::move(reply->Bans);
}

Status App::AddBlacklist(std::string targetUser, std::string scope, std::string roomId) {
  return postPlain(*this, "/v1/blacklist/add",
                   {{"target", targetUser}, {"scope", scope}, {"roomId", roomId}, {"token", token()}});
}

Status App::RemoveBlacklist(std::string targetUser, std::string scope, std::string roomId) {
  return postPlain(*this, "/v1/blacklist/remove",
                   {{"target", targetUser}, {"scope", scope}, {"roomId", roomId}, {"token", token()}});
}

// OK is not checked here. A reply without "list" gives nullopt.
Result<std::optional<std::vector<BanItem>>> App::Blacklist() {
  auto reply = getJSON<BlacklistReply>(relayURL() + "/v1/blacklist?token=" + queryEscape(token()), timing);
  if (!reply) return fail(reply.error());
  return std::move(reply->List);
}

}  // namespace marlix
