// Accounts and the start-up state the page asks for.

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app.hpp"
#include "app/replies.hpp"
#include "app/text.hpp"
#include "platform/elevated.hpp"
#include "platform/http.hpp"
#include "platform/system.hpp"

namespace marlix {
namespace {

constexpr std::size_t kNicknameMax = 16;
/// Longest sign-in token and account text (e-mail, names) the client stores;
/// real ones are far shorter. Longer ones come from a broken or hostile
/// service and would bloat the configuration file read at every start.
constexpr std::size_t kMaxTokenBytes = 4096;
constexpr std::size_t kMaxAccountText = 512;
constexpr std::size_t kMaxRelayAddress = 2048;

/// The name shown for an account: its user name unless that is blank, else
/// its nickname.
std::string displayName(const srvUser& user) {
  return trimSpace(user.Username).empty() ? user.Nickname : user.Username;
}

/// The account a log-in or registration reply carries, or why it cannot be
/// used.
Result<srvUser> signedInUser(const Result<srvResp>& reply) {
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  if (!reply->User || reply->Token.empty()) return fail("服务端未返回账号信息");
  const srvUser& user = *reply->User;
  if (reply->Token.size() > kMaxTokenBytes || user.Email.size() > kMaxAccountText ||
      user.Username.size() > kMaxAccountText || user.Nickname.size() > kMaxAccountText) {
    return fail(std::string(kBadReply));
  }
  return user;
}

}  // namespace

BootView App::Bootstrap() {
  std::string name, email, tok;
  {
    std::lock_guard lock(mu);
    name = cfg.Nickname;
    email = cfg.Email;
    tok = cfg.Token;
  }
  const std::string base = relayURL();

  BootView view;
  auto ping = getJSON<srvResp>(base + "/v1/ping", timing);
  view.Online = ping && ping->OK;

  if (!tok.empty()) {
    OrderedJson body{{"token", tok}};
    auto me = postJSON<srvResp>(base + "/v1/auth/me", body, timing, Retry::safe);
    if (me && me->OK) {
      if (me->User && me->User->Email.size() <= kMaxAccountText &&
          me->User->Username.size() <= kMaxAccountText && me->User->Nickname.size() <= kMaxAccountText) {
        name = displayName(*me->User);
        email = me->User->Email;
        std::lock_guard lock(mu);
        username = me->User->Username;
      }
      auto profile = getJSON<ProfileNameReply>(base + "/v1/profile?token=" + queryEscape(tok), timing);
      if (profile && profile->OK && profile->Profile && !profile->Profile->Name.empty() &&
          profile->Profile->Name.size() <= kMaxAccountText) {
        name = profile->Profile->Name;
        std::lock_guard lock(mu);
        cfg.Nickname = name;
        saveLocked();
      }
      view.LoggedIn = true;
    }
  }

  view.Version = std::string(kVersion);
  view.AutoOpen = platform::getEnv("DOVREL_AUTO_OPEN").value_or("");
  view.AutoCreate = platform::getEnv("DOVREL_AUTO_CREATE").value_or("");
  view.Nickname = std::move(name);
  view.Email = std::move(email);
  view.Elevated = lan::Elevated();
  return view;
}

Status App::SetNickname(std::string nickname) {
  std::string name = trimSpace(nickname);
  if (name.empty()) return fail("昵称不能为空");
  name = firstCodePoints(name, kNicknameMax);
  std::lock_guard lock(mu);
  cfg.Nickname = std::move(name);
  saveLocked();
  return {};
}

Status App::SetRelay(std::string relay) {
  std::string address = trimSpace(relay);
  if (address.empty()) return fail("服务端地址不能为空");
  if (address.size() > kMaxRelayAddress) return fail("服务端地址太长");
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "http://" + address;
  while (!address.empty() && address.back() == '/') address.pop_back();
  std::lock_guard lock(mu);
  cfg.Relay = std::move(address);
  saveLocked();
  return {};
}

Status App::Login(std::string account, std::string password, bool remember) {
  const std::string name = trimSpace(account);
  if (name.empty() || password.empty()) return fail("请填写账号和密码");

  OrderedJson body{{"account", name}, {"password", password}};
  auto reply = postJSON<srvResp>(relayURL() + "/v1/auth/login", body, timing, Retry::safe);
  auto user = signedInUser(reply);
  if (!user) return fail(user.error());

  std::lock_guard lock(mu);
  cfg.Email = user->Email;
  cfg.Nickname = displayName(*user);
  cfg.Token = reply->Token;
  cfg.Remember = remember;
  saveLocked();
  username = user->Username;
  return {};
}

Result<EmailCodeView> App::SendEmailCode(std::string email) {
  const std::string address = trimSpace(email);
  if (address.find('@') == std::string::npos) return fail("邮箱格式不正确");

  OrderedJson body{{"email", address}};
  auto reply = postJSON<EmailCodeReply>(relayURL() + "/v1/auth/email-code", body, timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (!reply->OK) return fail(reply->Error.empty() ? "发送失败" : reply->Error);
  return EmailCodeView{reply->Sent, reply->DevCode, reply->Hint};
}

Status App::Register(std::string userName, std::string email, std::string password, std::string code) {
  const std::string name = trimSpace(userName);
  const std::string address = trimSpace(email);
  const std::string emailCode = trimSpace(code);
  if (name.empty() || address.empty() || password.empty()) return fail("请填写用户名、邮箱和密码");
  if (emailCode.empty()) return fail("请填写邮箱验证码");

  OrderedJson body{{"username", name}, {"email", address}, {"password", password}, {"code", emailCode}};
  auto reply = postJSON<srvResp>(relayURL() + "/v1/auth/register", body, timing, Retry::ifUnsent);
  auto user = signedInUser(reply);
  if (!user) return fail(user.error());

  // Remember and username stay as they are: the page follows a registration
  // with Bootstrap, which learns the user name from the service.
  std::lock_guard lock(mu);
  cfg.Email = user->Email;
  cfg.Nickname = displayName(*user);
  cfg.Token = reply->Token;
  saveLocked();
  return {};
}

Status App::Logout() {
  // A room is left first, while the token still lets the service know who
  // leaves: a host that just signed out would otherwise keep the room and
  // its link running, unseen, until the service drops it.
  (void)LeaveRoom();
  std::string tok;
  {
    std::lock_guard lock(mu);
    tok = std::exchange(cfg.Token, {});
    cfg.Email.clear();
    cfg.Nickname.clear();
    saveLocked();
  }
  if (!tok.empty()) {
    OrderedJson body{{"token", tok}};
    (void)postRaw(relayURL() + "/v1/auth/logout", body, timing, Retry::safe);
  }
  return {};
}

std::int64_t App::PingRelay() {
  platform::HttpRequest request;
  request.url = relayURL() + "/v1/ping";
  request.timeout = timing.pingLimit;
  std::int64_t best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    if (!platform::httpSend(request)) continue;
    // An answer within a millisecond counts as 1: 0 means that none came,
    // and the page shows a fast service as unreachable otherwise.
    const auto elapsed = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
               .count());
    if (best == 0 || best > elapsed) best = elapsed;
  }
  return best;
}

}  // namespace marlix
