// The user's own profile, other users' profiles and avatar addresses.

#include "app/app.hpp"
#include "app/replies.hpp"
#include "app/text.hpp"

namespace marlix {
namespace {

// The limit counts code points, through codePointCount, not bytes.
constexpr std::size_t kBioMax = 50;

/// The reply's profile with its avatar made loadable by the page.
ProfileView ownView(App& app, const OwnProfileReply& reply) {
  // A reply without a profile gives a default view.
  ProfileView view = reply.Profile.value_or(ProfileView{});
  view.AvatarUrl = app.AvatarURL(view.AvatarPath);
  return view;
}

}  // namespace

// An empty path stays empty. http, https and data URLs pass through unchanged. Anything else is
// prefixed with the relay URL, so "/a/1.png" becomes relayURL() + "/a/1.png".
std::string App::AvatarURL(std::string path) {
  if (path.empty()) return {};
  if (path.starts_with("http://") || path.starts_with("https://") || path.starts_with("data:")) return path;
  return relayURL() + path;
}

Result<ProfileView> App::GetProfile() {
  const std::string url = relayURL() + "/v1/profile?token=" + queryEscape(token());
  auto reply = getJSON<OwnProfileReply>(url, timing);
  if (!reply) return fail(reply.error());
  if (!reply->OK) return fail(firstNonBlank(reply->Error, "读取资料失败"));
  return ownView(*this, *reply);
}

Result<ProfileView> App::SaveProfile(std::string name, std::string avatar) {
  OrderedJson body{{"token", token()}, {"name", name}, {"avatar", avatar}};
  auto reply = postJSON<OwnProfileReply>(relayURL() + "/v1/profile", body, timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (!reply->OK) return fail(firstNonBlank(reply->Error, "保存失败"));
  ProfileView view = ownView(*this, *reply);
  // The nickname is stored and saved only when the reply names one. saveLocked runs while mu is
  // held.
  if (!view.Name.empty()) {
    std::lock_guard lock(mu);
    cfg.Nickname = view.Name;
    saveLocked();
  }
  return view;
}

// Sends an empty avatar along with the new name.
Result<ProfileView> App::SaveName(std::string name) { return SaveProfile(std::move(name), {}); }

Result<ProfileView> App::SetBio(std::string bio) {
  // Checked before any request is made, so an overlong bio never reaches the service.
  if (codePointCount(bio) > kBioMax) return fail("简介最多 50 个字");
  OrderedJson body{{"token", token()}, {"bio", bio}};
  auto reply = postJSON<OwnProfileReply>(relayURL() + "/v1/profile", body, timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (!reply->OK) return fail(firstNonBlank(reply->Error, "保存失败"));
  return ownView(*this, *reply);
}

Result<UserProfileView> App::UserProfile(std::string user) {
  auto reply = getJSON<UserProfileReply>(relayURL() + "/v1/user/profile?user=" + queryEscape(user), timing);
  if (!reply) return fail(reply.error());
  if (!reply->OK) return fail(firstNonBlank(reply->Error, "读取资料失败"));
  UserProfileView view = reply->Profile.value_or(UserProfileView{});
  // The reply's AvatarUrl field is resolved in place into a loadable address.
  view.AvatarUrl = AvatarURL(view.AvatarUrl);
  return view;
}

}  // namespace marlix
