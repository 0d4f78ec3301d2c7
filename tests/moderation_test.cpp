/*
 * Exercises the app's room moderation and blacklist calls against the fixture's scripted service.
 * Each test registers a canned reply for a method and path with service_.on. It then calls an App
 * method directly, or its binding through call, and checks the returned value or error along with
 * the recorded request's target or body. SetUp stores a token containing a slash, so query
 * encoding and raw JSON bodies can be told apart.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "support/app_fixture.hpp"

using nlohmann::json;

namespace {

// Builds a room as the service would send it, with members u0, u1 and so on, where only the first
// is marked host, so member counts can be checked against this list.
json roomJSON(const std::string& id, std::int64_t joinPort, int members = 1) {
  json list = json::array();
  for (int i = 0; i < members; ++i) list.push_back({{"user", "u" + std::to_string(i)}, {"name", "n"}, {"host", i == 0}});
  return {{"id", id},           {"name", "房间"},      {"kind", "mc"},          {"private", false},
          {"virtualHost", "vh"}, {"host", "房主"},      {"hostUser", "u0"},      {"gamePort", 25565},
          {"publicIp", "203.0.113.9"}, {"joinPort", joinPort}, {"members", list}};
}

class ModerationTest : public testing_support::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::lock_guard lock(app_->mu);
    // The slash lets the tests see the token percent-encoded as t%2Fk in query strings and left
    // raw in JSON bodies.
    app_->cfg.Token = "t/k";
  }
  std::string call(const char* name, const char* args) {
    // Goes through the bindings singleton with args parsed from a JSON array and returns only the
    // reply text, so tests compare serialized output.
    auto result = marlix::Bindings::instance().call(*app_, name, json::parse(args));
    return result.text;
  }

};

TEST_F(ModerationTest, ListRoomsMapsEveryRoom) {
  service_.on("GET /v1/rooms", json{{"ok", true}, {"rooms", {roomJSON("A1B2C3", 30001, 3), roomJSON("D4E5F6", 30002)}}});
  auto rooms = app_->ListRooms();
  ASSERT_TRUE(rooms) << rooms.error();
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[0].Count, 3);
  EXPECT_EQ((*rooms)[0].VirtualIP, "vh");
  EXPECT_EQ(service_.requestsTo("/v1/rooms").at(0).target, "/v1/rooms?token=t%2Fk");
  // ordered_json keeps the binding's key order; private, publicIp, joinPort and hostUser are left
  // out of the binding's output.
  EXPECT_EQ(nlohmann::ordered_json::parse(call("ListRooms", "[]"))[0].dump(),
            R"({"id":"A1B2C3","name":"房间","kind":"mc","host":"房主","count":3,"gamePort":25565,"virtualIp":"vh"})");

  // A successful reply with no rooms key gives an empty array from the binding rather than an
  // error.
  service_.on("GET /v1/rooms", json{{"ok", true}});
  EXPECT_EQ(call("ListRooms", "[]"), "[]");
  service_.on("GET /v1/rooms", json{{"ok", false}});
  // ok false without an error text falls back to the generic failure message.
  EXPECT_EQ(app_->ListRooms().error(), "操作失败");
}

TEST_F(ModerationTest, BanKeepsTheStoredAddress) {
  {
    std::lock_guard lock(app_->mu);
    marlix::RoomView stored;
    stored.ID = "A1B2C3";
    stored.JoinPort = 30001;
    app_->room = std::make_shared<const marlix::RoomView>(stored);
    app_->vipAt = "relay.example:30001";
  }
  service_.on("POST /v1/room/ban", json{{"ok", true}, {"room", roomJSON("A1B2C3", 30009)}});
  auto view = app_->BanInRoom("A1B2C3", "u1");
  ASSERT_TRUE(view) << view.error();
  // The reply's port 30009 does not replace the stored address.
  EXPECT_EQ(view->VirtualAddress, "relay.example:30001");
  EXPECT_TRUE(view->IsHost);
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/room/ban").at(0).body),
            (json{{"roomId", "A1B2C3"}, {"target", "u1"}, {"token", "t/k"}}));
  std::lock_guard lock(app_->mu);
  // The stored room itself is swapped for the reply's, so only vipAt keeps the old port.
  EXPECT_EQ(app_->room->JoinPort, 30009);
  EXPECT_EQ(app_->vipAt, "relay.example:30001");
}

TEST_F(ModerationTest, BanWithoutStoredAddressComputesOneAndRoomlessRepliesFail) {
  service_.on("POST /v1/room/ban", json{{"ok", true}, {"room", roomJSON("A1B2C3", 30009)}});
  auto view = app_->BanInRoom("A1B2C3", "u1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->VirtualAddress, "203.0.113.9:30009");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->room, nullptr);  // not in that room: nothing stored
  EXPECT_EQ(app_->vipAt, "");
}

TEST_F(ModerationTest, RepliesWithoutARoomOrWithARefusal) {
  service_.on("POST /v1/room/ban", json{{"ok", true}});
  service_.on("POST /v1/room/kick", json{{"ok", true}});
  // ok true without a room object is still an error for both ban and kick.
  EXPECT_EQ(app_->BanInRoom("A", "b").error(), "服务端未返回房间信息");
  EXPECT_EQ(app_->KickMember("A", "b").error(), "服务端未返回房间信息");
  service_.on("POST /v1/room/kick", json{{"ok", false}, {"error", "你不是房主"}});
  EXPECT_EQ(app_->KickMember("A", "b").error(), "你不是房主");
}

TEST_F(ModerationTest, RoomBanListUsesTheFirstNonBlankRule) {
  service_.on("GET /v1/room/bans", json{{"ok", false}, {"error", "   "}});
  // An error of only spaces counts as blank and gives the default message.
  EXPECT_EQ(app_->RoomBanList("A 1").error(), "读取封禁列表失败");
  // The room id goes out form-encoded, with the space as +, and no token is added to this query.
  EXPECT_EQ(service_.requestsTo("/v1/room/bans").at(0).target, "/v1/room/bans?roomId=A+1");
  service_.on("GET /v1/room/bans", json{{"ok", false}, {"error", " 不是房主 "}});
  // A non-blank error is returned with its spaces kept.
  EXPECT_EQ(app_->RoomBanList("A").error(), " 不是房主 ");
  service_.on("GET /v1/room/bans",
              json{{"ok", true}, {"bans", {{{"user", "x"}, {"name", "X"}, {"ip", "1.2.3.4"}, {"at", 1700000000}}}}});
  EXPECT_EQ(call("RoomBanList", R"(["A"])"), R"([{"user":"x","name":"X","ip":"1.2.3.4","at":1700000000}])");
}

TEST_F(ModerationTest, BlacklistIgnoresOkAndGivesNullForNoList) {
  service_.on("GET /v1/blacklist", json{{"ok", false}});
  // The binding ignores ok and prints null when the reply has no list key.
  EXPECT_EQ(call("Blacklist", "[]"), "null");
  service_.on("GET /v1/blacklist", json{{"ok", true}, {"list", json::array()}});
  EXPECT_EQ(call("Blacklist", "[]"), "[]");
  service_.on("GET /v1/blacklist",
              json{{"ok", true},
                   {"list", {{{"target", "x"}, {"targetName", "X"}, {"scope", "perm"}, {"roomId", ""}, {"at", 5}}}}});
  EXPECT_EQ(call("Blacklist", "[]"), R"([{"target":"x","targetName":"X","scope":"perm","roomId":"","at":5}])");
  EXPECT_EQ(service_.requestsTo("/v1/blacklist").at(0).target, "/v1/blacklist?token=t%2Fk");
}

TEST_F(ModerationTest, PlainCallsSendTheirKeysAndReportRefusals) {
  service_.on("POST /v1/room/unban", json{{"ok", true}});
  service_.on("POST /v1/blacklist/add", json{{"ok", true}});
  service_.on("POST /v1/blacklist/remove", json{{"ok", false}, {"error", ""}});
  EXPECT_TRUE(app_->UnbanInRoom("R", "x"));
  EXPECT_TRUE(app_->AddBlacklist("x", "perm", "R"));
  // An empty error string falls back to the generic message, as a missing one does.
  EXPECT_EQ(app_->RemoveBlacklist("x", "room", "R").error(), "操作失败");
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/room/unban").at(0).body),
            (json{{"roomId", "R"}, {"target", "x"}, {"token", "t/k"}}));
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/blacklist/add").at(0).body),
            (json{{"target", "x"}, {"scope", "perm"}, {"roomId", "R"}, {"token", "t/k"}}));
  EXPECT_EQ(json::parse(service_.requestsTo("/v1/blacklist/remove").at(0).body),
            (json{{"target", "x"}, {"scope", "room"}, {"roomId", "R"}, {"token", "t/k"}}));
}

}  // namespace
