// /v1/room/*, /v1/rooms and /v1/blacklist*: room life cycle, moderation and
// the blacklist, checked over HTTP and, where it matters, on the join ports.

#include <gtest/gtest.h>

#include "lan/frame.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

// Every test starts with a signed-up host and the room that host created. Tests may replace
// roomId, and the helpers then act on the new room.
class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    host = relay.signUp("host");
    created = relay.createRoom(host, {{"host", "房主"}, {"name", "测试房"}});
    roomId = created["room"]["id"];
  }

  // Each body carries roomId, an empty name and the caller's token. Keys in extra add to or
  // replace these, as {{"target", "guest"}} does for a kick.
  Answer roomCall(const std::string& path, const std::string& token, const Json& extra = Json::object()) {
    Json body{{"roomId", roomId}, {"name", ""}, {"token", token}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return relay.post(path, body);
  }
  Answer join(const std::string& token) { return roomCall("/v1/room/join", token); }
  Answer heartbeat(const std::string& token) { return roomCall("/v1/room/heartbeat", token); }
  // Read from the host's heartbeat because a kick moves the join port.
  std::uint16_t joinPort() { return heartbeat(host).body["room"]["joinPort"]; }
  std::vector<std::string> members() {
    std::vector<std::string> users;
    const Answer answer = heartbeat(host);
    for (const Json& m : answer.body["room"]["members"]) users.push_back(m["user"]);
    return users;
  }

  TestRelay relay;
  std::string host;
  Json created;
  std::string roomId;
};

// The id must be six uppercase hex characters. virtualHost joins publicIp to the join port. The
// new port must be listening in this process, and the 64-character creation key must open the
// link.
TEST_F(Rooms, CreateAnswersWithRoomKeyAndPublicHost) {
  const Json& room = created["room"];
  EXPECT_EQ(room["id"].get<std::string>().size(), 6u);
  EXPECT_EQ(room["id"].get<std::string>().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(room["name"], "测试房");
  EXPECT_EQ(room["kind"], "generic");
  EXPECT_EQ(room["host"], "房主");
  EXPECT_EQ(room["hostUser"], "host");
  EXPECT_EQ(room["gamePort"], 25565);
  EXPECT_EQ(room["publicIp"], "127.0.0.1");
  EXPECT_EQ(room["virtualHost"], "127.0.0.1:" + std::to_string(room["joinPort"].get<int>()));
  EXPECT_EQ(room["members"], Json::parse(R"([{"user":"host","name":"房主","avatar":"","host":true}])"));
  EXPECT_EQ(created["public"], "127.0.0.1");
  EXPECT_EQ(created["linkKey"].get<std::string>().size(), 64u);
  EXPECT_TRUE(listeningHere(room["joinPort"]));
  EXPECT_TRUE(openLink(relay.linkPort(), roomId, created["linkKey"]));
}

TEST_F(Rooms, JoinHeartbeatLeaveAndTheHostsLeavingDissolves) {
  const std::string guest = relay.signUp("guest");
  // The id is padded with spaces and lowercased. The 200 below shows the relay accepts it in that
  // form.
  Json body{{"roomId", "  " + std::string(roomId) + "  "}, {"name", "客人"}, {"token", guest}};
  for (char& c : body["roomId"].get_ref<std::string&>()) c = static_cast<char>(std::tolower(c));
  const Answer joined = relay.post("/v1/room/join", body);
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(joined.body["room"]["members"].size(), 2u);
  EXPECT_EQ(joined.body["room"]["members"][1], (Json{{"user", "guest"}, {"name", "客人"}, {"avatar", ""}, {"host", false}}));
  EXPECT_EQ(joined.body["public"], "127.0.0.1");

  EXPECT_EQ(heartbeat(guest).body["room"]["id"], roomId);
  EXPECT_EQ(roomCall("/v1/room/leave", guest).status, 200);
  EXPECT_EQ(members(), std::vector<std::string>{"host"});

  // Captured before the host leaves, since afterwards no heartbeat reports the port.
  const std::uint16_t port = joinPort();
  EXPECT_EQ(roomCall("/v1/room/leave", host).status, 200);
  // After the room is dissolved, the host's heartbeat still answers 200 and ok but carries no
  // room. A new join gets 404, and the port stops listening.
  const Answer gone = heartbeat(host);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["ok"], true);
  EXPECT_FALSE(gone.body.contains("room"));
  EXPECT_EQ(join(guest).status, 404);
  EXPECT_FALSE(listeningHere(port));
}

