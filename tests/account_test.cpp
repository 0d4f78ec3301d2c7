/*
 * Drives the app's account operations against a scripted HTTP service from the shared fixture.
 * Each test queues replies per method and path with service_.on, calls an app method, then checks
 * three things: the returned view or error, the requests the service saw, and the config read back
 * from disk through onDisk. Tests that must start signed in seed the in-memory config under the
 * app's mutex instead of going through an operation, so nothing is written until the code under
 * test saves. A missing config.dat is how several tests show that nothing was saved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "support/app_fixture.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpRequestSeen;
using testing_support::ScopedEnv;

namespace {

// The account record the scripted service returns; its username and nickname differ, so a test can
// tell which one the app picked.
const json kUser = {{"email", "bob@example.com"}, {"username", "bob"}, {"nickname", "鲍勃"}};

class AccountTest : public testing_support::AppTest {
 protected:
  // Writes the sign-in straight into app_->cfg under app_->mu, bypassing every operation, so no
  // request is made and no file is written. The stored nickname and e-mail are distinct values
  // that show whether a later result came from the service or from here.
  void signIn(const std::string& token, bool remember = true) {
    std::lock_guard lock(app_->mu);
    app_->cfg.Nickname = "stored";
    app_->cfg.Email = "stored@example.com";
    app_->cfg.Token = token;
    app_->cfg.Remember = remember;
  }

  // Every test sees the auto-open variable unset and the auto-create one set, and Bootstrap
  // reports them unchanged.
  ScopedEnv autoOpen_{"DOVREL_AUTO_OPEN", std::nullopt};
  ScopedEnv autoCreate_{"DOVREL_AUTO_CREATE", "create me"};
};

TEST_F(AccountTest, BootstrapSignsInWithTheStoredToken) {
  signIn("tok");
  service_.on("GET /v1/ping", json{{"ok", true}});
  service_.on("POST /v1/auth/me", json{{"ok", true}, {"user", kUser}});
  service_.on("GET /v1/profile", json{{"ok", true}, {"profile", {{"name", "资料名"}}}});

  // Bootstrap pings, sends the token in a JSON body to /v1/auth/me, then asks for the profile with
  // the token in the query string. The profile name wins over the account's names and is saved.
  const marlix::BootView view = app_->Bootstrap();
  EXPECT_EQ(view.Version, "4.6.4");
  EXPECT_EQ(view.AutoOpen, "");
  EXPECT_EQ(view.AutoCreate, "create me");
  EXPECT_TRUE(view.Online);
  EXPECT_TRUE(view.LoggedIn);
  EXPECT_EQ(view.Nickname, "资料名");
  EXPECT_EQ(view.Email, "bob@example.com");
  EXPECT_EQ(app_->username, "bob");
  EXPECT_EQ(onDisk().Nickname, "资料名");
  EXPECT_EQ(onDisk().Email, "stored@example.com");  // the account's e-mail is shown, not saved

  const auto me = service_.requestsTo("/v1/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(json::parse(me[0].body), (json{{"token", "tok"}}));
  EXPECT_EQ(service_.requestsTo("/v1/profile").at(0).target, "/v1/profile?token=tok");
}

TEST_F(AccountTest, BootstrapWithoutProfileNameUsesTheAccountAndSavesNothing) {
  signIn("tok");
  service_.on("GET /v1/ping", json{{"ok", true}});
  service_.on("POST /v1/auth/me", json{{"ok", true}, {"user", {{"username", "  "}, {"nickname", "昵称"}}}});
  // A profile reply with ok false gives no name, so nothing new exists to save.
  service_.on("GET /v1/profile", json{{"ok", false}});

  const marlix::BootView view = app_->Bootstrap();
  EXPECT_TRUE(view.LoggedIn);
  EXPECT_EQ(view.Nickname, "昵称");  // blank user name: the nickname is shown
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));
}

TEST_F(AccountTest, BootstrapKeepsTheTokenWhenRejectedOrUnreachable) {
  signIn("tok");
  service_.on("GET /v1/ping", json{{"ok", true}});
  service_.on("POST /v1/auth/me", json{{"ok", false}, {"error", "登录已过期"}});
  marlix::BootView view = app_->Bootstrap();
  EXPECT_TRUE(view.Online);
  EXPECT_FALSE(view.LoggedIn);
  EXPECT_EQ(view.Nickname, "stored");
  EXPECT_EQ(view.Email, "stored@example.com");
  EXPECT_EQ(app_->token(), "tok");

  // A dropped connection makes the ping fail as well, so Online turns false, yet the token and
  // stored names stay and still nothing is saved.
  HttpReply drop;
  drop.drop = true;
  service_.on("GET /v1/ping", [&](const HttpRequestSeen&) { return drop; });
  service_.on("POST /v1/auth/me", [&](const HttpRequestSeen&) { return drop; });
  view = app_->Bootstrap();
  EXPECT_FALSE(view.Online);
  EXPECT_FALSE(view.LoggedIn);
  EXPECT_EQ(view.Nickname, "stored");
  EXPECT_EQ(app_->token(), "tok");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));
}

TEST_F(AccountTest, SetNicknameTrimsAndKeepsSixteenCharacters) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"  小明  ", "小明"},
      {"一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
  };
  // The limit counts characters, not bytes: twenty CJK characters are cut to sixteen, exactly like
  // twenty ASCII letters.
  for (const auto& c : cases) {
    ASSERT_TRUE(app_->SetNickname(c.given)) << c.given;
    EXPECT_EQ(onDisk().Nickname, c.stored) << c.given;
  }
  // Trimming also removes the ideographic space U+3000, so this input counts as blank and is
  // refused. No nickname change contacts the service.
  EXPECT_EQ(app_->SetNickname(" \u3000 ").error(), "昵称不能为空");
  EXPECT_TRUE(service_.server().requests().empty());
}

TEST_F(AccountTest, SetRelayNormalisesTheAddress) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {" 1.2.3.4:9100/ ", "http://1.2.3.4:9100"},
      {"https://relay.example//", "https://relay.example"},
      {"HTTP://relay.example", "http://HTTP://relay.example"},
      {"http://relay.example", "http://relay.example"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app_->SetRelay(c.given));
    EXPECT_EQ(onDisk().Relay, c.stored) << c.given;
  }
  EXPECT_EQ(app_->SetRelay("  ").error(), "服务端地址不能为空");
}

TEST_F(AccountTest, LoginStoresTheAccount) {
  service_.on("POST /v1/auth/login", json{{"ok", true}, {"token", "new-token"}, {"user", kUser}});
  // The account is trimmed before sending, but the password goes as typed. The saved nickname
  // comes from the account's username, not its nickname field.
  ASSERT_TRUE(app_->Login("  bob  ", " pw ", true));
  const auto sent = json::parse(service_.requestsTo("/v1/auth/login").at(0).body);
  EXPECT_EQ(sent, (json{{"account", "bob"}, {"password", " pw "}}));
  const marlix::config cfg = onDisk();
  EXPECT_EQ(cfg.Token, "new-token");
  EXPECT_EQ(cfg.Nickname, "bob");
  EXPECT_EQ(cfg.Email, "bob@example.com");
  EXPECT_TRUE(cfg.Remember);
  EXPECT_EQ(app_->username, "bob");
}

TEST_F(AccountTest, LoginAndRegisterFailures) {
  // Blank required fields are refused before any request, which the empty request list below
  // confirms; for register, a whitespace-only code counts as missing.
  EXPECT_EQ(app_->Login("  ", "pw", true).error(), "请填写账号和密码");
  EXPECT_EQ(app_->Login("a", "", false).error(), "请填写账号和密码");
  EXPECT_EQ(app_->Register("", "", "pw", "").error(), "请填写用户名、邮箱和密码");
  EXPECT_EQ(app_->Register("u", "e@x", "pw", "  ").error(), "请填写邮箱验证码");
  EXPECT_TRUE(service_.server().requests().empty());

  const struct {
    const char* name;
    json reply;
    const char* error;
  } cases[] = {
      {"refused", {{"ok", false}, {"error", "密码错误"}}, "密码错误"},
      {"refused without text", {{"ok", false}}, "操作失败"},
      {"no user", {{"ok", true}, {"token", "t"}}, "服务端未返回账号信息"},
      {"empty token", {{"ok", true}, {"token", ""}, {"user", kUser}}, "服务端未返回账号信息"},
      // Texts no real service sends would bloat the configuration file.
      {"token of 4097 bytes", {{"ok", true}, {"token", std::string(4097, 't')}, {"user", kUser}}, "服务端返回异常"},
      {"e-mail of 513 bytes",
       {{"ok", true}, {"token", "t"}, {"user", {{"email", std::string(513, 'e')}, {"username", "bob"}, {"nickname", ""}}}},
       "服务端返回异常"},
      {"nickname of 100 KB",
       {{"ok", true}, {"token", "t"}, {"user", {{"email", "e@x"}, {"username", ""}, {"nickname", std::string(100000, 'n')}}}},
       "服务端返回异常"},
  };
  // Each reply is served to both login and register, so the two share the same checks. The
  // service's error text passes through, and a refusal without one gets a fixed text. A missing
  // user or an empty token give one error, while oversized fields give another.
  for (const auto& c : cases) {
    service_.on("POST /v1/auth/login", c.reply);
    service_.on("POST /v1/auth/register", c.reply);
    EXPECT_EQ(app_->Login("a", "b", true).error(), c.error) << c.name;
    EXPECT_EQ(app_->Register("u", "e@x", "pw", "123456").error(), c.error) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));
}

TEST_F(AccountTest, RegisterKeepsRememberAndUsername) {
  // Starts with Remember false, showing that registering keeps that choice instead of setting it.
  signIn("", false);
  {
    std::lock_guard lock(app_->mu);
    app_->username = "before";
  }
  service_.on("POST /v1/auth/register", json{{"ok", true}, {"token", "reg"}, {"user", kUser}});
  // Username, e-mail and code are trimmed; the password, as with login, is sent unchanged.
  ASSERT_TRUE(app_->Register(" bob ", " bob@example.com ", " pw ", " 123456 "));
  const auto sent = json::parse(service_.requestsTo("/v1/auth/register").at(0).body);
  EXPECT_EQ(sent, (json{{"username", "bob"}, {"email", "bob@example.com"}, {"password", " pw "}, {"code", "123456"}}));
  const marlix::config cfg = onDisk();
  EXPECT_EQ(cfg.Token, "reg");
  EXPECT_FALSE(cfg.Remember);
  EXPECT_EQ(app_->username, "before");
}

TEST_F(AccountTest, SendEmailCode) {
  // An address without @ is refused locally. With a valid one, the service's sent flag,
  // development code and hint are copied into the view, and the address is sent trimmed.
  EXPECT_EQ(app_->SendEmailCode(" bob.example.com ").error(), "邮箱格式不正确");
  service_.on("POST /v1/auth/email-code", json{{"ok", true}, {"sent", false}, {"devCode", "123456"}, {"hint", "未配置邮件"}});
  auto view = app_->SendEmailCode(" bob@example.com ");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->Sent);
  EXPECT_EQ(view->DevCode, "123456");
  EXPECT_EQ(view->Hint, "未配置邮件");
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/auth/email-code").at(0).body), (json{{"email", "bob@example.com"}}));

  service_.on("POST /v1/auth/email-code", json{{"ok", false}});
  EXPECT_EQ(app_->SendEmailCode("a@b").error(), "发送失败");
  service_.on("POST /v1/auth/email-code", json{{"ok", false}, {"error", "发送太频繁"}});
  EXPECT_EQ(app_->SendEmailCode("a@b").error(), "发送太频繁");
}

TEST_F(AccountTest, LogoutClearsLocallyEvenWhenTheServiceIsGone) {
  signIn("tok");
  {
    std::lock_guard lock(app_->mu);
    app_->cfg.Relay = "http://saved";
    app_->username = "bob";
  }
  // The relay variable points at a closed loopback port, so the logout request cannot reach anyone
  // and local clearing must not depend on it.
  ScopedEnv unreachable("DOVREL_RELAY",
                        "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()));
  // Logout clears token, e-mail and nickname but keeps the relay address, the Remember choice and
  // the in-memory username.
  ASSERT_TRUE(app_->Logout());
  const marlix::config cfg = onDisk();
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.Email, "");
  EXPECT_EQ(cfg.Nickname, "");
  EXPECT_EQ(cfg.Relay, "http://saved");
  EXPECT_TRUE(cfg.Remember);
  EXPECT_EQ(app_->username, "bob");
}

TEST_F(AccountTest, LogoutTellsTheServiceOnlyWithAToken) {
  service_.on("POST /v1/auth/logout", json{{"ok", true}});
  // Without a stored token no logout request is sent; with one, the token goes in a JSON body.
  ASSERT_TRUE(app_->Logout());
  EXPECT_TRUE(service_.requestsTo("/v1/auth/logout").empty());
  signIn("tok");
  ASSERT_TRUE(app_->Logout());
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/auth/logout").at(0).body), (json{{"token", "tok"}}));
}

TEST_F(AccountTest, PingRelayTakesTheBestOfThree) {
  // Any answer counts, whatever its status; one on loopback comes within a
  // millisecond and must not read as "unreachable".
  service_.on("GET /v1/ping", json{{"ok", true}}, 503);
  EXPECT_GE(app_->PingRelay(), 1);
  EXPECT_EQ(service_.requestsTo("/v1/ping").size(), 3u);

  service_.on("GET /v1/ping", [](const HttpRequestSeen&) {
    std::this_thread::sleep_for(5ms);
    return HttpReply{200, "{}"};
  });
  // Each of the three replies takes at least 5 ms, so even the best of them is at least 5.
  EXPECT_GE(app_->PingRelay(), 5);

  ScopedEnv unreachable("DOVREL_RELAY",
                        "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()));
  EXPECT_EQ(app_->PingRelay(), 0);
}

TEST_F(AccountTest, RacingSavesLeaveOneWholeOutcome) {
  service_.on("POST /v1/auth/logout", json{{"ok", true}});
  // Twenty rounds run SetNickname and Logout at once. Token and e-mail are always cleared because
  // Logout runs every round, and the saved file must equal the in-memory config.
  for (int round = 0; round < 20; ++round) {
    signIn("tok");
    std::thread a([&] { (void)app_->SetNickname("新名字"); });
    std::thread b([&] { (void)app_->Logout(); });
    a.join();
    b.join();
    const marlix::config cfg = onDisk();
    // Logout then SetNickname keeps the new name; the other order clears it.
    EXPECT_TRUE(cfg.Nickname == "新名字" || cfg.Nickname.empty()) << cfg.Nickname;
    EXPECT_EQ(cfg.Token, "");
    EXPECT_EQ(cfg.Email, "");
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(cfg, app_->cfg);
  }
}

}  // namespace
