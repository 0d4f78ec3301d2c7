// /v1/auth/*: e-mail codes, registration, log-in, tokens, and the answers to
// bad requests, over real HTTP against an in-process relay.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "support.hpp"

namespace relay::test {
namespace {

// Each test gets its own relay through the fixture member. The helpers only shape the JSON bodies
// for the auth endpoints and return the whole Answer, leaving status and error checks to the test.
class Accounts : public ::testing::Test {
 protected:
  // Returns the devCode field, which this relay fills because it has no mailer. A missing field
  // yields an empty string, so a later registration fails rather than the test crashing.
  std::string code(const std::string& email) {
    const Answer a = relay.post("/v1/auth/email-code", {{"email", email}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body.value("devCode", "");
  }
  Answer registerAs(const std::string& name, const std::string& email, const std::string& password,
                    const std::string& code) {
    return relay.post("/v1/auth/register",
                      {{"username", name}, {"email", email}, {"password", password}, {"code", code}});
  }
  Answer login(const std::string& account, const std::string& password) {
    return relay.post("/v1/auth/login", {{"account", account}, {"password", password}});
  }
  Answer me(const std::string& token) { return relay.post("/v1/auth/me", {{"token", token}}); }

  TestRelay relay;
};

// Without a mailer the answer reports sent false, shows the six-digit code and gives a non-empty
// hint. The nickname defaults to the username, and the token is 64 characters long.
TEST_F(Accounts, RegistrationWithTheShownCodeSignsIn) {
  const Answer sent = relay.post("/v1/auth/email-code", {{"email", "amy@example.com"}});
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body["sent"], false);
  const std::string devCode = sent.body["devCode"];
  ASSERT_EQ(devCode.size(), 6u);
  EXPECT_EQ(devCode.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(sent.body["hint"].get<std::string>().empty());

  const Answer done = registerAs("amy", "amy@example.com", "secret1", devCode);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["user"], (Json{{"email", "amy@example.com"}, {"username", "amy"}, {"nickname", "amy"}}));
  const std::string token = done.body["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(me(token).body["user"]["username"], "amy");

  // A code is good for one registration only.
  EXPECT_EQ(registerAs("amy2", "amy@example.com", "secret1", devCode).status, 409);
}

TEST_F(Accounts, LogInByNameOrEmailInAnyCase) {
  relay.signUp("Bob");
  // Name or address in any letter case are all accepted, and the surrounding spaces of the last
  // entry are stripped. The stored spelling Bob is what comes back each time.
  for (const std::string account : {"Bob", "bob", "BOB", "Bob@example.com", "bob@EXAMPLE.com", "  bob  "}) {
    const Answer a = login(account, "secret1");
    EXPECT_EQ(a.status, 200) << account << ": " << a.body.dump();
    EXPECT_EQ(a.body["user"]["username"], "Bob") << account;
    EXPECT_EQ(me(a.body.value("token", "")).status, 200) << account;
  }
  // A wrong password and an unknown account get the same error text, so the answer does not tell
  // whether the account exists.
  EXPECT_EQ(login("bob", "secret2").body["error"], "账号或密码错误");
  EXPECT_EQ(login("nobody", "secret1").body["error"], "账号或密码错误");
}

TEST_F(Accounts, WrongCodesCountAndTheFifthEndsTheCode) {
  const std::string right = code("cat@example.com");
  // Any value other than the right code will do; this pick is guaranteed to differ from it.
  const std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 4; ++i) {
    const Answer a = registerAs("cat", "cat@example.com", "secret1", wrong);
    EXPECT_EQ(a.body["error"], "验证码不正确") << "try " << i;
  }
  // The fifth wrong try gets a different refusal, and from then on even the right code gets that
  // refusal too.
  EXPECT_EQ(registerAs("cat", "cat@example.com", "secret1", wrong).body["error"], "验证码错误次数过多，请重新获取");
  EXPECT_EQ(registerAs("cat", "cat@example.com", "secret1", right).body["error"], "验证码错误次数过多，请重新获取");
}

TEST_F(Accounts, CodeExpiresAfterTenMinutes) {
  const std::string first = code("dan@example.com");
  // Eleven minutes minus nothing: one second past ten minutes is already expired, while the second
  // code below, used at exactly ten minutes, is still accepted.
  relay.clock().advance(10min + 1s);
  EXPECT_EQ(registerAs("dan", "dan@example.com", "secret1", first).body["error"], "验证码已过期，请重新获取");

  const std::string second = code("dan@example.com");
  relay.clock().advance(10min);
  EXPECT_EQ(registerAs("dan", "dan@example.com", "secret1", second).status, 200);
}

TEST_F(Accounts, OneCodeAMinutePerAddressAndANewCodeReplacesTheOld) {
  const std::string first = code("eve@example.com");
  // The upper-case address counts as the same one and gets 429, while another address is not held
  // back.
  const Answer again = relay.post("/v1/auth/email-code", {{"email", "EVE@example.com"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.body["ok"], false);
  EXPECT_EQ(relay.post("/v1/auth/email-code", {{"email", "fay@example.com"}}).status, 200);

  relay.clock().advance(60s);
  const std::string second = code("eve@example.com");
  // The two random codes may happen to match; only when they differ can the old one be checked as
  // replaced.
  if (second != first) {
    EXPECT_EQ(registerAs("eve", "eve@example.com", "secret1", first).body["error"], "验证码不正确");
  }
  EXPECT_EQ(registerAs("eve", "eve@example.com", "secret1", second).status, 200);
}

TEST_F(Accounts, TakenNamesAndAddressesAreRefused) {
  relay.signUp("gus");
  const Answer sameName = registerAs("GUS", "other@example.com", "secret1", code("other@example.com"));
  EXPECT_EQ(sameName.status, 409);
  EXPECT_EQ(sameName.body["error"], "用户名已被注册");
  // An address that differs from the registered one only in letter case is refused before any code
  // is sent.
  EXPECT_EQ(relay.post("/v1/auth/email-code", {{"email", "Gus@Example.com"}}).status, 409);
}

TEST_F(Accounts, RegistrationChecksItsFields) {
  struct Row {
    const char* what;
    const char* username;
    const char* password;
    int status;
  };
  // Usernames of 3 to 10 letters pass, while 2, 11, a space, an underscore or Chinese characters
  // fail. Passwords of five characters fail and six pass. Each row uses its own address user0,
  // user1 and so on, so earlier rows never collide.
  const Row rows[] = {
      {"three letters", "abc", "secret1", 200},   {"ten letters", "abcdefghij", "secret1", 200},
      {"two letters", "ab", "secret1", 400},      {"eleven letters", "abcdefghijk", "secret1", 400},
      {"a space", "ab cd", "secret1", 400},       {"an underscore", "ab_cd", "secret1", 400},
      {"Chinese", "小明abc", "secret1", 400},     {"six characters", "pwsix", "123456", 200},
      {"five characters", "pwfive", "12345", 400}, {"six Chinese characters", "pwcjk", "密码密码密码", 200},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string email = "user" + std::to_string(n++) + "@example.com";
    const Answer a = registerAs(row.username, email, row.password, code(email));
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body.dump();
    EXPECT_EQ(a.body["ok"], row.status == 200) << row.what;
  }
  // The last entry carries a line break and a second header line inside the address; like the
  // other malformed forms, it gets the format error.
  for (const char* email : {"plain", "a@b", "a b@example.com", "a@@example.com", "a@example.", "<a>@example.com",
                            "a@example.com\r\nBcc: b@example.com"}) {
    EXPECT_EQ(relay.post("/v1/auth/email-code", {{"email", email}}).body["error"], "邮箱格式不正确") << email;
  }
}

// Each use restarts the idle count: after 29 days and then 29 more, 58 days in all, the token
// still works. Only 30 idle days plus a minute end it.
TEST_F(Accounts, TokensExpireAfterThirtyIdleDaysAndUseKeepsThemAlive) {
  const std::string token = relay.signUp("hal");
  relay.clock().advance(std::chrono::hours(24 * 29));
  ASSERT_EQ(me(token).status, 200);
  relay.clock().advance(std::chrono::hours(24 * 29));
  ASSERT_EQ(me(token).status, 200);
  relay.clock().advance(std::chrono::hours(24 * 30) + 1min);
  const Answer expired = me(token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"], "登录已失效，请重新登录");
}

TEST_F(Accounts, LogoutRevokesOnlyThatToken) {
  const std::string first = relay.signUp("ivy");
  const std::string second = login("ivy", "secret1").body["token"];
  EXPECT_EQ(relay.post("/v1/auth/logout", {{"token", first}}).status, 200);
  EXPECT_EQ(me(first).status, 401);
  EXPECT_EQ(me(second).status, 200);
  // Logging out twice, or with nonsense, is harmless.
  EXPECT_EQ(relay.post("/v1/auth/logout", {{"token", first}}).status, 200);
  // A token the relay never issued is also answered with 200.
  EXPECT_EQ(relay.post("/v1/auth/logout", {{"token", "x"}}).status, 200);
}

// The first five failures get 401. The next attempt is held even with the right password, and one
// second later a wrong try is answered again, so the first hold is at most a second. After that
// extra failure the hold is longer than one second and no more than two. Success then clears the
// count, so a single wrong try afterwards is not held.
TEST_F(Accounts, RepeatedFailuresFromOneAddressAreSlowedDown) {
  relay.signUp("jay");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("jay", "wrong!").status, 401) << "failure " << i;
  // Over the free failures even the right password waits.
  const Answer held = login("jay", "secret1");
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.value("error", "").find("秒后再试"), std::string::npos);

  relay.clock().advance(1s);
  ASSERT_EQ(login("jay", "wrong!").status, 401);
  relay.clock().advance(1s);
  EXPECT_EQ(login("jay", "secret1").status, 429) << "the second failure over the limit doubles the wait";
  relay.clock().advance(1s);
  EXPECT_EQ(login("jay", "secret1").status, 200);
  // Success forgets the failures.
  EXPECT_EQ(login("jay", "wrong!").status, 401);
  EXPECT_EQ(login("jay", "secret1").status, 200);
}

// Every refusal must still be a JSON object with ok false and a non-empty error. The rows cover
// malformed JSON, wrong value types, broken UTF-8, 30000 levels of nesting, missing and unknown
// tokens, an empty body, a 100 KiB body and an unknown path.
TEST_F(Accounts, BadRequestsGetJsonRefusals) {
  struct Row {
    const char* what;
    std::string path;
    std::string body;
    int status;
  };
  const Row rows[] = {
      {"not JSON", "/v1/auth/login", "{\"account\":", 400},
      {"an array", "/v1/auth/login", "[1,2]", 400},
      {"a number for text", "/v1/auth/login", R"({"account":5,"password":"x"})", 400},
      {"an object for text", "/v1/auth/register", R"({"username":{"a":1}})", 400},
      {"ill-formed UTF-8", "/v1/auth/login", "{\"account\":\"\xC3\x28\",\"password\":\"x\"}", 400},
      {"deep nesting", "/v1/auth/me", std::string(30000, '[') + std::string(30000, ']'), 400},
      {"no token", "/v1/auth/me", "{}", 401},
      {"unknown token", "/v1/auth/me", R"({"token":"0000000000000000000000000000000000000000000000000000000000000000"})",
       401},
      {"empty body", "/v1/auth/register", "", 400},
      {"a body over the limit", "/v1/auth/login", std::string(100 * 1024, ' '), 413},
      {"an unknown path", "/v1/auth/nothing", "{}", 404},
  };
  for (const Row& row : rows) {
    const Answer a = relay.postRaw(row.path, row.body);
    EXPECT_EQ(a.status, row.status) << row.what;
    ASSERT_TRUE(a.body.is_object()) << row.what;
    EXPECT_EQ(a.body["ok"], false) << row.what;
    EXPECT_FALSE(a.body.value("error", "").empty()) << row.what;
  }
  // The relay still answers after all of that.
  EXPECT_EQ(relay.get("/v1/ping").body["ok"], true);
}

// Records each recipient and body, or fails every send while failing is set, so a test can watch
// what the relay mails.
class RecordingMailer final : public Mailer {
 public:
  std::expected<void, std::string> send(const std::string& to, const std::string&, const std::string& body) override {
    std::lock_guard lock(mu);
    if (failing) return std::unexpected(std::string("mail server down"));
    sent.emplace_back(to, body);
    return {};
  }
  void setFailing(bool value) {
    std::lock_guard lock(mu);
    failing = value;
  }
  /// Guards failing and sent: the relay sends from its request threads.
  std::mutex mu;
  bool failing = false;
  std::vector<std::pair<std::string, std::string>> sent;
};

// A failed send answers 502, and an immediate retry to the same address succeeds, so the failure
// does not start that address's one-minute hold. Once mailed, the answer says sent true and
// devCode is empty.
TEST(AccountsWithMail, CodeIsMailedNotShownAndAFailedMailCanBeRetriedAtOnce) {
  RecordingMailer mailer;
  TestRelay relay(testOptions(), &mailer);
  mailer.setFailing(true);
  const Answer failed = relay.post("/v1/auth/email-code", {{"email", "kim@example.com"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["ok"], false);

  mailer.setFailing(false);
  const Answer sent = relay.post("/v1/auth/email-code", {{"email", "kim@example.com"}});
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  EXPECT_EQ(sent.body["sent"], true);
  EXPECT_EQ(sent.body["devCode"], "");
  ASSERT_EQ(mailer.sent.size(), 1u);
  EXPECT_EQ(mailer.sent[0].first, "kim@example.com");
  const std::string& body = mailer.sent[0].second;
  // Takes the six characters starting at the first digit of the mail body as the code, which
  // assumes no digit comes before it.
  const std::size_t at = body.find_first_of("0123456789");
  ASSERT_NE(at, std::string::npos);
  const Answer done = relay.post("/v1/auth/register", {{"username", "kim"},
                                                        {"email", "kim@example.com"},
                                                        {"password", "secret1"},
                                                        {"code", body.substr(at, 6)}});
  EXPECT_EQ(done.status, 200) << done.body.dump();
}

/// A relay on a database file the test can read after stopping it.
class AccountsAtRest : public ::testing::Test {
 protected:
  // Removes the database file and its -wal and -shm companions, which WAL journaling leaves beside
  // it.
  ~AccountsAtRest() override {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  }
  /// Every row of a one-column query, as bytes.
  std::vector<std::string> rows(const char* sql) {
    // Opens the file through a separate SQLite connection after the relay has stopped. Column 0 is
    // read as raw bytes, so binary hashes arrive intact. If opening or preparing fails, the result
    // is empty.
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          out.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
  Options options() {
    Options o = testOptions();
    o.database = path.string();
    return o;
  }

  // The process id in the name keeps test processes that run at the same time off each other's
  // file; tests within one process reuse it one after another.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("relay-rest-" + std::to_string(::getpid()) + ".db");
};

// The relay lives in the inner scope so it is gone before the file is read. The stored hash must
// carry the scheme and iteration prefix and must not contain the password. The token row must be
// 32 bytes and must not contain the token text.
TEST_F(AccountsAtRest, PasswordsAndTokensAreStoredOnlyAsHashes) {
  std::string token;
  {
    Options o = options();
    o.accounts = AccountOptions{};  // the production iteration count
    TestRelay relay(o);
    token = relay.signUp("lee");
  }
  const auto hashes = rows("SELECT password_hash FROM users");
  const auto tokens = rows("SELECT hash FROM tokens");
  ASSERT_EQ(hashes.size(), 1u);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(hashes[0].starts_with("pbkdf2-sha256$600000$")) << hashes[0];
  EXPECT_EQ(hashes[0].find("secret1"), std::string::npos);
  EXPECT_EQ(tokens[0].size(), 32u);
  EXPECT_EQ(tokens[0].find(token), std::string::npos);
}

// old signs in on day 0, while new and the pending code arrive on day 20. Sweeping on day 31
// leaves old idle for 31 days and the code 11 days old, so both are purged. new has been idle only
// 11 days and keeps its token.
TEST_F(AccountsAtRest, ExpiredTokensAndCodesArePurged) {
  {
    TestRelay relay(options());
    relay.signUp("old");
    relay.clock().advance(std::chrono::hours(24 * 20));
    relay.signUp("new");
    relay.post("/v1/auth/email-code", {{"email", "pending@example.com"}});
    relay.clock().advance(std::chrono::hours(24 * 11));
    relay.relay().sweep();
  }
  EXPECT_EQ(rows("SELECT users.username FROM tokens JOIN users ON users.id = tokens.user_id"),
            std::vector<std::string>{"new"});
  EXPECT_TRUE(rows("SELECT email FROM email_codes").empty());
}

}  // namespace
}  // namespace relay::test
