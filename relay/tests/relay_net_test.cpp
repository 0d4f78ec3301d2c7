// The TCP relay on its own, with sockets: handshakes, streams in both
// directions, closing from either side, bad frames, a stalled player, pings,
// and the room operations that move or close ports.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lan/frame.hpp"
#include "lan/window.hpp"
#include "net/relay_net.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

using net::NetOptions;
using net::RelayNet;

// StubGate admits a link only for this room with this key.
const std::string kRoom = "ROOM01";
const std::string kKey = "secret-link-key";

// Admits links only for kRoom with kKey, and players whose address is not in barred. mu guards
// barred, because a test edits it while the relay is running.
class StubGate final : public net::Gatekeeper {
 public:
  bool linkAllowed(const std::string& roomId, const std::string& linkKey) override {
    return roomId == kRoom && linkKey == kKey;
  }
  bool playerAllowed(const std::string&, const std::string& address) override {
    std::lock_guard lock(mu);
    return !barred.contains(address);
  }
  std::mutex mu;
  std::set<std::string> barred;
};

// Port 0 for the link listener and the join range lets the system choose. The 500ms handshake
// timeout keeps the row that sends nothing short.
NetOptions shortOptions() {
  NetOptions options;
  options.linkPort = 0;
  options.joinFirst = 0;
  options.joinLast = 0;
  options.handshakeTimeout = 500ms;
  return options;
}

class RelayNetTest : public ::testing::Test {
 protected:
  // Starts the relay and opens kRoom, recording its join port. A failed ASSERT only leaves this
  // helper. When that happens in SetUp, gtest skips the test body.
  void start(NetOptions options = shortOptions()) {
    auto started = RelayNet::start(options, gate);
    ASSERT_TRUE(started) << started.error();
    net = std::move(*started);
    auto port = net->openRoom(kRoom, 0);
    ASSERT_TRUE(port) << port.error();
    joinPort = *port;
  }
  void SetUp() override { start(); }

  // Opens a link that passed the handshake. A refusal is recorded as a non-fatal failure, and the
  // result is returned as it came.
  std::shared_ptr<platform::TcpConn> link() {
    auto conn = openLink(net->linkPort(), kRoom, kKey);
    EXPECT_TRUE(conn) << "link refused";
    return conn;
  }
  /// A player connected through the link; returns it with its stream id.
  std::pair<std::shared_ptr<platform::TcpConn>, std::uint32_t> player(platform::TcpConn& link,
                                                                        std::uint16_t port = 0) {
    // Dials the given port, or the room's join port when the port is 0. The host's next frame must
    // be OPEN, whose stream id names the new player. The id is 0 if no frame came.
    auto conn = dial(port ? port : joinPort);
    auto open = nextFrame(link);
    EXPECT_TRUE(open && open->type == lan::kOpen) << (open ? "type " + std::to_string(open->type) : open.error());
    return {conn, open ? open->streamId : 0};
  }

  StubGate gate;
  std::unique_ptr<RelayNet> net;
  std::uint16_t joinPort = 0;
};

// Each row sends one handshake attempt on a fresh connection to the link port.
TEST_F(RelayNetTest, HandshakeAcceptsOnlyAValidLineInTime) {
  struct Row {
    const char* what;
    std::string sent;
    bool accepted;
  };
  const Row rows[] = {
      {"valid", lan::handshakeLine(kKey, kRoom), true},
      {"valid, CR LF", R"({"linkKey":"secret-link-key","roomId":"ROOM01","token":"x"})"
                       "\r\n",
       true},
      {"wrong key", lan::handshakeLine("other", kRoom), false},
      {"unknown room", lan::handshakeLine(kKey, "ROOM02"), false},
      {"not JSON", "hello\n", false},
      {"empty line", "\n", false},
      {"no room", R"({"linkKey":"secret-link-key"})"
                  "\n",
       false},
      {"numbers", R"({"linkKey":1,"roomId":2})"
                  "\n",
       false},
      {"valid but over 4 KiB", R"({"linkKey":"secret-link-key","roomId":"ROOM01","pad":")" + std::string(4096, 'x') +
                                   "\"}\n",
       false},
      {"nothing within the time-out", "", false},
      {"half a line", R"({"linkKey":"secret-link-key",)", false},
  };
  for (const Row& row : rows) {
    auto conn = dial(net->linkPort());
    // An empty row sends nothing, so the relay's handshake timeout is what ends it.
    if (!row.sent.empty()) {
      ASSERT_TRUE(conn->writeAll(row.sent)) << row.what;
    }
    auto first = lan::readFrame(*conn);
    if (row.accepted) {
      // An accepted link hears the relay's window first, then a PING.
      ASSERT_TRUE(first) << row.what << ": " << first.error();
      EXPECT_EQ(first->type, lan::kWindow) << row.what;
      EXPECT_EQ(first->streamId, 0u) << row.what;
      // The WINDOW frame on stream 0 announces the relay's default window.
      EXPECT_EQ(lan::windowCount(first->payload), lan::kDefaultWindow) << row.what;
      auto ping = lan::readFrame(*conn);
      ASSERT_TRUE(ping) << row.what << ": " << ping.error();
      EXPECT_EQ(ping->type, lan::kPing) << row.what;
      EXPECT_EQ(ping->payload, "") << row.what;
    } else {
      ASSERT_FALSE(first) << row.what << ": got a frame of type " << int(first->type);
      // A refusal must show up as the relay closing the socket. A read timeout here would mean the
      // relay left the connection hanging instead.
      EXPECT_EQ(first.error().find("timeout"), std::string::npos) << row.what << ": " << first.error();
    }
  }
}