TEST_F(Rooms, TenMembersAtMost) {
  // The host and nine guests fill the room to ten members.
  for (int i = 1; i <= 9; ++i) {
    const Answer a = join(relay.signUp("guest" + std::to_string(i)));
    ASSERT_EQ(a.status, 200) << "guest " << i << ": " << a.body.dump();
  }
  const Answer eleventh = join(relay.signUp("guest10"));
  EXPECT_EQ(eleventh.status, 403);
  EXPECT_EQ(eleventh.body["error"], "房间已满（最多 10 人）");
}

TEST_F(Rooms, SilentMembersAreDroppedAndSilentHostsDissolveTheRoom) {
  const std::string guest = relay.signUp("guest");
  ASSERT_EQ(join(guest).status, 200);
  // The guest joined at t=0 and the host heartbeats at 20 s. At 31 s the guest has been silent for
  // 31 s and the host for 11 s. Only the guest goes, so the silence limit lies between those two
  // values.
  relay.clock().advance(20s);
  ASSERT_EQ(heartbeat(host).status, 200);
  relay.clock().advance(11s);
  // sweep is run by hand so the check happens right after the clock moves.
  relay.relay().sweep();
  EXPECT_EQ(members(), std::vector<std::string>{"host"}) << "the guest was silent for 31 s";
  // Heard from again, the guest is back.
  EXPECT_EQ(heartbeat(guest).body["room"]["members"].size(), 2u);

  // The same timing with the roles swapped: the guest keeps heartbeating while the host stays
  // silent, and the whole room goes with its port.
  const std::uint16_t port = joinPort();
  relay.clock().advance(20s);
  ASSERT_EQ(heartbeat(guest).status, 200);
  relay.clock().advance(11s);
  relay.relay().sweep();
  EXPECT_FALSE(heartbeat(guest).body.contains("room")) << "the host was silent for 31 s";
  EXPECT_FALSE(listeningHere(port));
}

// A second create by the same host replaces the first room. heartbeat still names the first room's
// id, which now has no room, and the first port stops listening.
TEST_F(Rooms, OneHostedRoomPerAccount) {
  const std::uint16_t firstPort = joinPort();
  const Json second = relay.createRoom(host);
  EXPECT_NE(second["room"]["id"], roomId);
  EXPECT_FALSE(heartbeat(host).body.contains("room"));
  EXPECT_FALSE(listeningHere(firstPort));
  EXPECT_TRUE(listeningHere(second["room"]["joinPort"]));
}

TEST_F(Rooms, KickMovesTheJoinPortUnderANewKeyAndBarsOnlyTheUser) {
  const std::string guest = relay.signUp("guest");
  const std::string other = relay.signUp("other");
  ASSERT_EQ(join(guest).status, 200);
  const std::uint16_t oldPort = joinPort();

  EXPECT_EQ(roomCall("/v1/room/kick", guest, {{"target", "host"}}).status, 403) << "only the host kicks";
  // "GUEST" matches the user "guest", so the kick target is matched regardless of case.
  const Answer kicked = roomCall("/v1/room/kick", host, {{"target", "GUEST"}});
  ASSERT_EQ(kicked.status, 200) << kicked.body.dump();
  // The kick answer carries the room on a new join port with a fresh linkKey. The old port closes.
  const std::uint16_t newPort = kicked.body["room"]["joinPort"];
  EXPECT_NE(newPort, oldPort);
  EXPECT_EQ(kicked.body["room"]["members"].size(), 1u);
  const std::string newKey = kicked.body["linkKey"];
  EXPECT_NE(newKey, created["linkKey"]);
  EXPECT_EQ(kicked.body["public"], "127.0.0.1");
  EXPECT_FALSE(listeningHere(oldPort));
  EXPECT_TRUE(listeningHere(newPort));
  // The new key and the creation key both open the link.
  EXPECT_TRUE(openLink(relay.linkPort(), roomId, newKey));
  EXPECT_TRUE(openLink(relay.linkPort(), roomId, created["linkKey"]));
  EXPECT_FALSE(openLink(relay.linkPort(), roomId, std::string(64, '0')));

  const Answer back = join(guest);
  EXPECT_EQ(back.status, 403);
  EXPECT_EQ(heartbeat(guest).status, 403);
  EXPECT_EQ(join(other).status, 200) << "a kick does not bar the address";
  // A host kicking itself gets 400. A second kick of the guest gets 404 because the guest is no
  // longer a member.
  EXPECT_EQ(roomCall("/v1/room/kick", host, {{"target", "host"}}).status, 400);
  EXPECT_EQ(roomCall("/v1/room/kick", host, {{"target", "guest"}}).status, 404) << "no longer a member";
}

