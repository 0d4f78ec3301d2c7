/*
 * Exercises the app's room operations (create, join, heartbeat through RoomState, leave, kick and
 * logout) against a scripted HTTP service, a FakeRelay that accepts the host link, and a FakeGame
 * that echoes bytes. Before each test, RoomsTest shortens the probe limits, points the app's link
 * port at its own relay and signs in a host user. Its TearDown stops any host link and waits for
 * the lan layer to go idle. Each test scripts replies with service_.on and calls an App method. It
 * then checks the returned RoomView, the app's shared fields read under app_->mu, and the request
 * bodies the service recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "app/app.hpp"
#include "app/rooms_util.hpp"
#include "support/fake_relay.hpp"
#include "support/app_fixture.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeGame;
using testing_support::FakeRelay;
using testing_support::HttpReply;
using testing_support::HttpRequestSeen;

namespace {

// Builds a room object in the shape the service returns. The id, host user and single host member
// are fixed, so every test speaks of room "A1B2C3". A gamePort of 0 and an empty publicIp leave
// the client to choose the game port and the address itself.
json room(std::int64_t joinPort, std::int64_t gamePort = 0, const std::string& publicIp = "") {
  return {{"id", "A1B2C3"},
          {"name", "房间"},
          {"kind", "generic"},
          {"private", false},
          {"host", "鲍勃"},
          {"hostUser", "bob"},
          {"gamePort", gamePort},
          {"publicIp", publicIp},
          {"joinPort", joinPort},
          {"members", {{{"user", "bob"}, {"name", "鲍勃"}, {"host", true}, {"avatar", "/v1/avatar/bob"}}}}};
}

class RoomsTest : public testing_support::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Both probe limits are cut to 100ms, so tests that aim a probe at a closed port finish
    // quickly.
    app_->timing.createProbe = 100ms;
    app_->timing.joinProbe = 100ms;
    // The host link goes to this fixture's relay unless a test repoints linkPort at a relay of its
    // own.
    app_->linkPort = relay_.port();
    // Config and username are shared app state. Here, as in every test below, they are written and
    // read only while mu is held.
    std::lock_guard lock(app_->mu);
    app_->cfg.Nickname = "鲍勃";
    app_->cfg.Token = "tok";
    app_->username = "bob";
  }
  void TearDown() override {
    // Stopping the host and waiting up to 10s for idle keeps one test's link or worker threads
    // from reaching into the next test.
    lan::StopHost();
    lan::waitForIdle(10s);
  }

  json sentBody(const std::string& path, std::size_t i = 0) {
    // at(i) throws when fewer than i+1 requests reached path, so a missing request fails the test
    // instead of reading past the end.
    return json::parse(service_.requestsTo(path).at(i).body);
  }
  /// Creates a room whose link goes to relay_ and whose game is game_.
  marlix::RoomView host(std::int64_t joinPort = 30001) {
    service_.on("POST /v1/room/create",
                json{{"ok", true}, {"room", room(joinPort, game_.port())}, {"linkKey", "key-1"}, {"public", "127.0.0.1"}});
    auto view = app_->CreateRoom("房间", "generic", false, game_.port(), 0);
    EXPECT_TRUE(view) << view.error();
    // After a failed create the error has already been reported, and an empty RoomView is returned
    // so the caller can carry on.
    return view.value_or(marlix::RoomView{});
  }

  // Each FakeRelay accepts one link, which is why tests that need a second link create another
  // relay.
  FakeRelay relay_;
  // Echo mode sends back every byte it receives, so data the relay sends toward the game returns
  // to the relay.
  FakeGame game_{FakeGame::Mode::Echo};
};

// The cases show that hostOnly drops the scheme, port and path. A doubled scheme still leaves only
// the host, and an empty URL gives an empty host.
TEST(RoomHelpers, HostOnlyCutsSchemePortAndPath) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://relay.example:9100/api", "relay.example"},
      {"http://127.0.0.1:9100", "127.0.0.1"},
      {"relay.example/x", "relay.example"},
      {"http://https://x", "x"},
      {"", ""},
  };
  // The URL is streamed into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(marlix::hostOnly(c.url), c.host) << c.url;
}

// Without a nickname, create and join both fail with the same fixed error before any HTTP request
// is made.
TEST_F(RoomsTest, NothingIsSentWithoutANickname) {
  {
    std::lock_guard lock(app_->mu);
    app_->cfg.Nickname.clear();
  }
  EXPECT_EQ(app_->CreateRoom("r", "mc", false, 25565, 0).error(), "请先填写昵称");
  EXPECT_EQ(app_->JoinRoom("A1B2C3").error(), "请先填写昵称");
  EXPECT_TRUE(service_.server().requests().empty());
}

TEST_F(RoomsTest, CreateSendsKindAndPortsAsTheServiceExpects) {
  // The service refuses every create, so each call stops right after sending its body. The body
  // can be inspected without any link starting, and the refusal text comes back unchanged as the
  // error.
  service_.on("POST /v1/room/create", json{{"ok", false}, {"error", "停"}});
  const struct {
    const char* kind;
    std::int64_t gamePort, joinPort;
    const char* sentKind;
    std::int64_t sentGame, sentJoin;
  } cases[] = {
      {"mc", 25565, 0, "mc", 25565, 0},
      {"MC", 65535, 1, "generic", 65535, 1},
      {" mc", 65536, -1, "generic", 0, 0},
      {"generic", -1, 65536, "generic", 0, 0},
  };
  std::size_t i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(app_->CreateRoom("名字", c.kind, true, c.gamePort, c.joinPort).error(), "停");
    EXPECT_EQ(sentBody("/v1/room/create", i++), (json{{"name", "名字"},
                                                      {"kind", c.sentKind},
                                                      {"private", true},
                                                      {"host", "鲍勃"},
                                                      {"gamePort", c.sentGame},
                                                      {"joinPort", c.sentJoin},
                                                      {"token", "tok"}}))
        << c.kind;
  }
  // An accepted reply that carries no room object is still a failure, with its own error text.
  service_.on("POST /v1/room/create", json{{"ok", true}});
  EXPECT_EQ(app_->CreateRoom("r", "mc", false, 0, 0).error(), "服务端未返回房间信息");
}

TEST_F(RoomsTest, CreateStartsTheLinkAndForwardsToTheGame) {
  const marlix::RoomView view = host();
  // The relay's first line is one JSON object with the link key, the room id and a token equal to
  // the link key.
  EXPECT_EQ(relay_.waitForLine(), R"({"linkKey":"key-1","roomId":"A1B2C3","token":"key-1"})"
                                  "\n");
  EXPECT_TRUE(lan::HostRunning());
  EXPECT_TRUE(view.IsHost);
  EXPECT_EQ(view.Note, "");
  EXPECT_EQ(view.GamePort, game_.port());
  EXPECT_EQ(view.VirtualAddress, "127.0.0.1:30001");
  // A relative avatar path from the service is prefixed with the service's base URL.
  EXPECT_EQ(view.Members.at(0).Avatar, service_.baseURL() + "/v1/avatar/bob");
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->vipAt, "127.0.0.1:30001");
    EXPECT_EQ(app_->linkKey, "key-1");
    EXPECT_EQ(app_->linkRoomID, "A1B2C3");
    EXPECT_EQ(app_->linkLocal, game_.port());
  }

  // A player's bytes cross the link to the game and come back.
  relay_.send(1, 7);
  relay_.send(2, 7, "hello");
  EXPECT_TRUE(relay_.waitForData(7, 5));
  EXPECT_EQ(relay_.dataFor(7), "hello");
}

// When the requested port is 0, or is out of range and therefore sent as 0, the client falls back
// to 25565. A nonzero gamePort in the service's reply overrides the requested port.
TEST_F(RoomsTest, CreateChoosesTheGamePortAndTheAddresses) {
  const struct {
    const char* name;
    std::int64_t requested;
    std::int64_t replied;
    std::int64_t used;
  } cases[] = {
      {"nothing given: the usual port", 0, 0, 25565},
      {"out of range is sent as 0", 70000, 0, 25565},
      {"the service's port wins", 25565, 25566, 25566},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay per case, because each relay accepts only one link and every case creates a
    // room.
    FakeRelay relay;  // takes one link
    app_->linkPort = relay.port();
    // Neither "public" nor "publicIp": everything is derived from the service URL.
    service_.on("POST /v1/room/create", json{{"ok", true}, {"room", room(30002, c.replied)}, {"linkKey", "k"}});
    auto view = app_->CreateRoom("r", "mc", false, c.requested, 0);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->GamePort, c.used);
    EXPECT_EQ(view->VirtualAddress, "127.0.0.1:30002");
    // The link connected, so the note contains no relay complaint.
    EXPECT_EQ(view->Note.find("中转"), std::string::npos) << view->Note;
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->linkLocal, c.used);
    EXPECT_EQ(app_->linkHost, "127.0.0.1");
  }
}

TEST_F(RoomsTest, CreateReportsLinkAndGameProblemsInTheNote) {
  service_.on("POST /v1/room/create", json{{"ok", true}, {"room", room(30001, 0, "198.51.100.7")}, {"linkKey", "k"}});
  // The link port points at a closed port, so starting the link fails. The create still succeeds
  // and reports the failure in Note instead.
  app_->linkPort = testing_support::closedLoopbackPort();
  auto refused = app_->CreateRoom("r", "mc", false, game_.port(), 0);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Note.starts_with("连不上中转服务器：连不上中转服务器 127.0.0.1:")) << refused->Note;
  // The room's publicIp is used for the address even though no link was made.
  EXPECT_EQ(refused->VirtualAddress, "198.51.100.7:30001");  // the room's publicIp is preferred

  app_->linkPort = relay_.port();
  // The link works this time, but nothing listens on the game port, so the note names that port.
  const std::uint16_t closedGame = testing_support::closedLoopbackPort();
  auto noGame = app_->CreateRoom("r", "mc", false, closedGame, 0);
  ASSERT_TRUE(noGame);
  EXPECT_EQ(noGame->Note, "本机游戏端口 " + std::to_string(closedGame) +
                              " 没有在监听：先在游戏里开好房间（或改成游戏实际端口）");
}

TEST_F(RoomsTest, JoinTrimsTheNumberAndProbesTheAddress) {
  // A blank room number fails locally before any request.
  EXPECT_EQ(app_->JoinRoom("   ").error(), "请输入房间号");
  // The joinPort equals the fake game's port, so the client's probe of the room address reaches a
  // listening socket.
  service_.on("POST /v1/room/join", json{{"ok", true}, {"room", room(game_.port(), 0, "127.0.0.1")}});
  // The padding is trimmed and the letters uppercased: "  a1b2c3 " is sent as "A1B2C3".
  auto reachable = app_->JoinRoom("  a1b2c3 ");
  ASSERT_TRUE(reachable) << reachable.error();
  EXPECT_EQ(sentBody("/v1/room/join"), (json{{"roomId", "A1B2C3"}, {"name", "鲍勃"}, {"token", "tok"}}));
  const std::string address = "127.0.0.1:" + std::to_string(game_.port());
  EXPECT_EQ(reachable->Note, "联机端口可达：" + address);
  EXPECT_TRUE(reachable->IsHost);  // the signed-in user is the room's host user
  // Joining never starts a host link, even when the signed-in user is the room's host user.
  EXPECT_FALSE(lan::HostRunning());

  // A closed port makes the probe fail, and the failure goes only into Note: the join itself
  // succeeds.
  const std::uint16_t closed = testing_support::closedLoopbackPort();
  service_.on("POST /v1/room/join", json{{"ok", true}, {"room", room(closed, 0, "127.0.0.1")}});
  {
    std::lock_guard lock(app_->mu);
    // A different user, so the joined room's hostUser no longer matches and IsHost becomes false.
    app_->username = "amy";
  }
  auto unreachable = app_->JoinRoom("A1B2C3");
  ASSERT_TRUE(unreachable);
  const std::string closedAddress = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(unreachable->Note, "连不上联机端口 " + closedAddress + "：检查服务器端口是否放行、房主客户端是否在线");
  EXPECT_FALSE(unreachable->IsHost);
  std::lock_guard lock(app_->mu);
  // target and the stored address are both set to the room address even though it could not be
  // reached.
  EXPECT_EQ(app_->target, closedAddress);
  EXPECT_EQ(app_->vipAt, closedAddress);
}

TEST_F(RoomsTest, HeartbeatKeepsOrRecomputesTheAddress) {
  // Without a current room, RoomState fails without contacting the service.
  EXPECT_EQ(app_->RoomState().error(), "没有在房间里");
  host(30001);
  service_.on("POST /v1/room/heartbeat", json{{"ok", true}, {"room", room(30001, game_.port(), "203.0.113.1")}});
  auto same = app_->RoomState();
  ASSERT_TRUE(same) << same.error();
  // The joinPort is unchanged at 30001, so the address stored at create is kept and the reply's
  // differing publicIp is ignored.
  EXPECT_EQ(same->VirtualAddress, "127.0.0.1:30001");  // stored address still ends with the join port
  EXPECT_EQ(same->Note, "");
  EXPECT_EQ(sentBody("/v1/room/heartbeat"), (json{{"roomId", "A1B2C3"}, {"name", "鲍勃"}, {"token", "tok"}}));

  service_.on("POST /v1/room/heartbeat", json{{"ok", true}, {"room", room(30005, game_.port(), "203.0.113.1")}});
  // The joinPort moved to 30005, so the view's address is rebuilt from the reply's publicIp and
  // new port.
  auto moved = app_->RoomState();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->VirtualAddress, "203.0.113.1:30005");
  std::lock_guard lock(app_->mu);
  // The stored address keeps its old value, while the stored room takes the new join port.
  EXPECT_EQ(app_->vipAt, "127.0.0.1:30001");
  EXPECT_EQ(app_->room->JoinPort, 30005);
}

TEST_F(RoomsTest, DissolvedRoomLeavesTheStateAsItWas) {
  host();
  std::shared_ptr<const marlix::RoomView> before;
  {
    std::lock_guard lock(app_->mu);
    before = app_->room;
  }
  // A reply that is ok but has no room means the room is gone. RoomState returns an error and
  // leaves both the stored room and the host link alone.
  service_.on("POST /v1/room/heartbeat", json{{"ok", true}});
  EXPECT_EQ(app_->RoomState().error(), "房间已解散");
  std::lock_guard lock(app_->mu);
  // Comparing pointers shows the stored RoomView object was not replaced.
  EXPECT_EQ(app_->room, before);
  EXPECT_TRUE(lan::HostRunning());
}

TEST_F(RoomsTest, HeartbeatRestartsADroppedHostLinkOnly) {
  host();
  ASSERT_TRUE(relay_.waitForLine());
  // The relay drops the link, and the test waits until the lan layer notices and stops hosting.
  relay_.closeLink();
  ASSERT_TRUE(testing_support::eventually([] { return !lan::HostRunning(); }));

  FakeRelay second;
  app_->linkPort = second.port();
  service_.on("POST /v1/room/heartbeat", json{{"ok", true}, {"room", room(30001, game_.port())}});
  ASSERT_TRUE(app_->RoomState());
  // The heartbeat brings the link back with the original link key, on the newly set link port.
  EXPECT_EQ(second.waitForLine(), R"({"linkKey":"key-1","roomId":"A1B2C3","token":"key-1"})"
                                  "\n");
  EXPECT_TRUE(lan::HostRunning());

  // A guest's heartbeat touches no link.
  lan::StopHost();
  FakeRelay third;
  app_->linkPort = third.port();
  {
    std::lock_guard lock(app_->mu);
    app_->username = "amy";
  }
  auto guest = app_->RoomState();
  ASSERT_TRUE(guest);
  EXPECT_FALSE(guest->IsHost);
  // Within 300ms no line reaches the new relay, so a guest's heartbeat starts no link.
  EXPECT_EQ(third.waitForLine(300ms), std::nullopt);
}

TEST_F(RoomsTest, LateHeartbeatNeverAffectsAnotherRoom) {
  // The first heartbeat attempt gets no answer; while the client waits for
  // it, the user leaves or enters another room for real. The retry's answer
  // is about the old room and must change nothing but be dropped.
  enum class Then { leave, joinOther, joinSameAgain, createOther };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"left", Then::leave},
      {"joined another room", Then::joinOther},
      {"left and joined the same room again", Then::joinSameAgain},
      {"created another room", Then::createOther},
  };
  // A second room with its own id and another host user. Joining it makes the app a guest, and
  // creating it starts a new link.
  json other = room(30009, game_.port());
  other["id"] = "Z9Y8X7";
  other["hostUser"] = "amy";
  json oldAnswer = room(30001, game_.port());
  // The late answer carries an extra member, so if it leaked into a view the member counts would
  // differ.
  oldAnswer["members"].push_back({{"user", "eve"}, {"name", "伊芙"}, {"host", false}, {"avatar", ""}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A relay of its own for each link, as each accepts one.
    FakeRelay firstRelay, secondRelay;
    app_->linkPort = firstRelay.port();
    host();
    // The first relay holds the link made by host(). The second is there for the link that the
    // createOther case starts.
    app_->linkPort = secondRelay.port();
    std::atomic<int> heartbeats{0};
    HttpReply stalled;
    stalled.stall = true;
    // The first heartbeat attempt stalls, and any later attempt gets the old room's answer. The
    // counter is atomic because this handler runs on the server's thread.
    service_.on("POST /v1/room/heartbeat", [&](const HttpRequestSeen&) {
      return heartbeats++ == 0 ? stalled : HttpReply{200, json{{"ok", true}, {"room", oldAnswer}}.dump()};
    });
    service_.on("POST /v1/room/leave", json{{"ok", true}});
    // In joinSameAgain the join reply has the same id as the late answer but only one member, so
    // dropping the answer shows up in Members.size().
    service_.on("POST /v1/room/join", json{{"ok", true}, {"room", c.then == Then::joinSameAgain ? room(30001) : other}});
    service_.on("POST /v1/room/create",
                json{{"ok", true}, {"room", other}, {"linkKey", "key-2"}, {"public", "127.0.0.1"}});

    const std::size_t before = service_.server().requests().size();
    // RoomState runs on its own thread so the test can change rooms while that call waits on its
    // stalled first attempt.
    auto late = std::async(std::launch::async, [this] { return app_->RoomState(); });
    // Waits until the stalled heartbeat has been recorded, so the change of room happens after the
    // request left.
    ASSERT_TRUE(service_.server().waitForRequests(before + 1, 5s)) << "the heartbeat never reached the service";

    std::optional<marlix::RoomView> now;
    switch (c.then) {
      case Then::leave: ASSERT_TRUE(app_->LeaveRoom()); break;
      case Then::joinOther:
      case Then::joinSameAgain: {
        ASSERT_TRUE(app_->LeaveRoom());
        auto joined = app_->JoinRoom(c.then == Then::joinOther ? "Z9Y8X7" : "A1B2C3");
        ASSERT_TRUE(joined) << joined.error();
        now = *joined;
        break;
      }
      case Then::createOther: {
        auto created = app_->CreateRoom("房间", "generic", false, game_.port(), 0);
        ASSERT_TRUE(created) << created.error();
        now = *created;
        break;
      }
    }
    // Only one attempt may have been made at this point; otherwise the retry's answer could have
    // arrived before the change of room.
    ASSERT_EQ(heartbeats.load(), 1) << "the client gave up on the first attempt too early for this test";

    // Blocks until the retried heartbeat, answered with oldAnswer, has come back.
    auto answer = late.get();
    ASSERT_EQ(heartbeats.load(), 2);
    std::lock_guard lock(app_->mu);
    // After a plain leave there is no room, so the late call reports that the app is not in a room
    // and leaves the room pointer null.
    if (!now) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "没有在房间里");
      EXPECT_EQ(app_->room, nullptr);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The result, and the stored room, must describe the room entered after the heartbeat
      // started, even when its id matches the late answer.
      EXPECT_EQ(answer->ID, now->ID);
      EXPECT_EQ(answer->Members.size(), now->Members.size()) << "the old room's answer leaked into the view";
      ASSERT_NE(app_->room, nullptr);
      EXPECT_EQ(app_->room->Members.size(), now->Members.size());
      EXPECT_EQ(app_->room->VirtualAddress, now->VirtualAddress);
    }
  }
}

TEST_F(RoomsTest, LogoutWhileHostingLeavesTheRoomFirst) {
  // Logging out while hosting must first send the leave request, then stop the link, and only then
  // log out.
  host();
  ASSERT_TRUE(lan::HostRunning());
  service_.on("POST /v1/room/leave", json{{"ok", true}});
  service_.on("POST /v1/auth/logout", json{{"ok", true}});

  ASSERT_TRUE(app_->Logout());
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_TRUE(relay_.waitForLinkEnd());
  const auto seen = service_.server().requests();
  // Exactly create, leave and logout were sent, in that order.
  ASSERT_EQ(seen.size(), 3u);  // create, leave, logout
  EXPECT_EQ(seen[1].target, "/v1/room/leave");
  EXPECT_EQ(json::parse(seen[1].body), (json{{"roomId", "A1B2C3"}, {"name", "鲍勃"}, {"token", "tok"}}));
  EXPECT_EQ(seen[2].target, "/v1/auth/logout");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->room, nullptr);
  // Logout clears the stored token as well as the room.
  EXPECT_EQ(app_->cfg.Token, "");
}

TEST_F(RoomsTest, LeaveStopsTheLinkAndTellsTheService) {
  service_.on("POST /v1/room/leave", json{{"ok", true}});
  // When not in a room, LeaveRoom succeeds without sending anything.
  ASSERT_TRUE(app_->LeaveRoom());  // not in a room: nothing sent
  EXPECT_TRUE(service_.requestsTo("/v1/room/leave").empty());

  host();
  // Leaving as host stops the link, notifies the service, and clears the room, the stored address
  // and the target.
  ASSERT_TRUE(app_->LeaveRoom());
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_TRUE(relay_.waitForLinkEnd());
  EXPECT_EQ(sentBody("/v1/room/leave"), (json{{"roomId", "A1B2C3"}, {"name", "鲍勃"}, {"token", "tok"}}));
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->room, nullptr);
  EXPECT_EQ(app_->vipAt, "");
  EXPECT_EQ(app_->target, "");
}

TEST_F(RoomsTest, KickThatMovesTheJoinPortRepublishesTheLink) {
  host(30001);
  ASSERT_TRUE(relay_.waitForLine());

  // The kick reply keeps joinPort 30001, and its link key is ignored.
  service_.on("POST /v1/room/kick", json{{"ok", true}, {"room", room(30001, game_.port())}, {"linkKey", "same"}});
  FakeRelay second;
  app_->linkPort = second.port();
  ASSERT_TRUE(app_->KickMember("A1B2C3", "amy"));
  // Within 300ms the repointed relay gets no line, so a kick that keeps the join port leaves the
  // link as it is.
  EXPECT_EQ(second.waitForLine(300ms), std::nullopt);  // same port: no link action

  service_.on("POST /v1/room/kick",
              json{{"ok", true}, {"room", room(30007, game_.port())}, {"linkKey", "key-2"}, {"public", "127.0.0.1"}});
  // Now the join port moves to 30007, so the link is published again, using the reply's key, to
  // the current link port.
  auto view = app_->KickMember("A1B2C3", "amy");
  ASSERT_TRUE(view) << view.error();
  // Index 1 selects the second kick request, the one that moved the port.
  EXPECT_EQ(sentBody("/v1/room/kick", 1), (json{{"roomId", "A1B2C3"}, {"target", "amy"}, {"token", "tok"}}));
  EXPECT_EQ(second.waitForLine(), R"({"linkKey":"key-2","roomId":"A1B2C3","token":"key-2"})"
                                  "\n");
  EXPECT_EQ(view->VirtualAddress, "127.0.0.1:30007");
  std::lock_guard lock(app_->mu);
  EXPECT_EQ(app_->vipAt, "127.0.0.1:30007");
  // The stored link key still reads "key-1" after the republish.
  EXPECT_EQ(app_->linkKey, "key-1");
}

}  // namespace