TEST_F(RelayNetTest, StreamsCarryBytesBothWaysInOrder) {
  auto host = link();
  auto [first, firstSid] = player(*host);
  auto [second, secondSid] = player(*host);
  // Each player gets its own stream id.
  EXPECT_NE(firstSid, secondSid);

  // 100000 bytes from the first player arrive as DATA frames for its stream only. Each frame is at
  // most kMaxDataChunk bytes, and together they rebuild the bytes in order.
  const std::string up = pattern(100'000, 'a');
  ASSERT_TRUE(first->writeAll(up));
  std::string received;
  while (received.size() < up.size()) {
    auto frame = nextFrame(*host);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->type, lan::kData);
    ASSERT_EQ(frame->streamId, firstSid);
    EXPECT_LE(frame->payload.size(), lan::kMaxDataChunk);
    received += frame->payload;
  }
  EXPECT_EQ(received, up);

  const std::string down = pattern(200'000, 'z');
  // 200000 bytes go down in four frames of 50000, and the second player reads them unchanged.
  for (std::size_t at = 0; at < down.size(); at += 50'000) {
    ASSERT_TRUE(send(*host, lan::kData, secondSid, std::string_view(down).substr(at, 50'000)));
  }
  EXPECT_EQ(readExactly(*second, down.size()), down);
}

TEST_F(RelayNetTest, PlayerClosingSendsCloseToTheHost) {
  auto host = link();
  auto [conn, sid] = player(*host);
  ASSERT_TRUE(conn->writeAll("last words"));
  conn->shutdown();
  // The player's last bytes reach the host before the CLOSE for its stream.
  auto data = nextFrame(*host);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "last words");
  auto close = nextFrame(*host);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, lan::kClose);
  EXPECT_EQ(close->streamId, sid);
}

TEST_F(RelayNetTest, HostClosingEndsThePlayerAfterItsLastBytes) {
  auto host = link();
  auto [conn, sid] = player(*host);
  ASSERT_TRUE(send(*host, lan::kData, sid, "bye"));
  ASSERT_TRUE(send(*host, lan::kClose, sid));
  // Frames for a stream that is gone, or never was, change nothing.
  ASSERT_TRUE(send(*host, lan::kData, sid, "late"));
  ASSERT_TRUE(send(*host, lan::kClose, 999));
  EXPECT_EQ(readExactly(*conn, 100), "bye");

  // A new player on the same link still works, so the stray frames left the link up.
  auto [next, nextSid] = player(*host);
  ASSERT_TRUE(send(*host, lan::kData, nextSid, "still here"));
  EXPECT_EQ(readExactly(*next, 10), "still here");
}

// Only a header is written. A length of kMaxPayload+1 must be refused from the header alone,
// before any payload. Both the link and its player must be closed.
TEST_F(RelayNetTest, OversizedOrUnexpectedFramesEndTheLinkAndItsStreams) {
  struct Row {
    const char* what;
    std::uint8_t type;
    std::uint32_t length;
  };
  const Row rows[] = {
      {"a frame over 1 MiB", lan::kData, lan::kMaxPayload + 1},
      {"an unknown type", 7, 0},
      {"OPEN from the host", lan::kOpen, 0},
  };
  for (const Row& row : rows) {
    auto host = link();
    auto [conn, sid] = player(*host);
    const auto header = lan::encodeHeader(row.type, sid, row.length);
    ASSERT_TRUE(host->writeAll(std::string_view(header.data(), header.size()))) << row.what;
    EXPECT_TRUE(closedByPeer(*host)) << row.what;
    EXPECT_TRUE(closedByPeer(*conn)) << row.what;
  }
  // A frame of exactly 1 MiB is fine.
  auto host = link();
  auto [conn, sid] = player(*host);
  const std::string big = pattern(lan::kMaxPayload, 'q');
  ASSERT_TRUE(send(*host, lan::kData, sid, big));
  EXPECT_EQ(readExactly(*conn, big.size()), big);
}

// With a 256 KiB queue per stream, a player that never reads must lose its stream once its backlog
// passes the limit. Another player on the same link must keep receiving meanwhile.
TEST(RelayNetStall, AStalledPlayerLosesItsStreamWithoutHoldingUpAnother) {
  StubGate gate;
  NetOptions options = shortOptions();
  options.streamQueueLimit = 256 * 1024;
  auto net = RelayNet::start(options, gate);
  ASSERT_TRUE(net);
  const auto port = (*net)->openRoom(kRoom, 0);
  ASSERT_TRUE(port);
  auto host = openLink((*net)->linkPort(), kRoom, kKey);
  ASSERT_TRUE(host);
  auto stalled = dial(*port);  // never reads
  auto stalledOpen = nextFrame(*host);
  auto reader = dial(*port);
  auto readerOpen = nextFrame(*host);
  ASSERT_TRUE(stalledOpen && readerOpen);

  // The host pours data at the stalled player, with a tick for the other
  // every 64 chunks; far more than any socket buffers hold.
  constexpr int kChunks = 1024;
  constexpr int kTickEvery = 64;
  std::atomic<bool> stop{false};
  // The writer stops early when a send fails or when stop is set.
  std::thread writer([&] {
    const std::string chunk(lan::kMaxDataChunk, 'x');
    for (int i = 0; i < kChunks && !stop; ++i) {
      if (!send(*host, lan::kData, stalledOpen->streamId, chunk)) return;
      // Ticks go out at i = 0, 64, …, 960: 16 ticks of 4 bytes each.
      if (i % kTickEvery == 0) send(*host, lan::kData, readerOpen->streamId, "tick");
    }
  });
  // 4 * (1024 / 64) = 64 bytes must all reach the reader while the stalled stream backs up.
  const std::string ticks = readExactly(*reader, 4 * (kChunks / kTickEvery));
  EXPECT_EQ(ticks.size(), 4u * (kChunks / kTickEvery)) << "the reading player was held up";
  bool closeSeen = false;
  // Frames before the CLOSE for the stalled stream are skipped.
  while (!closeSeen) {
    auto frame = nextFrame(*host);
    ASSERT_TRUE(frame) << frame.error();
    closeSeen = frame->type == lan::kClose && frame->streamId == stalledOpen->streamId;
  }
  // stop is set only after the CLOSE, so the writer can finish before the join.
  stop = true;
  writer.join();
  EXPECT_TRUE(closedByPeer(*stalled));
}

// Pings every 50ms against a 400ms link timeout. Twelve answered pings take about 600ms, so
// answering is what keeps the link alive. Each PING's stream id must be larger than the one
// before, and the answer echoes it. After the loop the test stops answering and expects the relay
// to drop the link.
TEST(RelayNetPing, LinksThatAnswerStayAndSilentLinksAreDropped) {
  StubGate gate;
  NetOptions options = shortOptions();
  options.pingInterval = 50ms;
  options.linkTimeout = 400ms;
  auto net = RelayNet::start(options, gate);
  ASSERT_TRUE(net);
  ASSERT_TRUE((*net)->openRoom(kRoom, 0));
  auto host = openLink((*net)->linkPort(), kRoom, kKey);
  ASSERT_TRUE(host);
  // Twelve answered pings span well over the time-out.
  std::uint32_t last = 0;
  for (int i = 0; i < 12; ++i) {
    auto ping = lan::readFrame(*host);
    ASSERT_TRUE(ping) << "ping " << i << ": " << ping.error();
    ASSERT_EQ(ping->type, lan::kPing);
    EXPECT_GT(ping->streamId, last);
    last = ping->streamId;
    ASSERT_TRUE(send(*host, lan::kPing, ping->streamId));
  }
  EXPECT_TRUE(closedByPeer(*host)) << "a link that stops answering is dropped";
}

// A second link to the same room closes the first link and its player. New players then go through
// the new link.
TEST_F(RelayNetTest, ANewLinkReplacesTheOldOneAndItsStreams) {
  auto old = link();
  auto [oldPlayer, oldSid] = player(*old);
  auto fresh = link();
  EXPECT_TRUE(closedByPeer(*old));
  EXPECT_TRUE(closedByPeer(*oldPlayer));
  auto [conn, sid] = player(*fresh);
  ASSERT_TRUE(conn->writeAll("hi"));
  auto data = nextFrame(*fresh);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "hi");
}

// moveRoom gives a new port. The old port must already be shut when the call returns. The old
// player is closed on both ends while the link stays, and a player on the new port is served
// through it.
TEST_F(RelayNetTest, MovingARoomShutsTheOldPortAndItsStreamsAndKeepsTheLink) {
  auto host = link();
  auto [conn, sid] = player(*host);
  auto moved = net->moveRoom(kRoom);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(*moved, joinPort);
  EXPECT_FALSE(listeningHere(joinPort)) << "the old port is shut when moveRoom returns";
  EXPECT_TRUE(closedByPeer(*conn));
  auto close = nextFrame(*host);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, lan::kClose);
  EXPECT_EQ(close->streamId, sid);
  auto [next, nextSid] = player(*host, *moved);
  ASSERT_TRUE(send(*host, lan::kData, nextSid, "moved"));
  EXPECT_EQ(readExactly(*next, 5), "moved");
}