TEST_F(Rooms, BanBarsUserAndAddressOnHttpAndJoinPortUntilUnban) {
  const std::string guest = relay.signUp("guest");
  const std::string other = relay.signUp("other");
  ASSERT_EQ(join(guest).status, 200);
  // The link is opened before the player dials, so the relay's OPEN for the player's stream
  // arrives on it.
  auto link = openLink(relay.linkPort(), roomId, created["linkKey"]);
  ASSERT_TRUE(link);
  auto player = dial(joinPort());
  auto open = lan::readFrame(*link);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, lan::kOpen);

  const Answer banned = roomCall("/v1/room/ban", host, {{"target", "guest"}});
  ASSERT_EQ(banned.status, 200) << banned.body.dump();
  EXPECT_EQ(banned.body["room"]["members"].size(), 1u);
  // The banned address's stream ends, and the host hears of it.
  EXPECT_TRUE(closedByPeer(*player));
  auto closed = lan::readFrame(*link);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->type, lan::kClose);
  EXPECT_EQ(closed->streamId, open->streamId);

  EXPECT_EQ(join(guest).status, 403);
  EXPECT_EQ(join(other).status, 403) << "the address is barred too";
  // dial throws if connect fails, so this shows the barred address is accepted and then closed,
  // not refused at connect.
  auto refused = dial(joinPort());
  EXPECT_TRUE(closedByPeer(*refused));

  // Unban lifts both the user and the address. A new dial again produces an OPEN frame on the same
  // link.
  ASSERT_EQ(roomCall("/v1/room/unban", host, {{"target", "guest"}}).status, 200);
  EXPECT_EQ(join(other).status, 200);
  EXPECT_EQ(join(guest).status, 200);
  auto again = dial(joinPort());
  auto reopened = lan::readFrame(*link);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->type, lan::kOpen);
}

