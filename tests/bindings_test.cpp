/*
 * Checks the table through which the app's operations are called by name with a JSON argument
 * array. It covers the set and order of operations with their parameter types, and the strict type
 * test each argument must pass. It also checks that a malformed call is rejected before the
 * operation runs, and how results, failures and records become text. Every call goes through the
 * shared Bindings instance against the fixture's app and scripted service.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "support/app_fixture.hpp"

using marlix::Bindings;
using marlix::CallResult;
using marlix::Json;
using marlix::ParamType;
using testing_support::ScopedEnv;

namespace {

class BindingsTest : public testing_support::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
  }
  // Parses the argument text and calls through the shared instance, as the front end would; the
  // text must be valid JSON or parsing throws.
  CallResult call(std::string_view name, const char* argsJSON) {
    return Bindings::instance().call(*app_, name, Json::parse(argsJSON));
  }

};

TEST_F(BindingsTest, EachOperationIsBoundOnceWithItsParameters) {
  std::vector<std::string> signatures;
  // Signatures come out sorted by name and the whole vector is compared, so adding, renaming or
  // retyping any operation means updating this list.
  for (const auto& op : Bindings::instance().operations()) signatures.push_back(marlix::signature(op));
  const std::vector<std::string> expected = {
      "AddBlacklist(target text, scope text, roomId text)",
      "AvatarURL(path text)",
      "BanInRoom(roomId text, target text)",
      "Blacklist()",
      "Bootstrap()",
      "CreateRoom(name text, kind text, private boolean, gamePort integer, joinPort integer)",
      "GetProfile()",
      "HideToTray()",
      "JoinRoom(roomId text)",
      "KickMember(roomId text, target text)",
      "LeaveRoom()",
      "ListRooms()",
      "LocalGamePorts()",
      "Login(account text, password text, remember boolean)",
      "Logout()",
      "PingRelay()",
      "QuitApp()",
      "Register(username text, email text, password text, code text)",
      "RemoveBlacklist(target text, scope text, roomId text)",
      "RoomBanList(roomId text)",
      "RoomState()",
      "SaveName(name text)",
      "SaveProfile(name text, avatar text)",
      "SendEmailCode(email text)",
      "SetBio(bio text)",
      "SetNickname(nickname text)",
      "SetRelay(relay text)",
      "ShowFromTray()",
      "UnbanInRoom(roomId text, target text)",
      "UserProfile(user text)",
  };
  EXPECT_EQ(signatures, expected);
}

TEST_F(BindingsTest, ArgumentsAreDecodedStrictlyByType) {
  const struct {
    ParamType type;
    const char* value;
    bool fits;
  } cases[] = {
      {ParamType::Text, R"("")", true},
      {ParamType::Text, R"("小明")", true},
      {ParamType::Text, "null", false},
      {ParamType::Text, "5", false},
      {ParamType::Boolean, "true", true},
      {ParamType::Boolean, "false", true},
      {ParamType::Boolean, R"("true")", false},
      {ParamType::Boolean, "0", false},
      {ParamType::Integer, "25565", true},
      {ParamType::Integer, "-1", true},
      {ParamType::Integer, "-9223372036854775808", true},
      {ParamType::Integer, "9223372036854775807", true},
      {ParamType::Integer, "9223372036854775808", false},
      {ParamType::Integer, "25565.0", false},
      {ParamType::Integer, "1e3", false},
      {ParamType::Integer, R"("25565")", false},
      {ParamType::Integer, "true", false},
  };
  // Types match exactly: text takes only strings, and boolean only true and false. Integer takes
  // only whole numbers within signed 64 bits, so 2^63 fails, as do 25565.0 and 1e3, which the JSON
  // parser reads as floating point.
  for (const auto& c : cases) {
    EXPECT_EQ(marlix::argumentFits(c.type, Json::parse(c.value)), c.fits)
        << "type " << static_cast<int>(c.type) << " value " << c.value;
  }
}

TEST_F(BindingsTest, BadCallsAreRejectedBeforeTheOperationRuns) {
  const struct {
    const char* name;
    const char* args;
  } cases[] = {
      {"SetNickname", "[5]"},
      {"SetNickname", "[]"},
      {"SetNickname", R"(["a", "b"])"},
      {"SetNickname", R"({"nickname": "a"})"},
      {"Login", R"(["a", "b", "true"])"},
      {"Login", R"(["a", "b", 1])"},
      {"CreateRoom", R"(["r", "mc", "true", 25565, 0])"},
      {"CreateRoom", R"(["r", "mc", false, 25565.5, 0])"},
      {"NoSuchThing", "[]"},
      {"setNickname", R"(["a"])"},
  };
  // The cases cover wrong types, wrong counts, an object instead of an array, an unknown name, and
  // a name differing only in case. Each comes back Rejected with a reason, and no file and no
  // request follow, showing the operation never ran.
  for (const auto& c : cases) {
    const CallResult result = call(c.name, c.args);
    EXPECT_EQ(result.kind, CallResult::Kind::Rejected) << c.name << c.args;
    EXPECT_FALSE(result.text.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.dat"));
  EXPECT_TRUE(service_.server().requests().empty());
}

TEST_F(BindingsTest, ResultsAndErrorsCrossAsJSONAndText) {
  // An operation with no result gives Ok and the JSON text null.
  const CallResult saved = call("SetNickname", R"(["小明"])");
  EXPECT_EQ(saved.kind, CallResult::Kind::Ok);
  EXPECT_EQ(saved.text, "null");

  // A failure carries the plain error message, not JSON-encoded, unlike a text result, which keeps
  // its quotes.
  const CallResult refused = call("Login", R"(["a", "", false])");
  EXPECT_EQ(refused.kind, CallResult::Kind::Failed);
  EXPECT_EQ(refused.text, "请填写账号和密码");

  const CallResult url = call("AvatarURL", R"(["data:x"])");
  EXPECT_EQ(url.text, R"("data:x")");
}

TEST_F(BindingsTest, RecordsKeepTheirKeysInOrder) {
  ScopedEnv autoOpen("DOVREL_AUTO_OPEN", "1");
  ScopedEnv autoCreate("DOVREL_AUTO_CREATE", std::nullopt);
  service_.on("GET /v1/ping", Json{{"ok", true}});
  const CallResult boot = call("Bootstrap", "[]");
  ASSERT_EQ(boot.kind, CallResult::Kind::Ok);
  // The elevated value is read back from the reply rather than fixed, so only its position is
  // checked.
  const std::string elevated = Json::parse(boot.text).at("elevated").dump();
  // Record keys follow each view's field order rather than alphabetical order, and fields the
  // service left out come back as empty strings.
  EXPECT_EQ(boot.text, R"({"version":"4.6.4","autoOpen":"1","autoCreate":"","nickname":"","email":"",)"
                       R"("loggedIn":false,"elevated":)" + elevated + R"(,"online":true})");

  service_.on("GET /v1/profile", Json{{"ok", true}, {"profile", {{"name", "n"}}}});
  EXPECT_EQ(call("GetProfile", "[]").text,
            R"({"username":"","bio":"","name":"n","avatarPath":"","avatarUrl":"","avatarData":""})");

  service_.on("GET /v1/user/profile", Json{{"ok", true}, {"profile", Json::object()}});
  EXPECT_EQ(call("UserProfile", R"(["x"])").text, R"({"username":"","bio":"","name":"","avatarUrl":""})");

  service_.on("POST /v1/auth/email-code", Json{{"ok", true}, {"sent", true}});
  EXPECT_EQ(call("SendEmailCode", R"(["a@b"])").text, R"({"sent":true,"devCode":"","hint":""})");
}

}  // namespace