// closeRoom shuts the port, the link and its players. A new link is refused because the relay no
// longer has the room, even though the gate would allow it.
TEST_F(RelayNetTest, ClosingARoomClosesItsPortLinkAndStreams) {
  auto host = link();
  auto [conn, sid] = player(*host);
  net->closeRoom(kRoom);
  EXPECT_FALSE(listeningHere(joinPort)) << "the port is shut when closeRoom returns";
  EXPECT_TRUE(closedByPeer(*host));
  EXPECT_TRUE(closedByPeer(*conn));
  EXPECT_FALSE(openLink(net->linkPort(), kRoom, kKey)) << "no room, no link";
}

// dropPlayers closes players from the address, and the host gets CLOSE for each one. While the
// address stays barred, a new connection from it is closed.
TEST_F(RelayNetTest, BarredAddressesAreRefusedAndDroppedPlayersReported) {
  auto host = link();
  auto [conn, sid] = player(*host);
  {
    std::lock_guard lock(gate.mu);
    gate.barred.insert("127.0.0.1");
  }
  net->dropPlayers(kRoom, "127.0.0.1");
  EXPECT_TRUE(closedByPeer(*conn));
  auto close = nextFrame(*host);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->type, lan::kClose);
  EXPECT_EQ(close->streamId, sid);
  auto refused = dial(joinPort);
  EXPECT_TRUE(closedByPeer(*refused));
  {
    std::lock_guard lock(gate.mu);
    gate.barred.clear();
  }
  // The refused player never reached the host: the next OPEN is the allowed
  // player's, as its first bytes show.
  auto allowed = dial(joinPort);
  ASSERT_TRUE(allowed->writeAll("x"));
  auto open = nextFrame(*host);
  auto data = nextFrame(*host);
  ASSERT_TRUE(open && data);
  EXPECT_EQ(open->type, lan::kOpen);
  EXPECT_EQ(data->type, lan::kData);
  EXPECT_EQ(data->streamId, open->streamId);
}