// The list is readable without a token. ip stays empty for strangers and for the banned user, and
// holds the address only with the host's token. at is a positive time, and an unknown room gets
// 404.
TEST_F(Rooms, BanListShowsAddressesOnlyToTheHost) {
  const std::string guest = relay.signUp("guest");
  ASSERT_EQ(join(guest).status, 200);
  ASSERT_EQ(roomCall("/v1/room/ban", host, {{"target", "guest"}}).status, 200);
  const auto bans = [&](const std::string& query) { return relay.get("/v1/room/bans?roomId=" + roomId + query); };
  const Answer stranger = bans("");
  ASSERT_EQ(stranger.status, 200);
  ASSERT_EQ(stranger.body["bans"].size(), 1u);
  EXPECT_EQ(stranger.body["bans"][0]["user"], "guest");
  EXPECT_EQ(stranger.body["bans"][0]["ip"], "");
  EXPECT_GT(stranger.body["bans"][0]["at"].get<std::int64_t>(), 0);
  EXPECT_EQ(bans("&token=" + guest).body["bans"][0]["ip"], "");
  EXPECT_EQ(bans("&token=" + host).body["bans"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(relay.get("/v1/room/bans?roomId=ABCDEF").status, 404);
}

// perm entries cover every room of the owner, while room entries cover only the roomId they were
// added with.
TEST_F(Rooms, BlacklistKeepsUsersOutOfTheOwnersRoomsByScope) {
  const std::string everywhere = relay.signUp("perm");
  const std::string here = relay.signUp("scoped");
  const auto blacklist = [&](const std::string& path, const std::string& target, const std::string& scope) {
    return relay.post(path, {{"target", target}, {"scope", scope}, {"roomId", roomId}, {"token", host}});
  };
  ASSERT_EQ(join(everywhere).status, 200);
  ASSERT_EQ(blacklist("/v1/blacklist/add", "perm", "perm").status, 200);
  ASSERT_EQ(blacklist("/v1/blacklist/add", "scoped", "room").status, 200);
  EXPECT_EQ(heartbeat(everywhere).status, 403) << "a member on the list is removed at the next heartbeat";
  EXPECT_EQ(members(), std::vector<std::string>{"host"});
  EXPECT_EQ(join(here).status, 403);

  // The list holds both entries. targetName equals target here because the test accounts share one
  // name for both fields, and perm entries carry an empty roomId.
  const Answer list = relay.get("/v1/blacklist?token=" + host);
  ASSERT_EQ(list.body["list"].size(), 2u);
  for (const Json& entry : list.body["list"]) {
    EXPECT_EQ(entry["targetName"], entry["target"]);
    EXPECT_EQ(entry["roomId"], entry["scope"] == "perm" ? "" : roomId);
  }

  // A new room of the same host: the room-scoped entry no longer applies.
  roomId = relay.createRoom(host)["room"]["id"];
  // Creating this room dissolved the old one. The perm entry still blocks, and the room entry for
  // the old id does not.
  EXPECT_EQ(join(everywhere).status, 403);
  EXPECT_EQ(join(here).status, 200);

  // Removing the perm entry lets the user in again. The room-scoped entry stays listed although
  // its room is gone.
  ASSERT_EQ(blacklist("/v1/blacklist/remove", "perm", "perm").status, 200);
  EXPECT_EQ(join(everywhere).status, 200);
  EXPECT_EQ(relay.get("/v1/blacklist?token=" + host).body["list"].size(), 1u);

  struct Row {
    const char* what;
    std::string target, scope;
    int status;
  };
  // Refusals: blacklisting oneself gets 400, an unknown user 404, an unknown scope 400.
  const Row refusals[] = {{"oneself", "host", "perm", 400},
                          {"an unknown user", "nobody", "perm", 404},
                          {"an unknown scope", "perm", "forever", 400}};
  for (const Row& row : refusals) {
    EXPECT_EQ(blacklist("/v1/blacklist/add", row.target, row.scope).status, row.status) << row.what;
  }
  // A bad token gets 401.
  EXPECT_EQ(relay.get("/v1/blacklist?token=bad").status, 401);
}

TEST_F(Rooms, ListShowsPublicRoomsNewestFirstAndHidesWhatKeepsTheViewerOut) {
  const std::string second = relay.signUp("second");
  const std::string hidden = relay.signUp("hidden");
  const std::string viewer = relay.signUp("viewer");
  // second's room is created after the host's, so it lists first. hidden's private room must not
  // appear for any viewer.
  const std::string secondId = relay.createRoom(second)["room"]["id"];
  relay.createRoom(hidden, {{"private", true}});

  const auto listed = [&](const std::string& token) {
    std::vector<std::string> ids;
    const Answer answer = relay.get("/v1/rooms?token=" + token);
    for (const Json& room : answer.body["rooms"]) ids.push_back(room["id"]);
    return ids;
  };
  EXPECT_EQ(listed(viewer), (std::vector<std::string>{secondId, roomId}));
  // An empty token sees the same public list.
  EXPECT_EQ(listed(""), (std::vector<std::string>{secondId, roomId}));
  ASSERT_EQ(relay.post("/v1/blacklist/add", {{"target", "viewer"}, {"scope", "perm"}, {"roomId", ""}, {"token", host}})
                .status,
            200);
  // Once the host puts viewer on its perm list, the host's room drops out of viewer's list.
  EXPECT_EQ(listed(viewer), std::vector<std::string>{secondId});
}

TEST_F(Rooms, BadRoomRequests) {
  struct Row {
    const char* what;
    std::string path;
    Json body;
    int status;
  };
  // Malformed ids get 400 while well-formed unknown ones get 404. A port above 65535, a negative
  // port, a port given as text, and private given as a number each get 400.
  const Row rows[] = {
      {"join without a token", "/v1/room/join", {{"roomId", "ABCDEF"}}, 401},
      {"join an unknown room", "/v1/room/join", {{"roomId", "ABCDEF"}, {"token", host}}, 404},
      {"join a malformed number", "/v1/room/join", {{"roomId", "ZZZ"}, {"token", host}}, 400},
      {"heartbeat a malformed number", "/v1/room/heartbeat", {{"roomId", "'; --"}, {"token", host}}, 400},
      {"create with a game port out of range", "/v1/room/create", {{"gamePort", 70000}, {"token", host}}, 400},
      {"create with a negative join port", "/v1/room/create", {{"joinPort", -1}, {"token", host}}, 400},
      {"create with text for a port", "/v1/room/create", {{"gamePort", "25565"}, {"token", host}}, 400},
      {"create with a number for private", "/v1/room/create", {{"private", 1}, {"token", host}}, 400},
      {"kick an unknown user", "/v1/room/kick", {{"roomId", roomId}, {"target", "nobody"}, {"token", host}}, 404},
  };
  for (const Row& row : rows) {
    const Answer a = relay.post(row.path, row.body);
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body.dump();
    EXPECT_EQ(a.body["ok"], false) << row.what;
  }
  // An unknown room's heartbeat just says it is gone.
  const Answer gone = relay.post("/v1/room/heartbeat", {{"roomId", "ABCDEF"}, {"token", host}});
  EXPECT_EQ(gone.body, (Json{{"ok", true}, {"public", "127.0.0.1"}}));
  // None of the refused requests touched the fixture's room.
  EXPECT_EQ(heartbeat(host).body["room"]["id"], roomId) << "the room survived";
}

}  // namespace
}  // namespace relay::test