// With a cap of 3 per address, the idle handshake, the host link and the player take every slot,
// since all come from 127.0.0.1. The 10s handshake timeout keeps the idle connection from expiring
// during the test.
TEST(RelayNetLimits, ConnectionsPerAddressAreCapped) {
  StubGate gate;
  NetOptions options = shortOptions();
  options.maxConnectionsPerAddress = 3;
  options.handshakeTimeout = 10s;
  auto net = RelayNet::start(options, gate);
  ASSERT_TRUE(net);
  const auto port = (*net)->openRoom(kRoom, 0);
  ASSERT_TRUE(port);
  auto idle = dial((*net)->linkPort());
  auto host = openLink((*net)->linkPort(), kRoom, kKey);
  ASSERT_TRUE(host);
  auto player = dial(*port);
  auto open = nextFrame(*host);
  ASSERT_TRUE(open && open->type == lan::kOpen);

  // Three held: a fourth, on either port, is closed at once.
  EXPECT_TRUE(closedByPeer(*dial((*net)->linkPort())));
  EXPECT_TRUE(closedByPeer(*dial(*port)));

  // Freeing one makes room for one.
  idle->shutdown();
  // Waiting for the relay to close its side frees that slot before the new link tries.
  EXPECT_TRUE(closedByPeer(*idle));
  EXPECT_TRUE(openLink((*net)->linkPort(), kRoom, kKey)) << "a slot was freed";
}

}  // namespace
}  // namespace relay::test
