// Per-stream windows on the relay link: the relay's greeting, how the host's
// first answer decides the link's mode, and the window rule in both
// directions on a link whose host follows it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lan/frame.hpp"
#include "lan/window.hpp"
#include "net/relay_net.hpp"
#include "support.hpp"

namespace relay::test {
namespace {

using net::NetOptions;
using net::RelayNet;

const std::string kRoom = "ROOM01";
const std::string kOtherRoom = "ROOM02";
const std::string kKey = "secret-link-key";
// Small, so that the tests reach its edge with little data.
constexpr std::uint32_t kWindow = 64 * 1024;

/// Lets links into both rooms and every player in, counting the players it
/// was asked about.
class CountingGate final : public net::Gatekeeper {
 public:
  bool linkAllowed(const std::string& roomId, const std::string& linkKey) override {
    return (roomId == kRoom || roomId == kOtherRoom) && linkKey == kKey;
  }
  bool playerAllowed(const std::string&, const std::string&) override {
    std::lock_guard lock(mu_);
    ++asked_;
    changed_.notify_all();
    return true;
  }
  /// Waits until n players in all were asked about.
  bool waitAsked(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return asked_ >= n; });
  }

 private:
  std::mutex mu_;  // guards asked_
  std::condition_variable changed_;
  int asked_ = 0;
};

enum class Host { Legacy, Windowed };

class RelayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetOptions options;
    options.linkPort = 0;
    options.joinFirst = 0;
    options.joinLast = 0;
    options.streamWindow = kWindow;
    auto started = RelayNet::start(options, gate);
    ASSERT_TRUE(started) << started.error();
    net = std::move(*started);
    auto port = net->openRoom(kRoom, 0);
    ASSERT_TRUE(port) << port.error();
    joinPort = *port;
    ASSERT_TRUE(net->openRoom(kOtherRoom, 0));
  }

  /// A link the relay accepted, its greeting checked and read: the window,
  /// the PING that accepts the link, and one more PING.
  std::shared_ptr<platform::TcpConn> greeted(const std::string& room = kRoom) {
    auto link = dial(net->linkPort());
    EXPECT_TRUE(link->writeAll(lan::handshakeLine(kKey, room)));
    auto window = lan::readFrame(*link);
    auto accepted = lan::readFrame(*link);
    auto probe = lan::readFrame(*link);
    EXPECT_TRUE(window && accepted && probe) << "the greeting was cut short";
    if (!window || !accepted || !probe) return link;
    EXPECT_EQ(window->type, lan::kWindow);
    EXPECT_EQ(window->streamId, 0u);
    EXPECT_EQ(lan::windowCount(window->payload), kWindow);
    EXPECT_EQ(accepted->type, lan::kPing);
    EXPECT_EQ(accepted->streamId, 0u);
    EXPECT_EQ(probe->type, lan::kPing);
    probeSid = probe->streamId;
    return link;
  }
  /// Answers the greeting as a host of the given kind does.
  void answer(platform::TcpConn& link, Host kind) {
    if (kind == Host::Windowed) {
      EXPECT_TRUE(send(link, lan::kWindow, 0, lan::windowPayload(kWindow)));
    } else {
      EXPECT_TRUE(send(link, lan::kPing, probeSid));
    }
  }
  std::shared_ptr<platform::TcpConn> host(Host kind) {
    auto link = greeted();
    answer(*link, kind);
    return link;
  }
  /// A player connected through the link; returns it with its stream id.
  std::pair<std::shared_ptr<platform::TcpConn>, std::uint32_t> player(platform::TcpConn& link) {
    auto conn = dial(joinPort);
    auto open = nextFrame(link);
    EXPECT_TRUE(open && open->type == lan::kOpen) << (open ? "type " + std::to_string(open->type) : open.error());
    return {conn, open ? open->streamId : 0};
  }

  CountingGate gate;
  std::unique_ptr<RelayNet> net;
  std::uint16_t joinPort = 0;
  std::uint32_t probeSid = 0;
};

/// Shuts a connection and joins the thread using it, so that a failed
/// assertion never leaves that thread blocked on the socket.
struct JoinAfterShutdown {
  platform::TcpConn& conn;
  std::thread& thread;
  ~JoinAfterShutdown() {
    conn.shutdown();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(RelayWindowTest, TheHostsFirstAnswerDecidesTheModeAndOpensWaitingPlayers) {
  struct Row {
    const char* what;
    Host kind;
  };
  const Row rows[] = {{"a host without windows", Host::Legacy}, {"a host with windows", Host::Windowed}};
  int players = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto link = greeted();
    auto waiting = dial(joinPort);
    ASSERT_TRUE(gate.waitAsked(++players));
    // The network thread has greeted a later link in full, so it is past the
    // player's admission: an OPEN sent then would be here by now.
    auto later = greeted(kOtherRoom);
    link->setReadDeadline(platform::TcpConn::Clock::now() + 200ms);
    char byte = 0;
    auto early = link->readSome(std::span<char>(&byte, 1));
    ASSERT_FALSE(early) << "the relay sent a frame of type " << int(byte) << " before the host answered";
    EXPECT_NE(early.error().find("timeout"), std::string::npos) << early.error();
    link->setReadDeadline(platform::TcpConn::Clock::now() + 10s);

    answer(*link, row.kind);
    auto open = nextFrame(*link);
    ASSERT_TRUE(open) << open.error();
    ASSERT_EQ(open->type, lan::kOpen);
    const std::uint32_t sid = open->streamId;

    // The waiting player's stream follows the link's mode: on a windowed
    // link no more than the window arrives before a grant, and each grant
    // lets as much more through.
    const std::string up = pattern(4 * kWindow, 'u');
    std::thread writer([&] { (void)waiting->writeAll(up); });
    JoinAfterShutdown guard{*waiting, writer};
    std::string received;
    std::size_t granted = 0;
    while (received.size() < up.size()) {
      auto frame = nextFrame(*link);
      ASSERT_TRUE(frame) << frame.error() << " after " << received.size() << " bytes";
      ASSERT_EQ(frame->type, lan::kData);
      ASSERT_EQ(frame->streamId, sid);
      received += frame->payload;
      if (row.kind == Host::Windowed) {
        ASSERT_LE(received.size(), granted + kWindow) << "the relay sent past the window";
        if (received.size() == granted + kWindow) {
          granted += kWindow;
          ASSERT_TRUE(send(*link, lan::kWindow, sid, lan::windowPayload(kWindow)));
        }
      }
    }
    EXPECT_EQ(received, up);
  }
}

TEST_F(RelayWindowTest, PlayersWaitingForTheHostsAnswerCloseWithTheLink) {
  auto link = greeted();
  auto waiting = dial(joinPort);
  ASSERT_TRUE(gate.waitAsked(1));
  link->shutdown();
  EXPECT_TRUE(closedByPeer(*waiting));
}

TEST_F(RelayWindowTest, ASlowPlayerGetsEverythingWhileTheHostStaysWithinTheWindow) {
  auto link = host(Host::Windowed);
  auto [player, sid] = this->player(*link);
  const std::string down = pattern(16 * 1024 * 1024, 'd');

  // What the relay tells the host: grants, and a CLOSE that must not come.
  std::mutex mu;  // guards credit, grantedTotal, closed and ended
  std::condition_variable changed;
  std::uint64_t credit = kWindow;
  std::uint64_t grantedTotal = 0;
  bool closed = false;
  bool ended = false;
  link->setReadDeadline(std::nullopt);
  std::thread reader([&, sid = sid] {
    for (;;) {
      auto frame = lan::readFrame(*link);
      std::lock_guard lock(mu);
      if (!frame) {
        ended = true;
        changed.notify_all();
        return;
      }
      if (frame->type == lan::kWindow && frame->streamId == sid) {
        const auto count = lan::windowCount(frame->payload).value_or(0);
        credit += count;
        grantedTotal += count;
      }
      if (frame->type == lan::kClose && frame->streamId == sid) closed = true;
      changed.notify_all();
    }
  });
  JoinAfterShutdown readerGuard{*link, reader};

  // The player reads 64 KiB every 10 ms, far slower than the host could send.
  std::string got;
  player->setReadDeadline(platform::TcpConn::Clock::now() + 120s);
  std::thread slow([&, player = player] {
    std::vector<char> buffer(64 * 1024);
    while (got.size() < down.size()) {
      auto n = player->readSome(std::span<char>(buffer.data(), std::min(buffer.size(), down.size() - got.size())));
      if (!n || *n == 0) return;
      got.append(buffer.data(), *n);
      std::this_thread::sleep_for(10ms);  // the player's pace
    }
  });
  JoinAfterShutdown slowGuard{*player, slow};

  // The host sends only what it was granted, in the chunks hosts use.
  std::size_t sent = 0;
  std::string stall;
  while (sent < down.size()) {
    std::size_t n = 0;
    {
      std::unique_lock lock(mu);
      if (!changed.wait_for(lock, 30s, [&] { return credit > 0 || closed || ended; })) {
        stall = "no grant came";
      } else if (closed || ended) {
        stall = closed ? "the relay closed the stream" : "the relay closed the link";
      } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>({credit, lan::kMaxDataChunk, down.size() - sent}));
        credit -= n;
      }
    }
    if (!stall.empty()) break;
    ASSERT_TRUE(send(*link, lan::kData, sid, std::string_view(down).substr(sent, n)));
    sent += n;
  }
  ASSERT_EQ(stall, "") << "after " << sent << " bytes";
  slow.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down) << "the bytes arrived changed";
  std::lock_guard lock(mu);
  EXPECT_FALSE(closed);
  EXPECT_LE(grantedTotal, sent) << "the relay granted bytes it had not written to the player";
}

TEST_F(RelayWindowTest, DataBeyondTheWindowEndsOnlyItsStream) {
  struct Row {
    const char* what;
    std::size_t bytes;
    bool fits;
  };
  const Row rows[] = {{"exactly the window", kWindow, true}, {"one byte more", kWindow + 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto link = host(Host::Windowed);
    auto [flooded, sid] = player(*link);
    auto [other, otherSid] = player(*link);
    const std::string burst = pattern(row.bytes, 'b');
    ASSERT_TRUE(send(*link, lan::kData, sid, burst));
    if (row.fits) {
      EXPECT_EQ(readExactly(*flooded, burst.size()), burst);
      // Once written to the player, the window is granted back whole.
      auto grant = nextFrame(*link);
      ASSERT_TRUE(grant) << grant.error();
      EXPECT_EQ(grant->type, lan::kWindow);
      EXPECT_EQ(grant->streamId, sid);
      EXPECT_EQ(lan::windowCount(grant->payload), kWindow);
    } else {
      auto close = nextFrame(*link);
      ASSERT_TRUE(close) << close.error();
      EXPECT_EQ(close->type, lan::kClose);
      EXPECT_EQ(close->streamId, sid);
      EXPECT_TRUE(closedByPeer(*flooded));
    }
    ASSERT_TRUE(send(*link, lan::kData, otherSid, "still here"));
    EXPECT_EQ(readExactly(*other, 10), "still here");
  }
}

TEST_F(RelayWindowTest, WindowFramesThatBreakTheRuleEndTheLinkAndOthersAreIgnored) {
  const auto justFits = static_cast<std::uint32_t>(lan::kMaxWindow - kWindow);
  struct Row {
    const char* what;
    Host kind;
    bool onThePlayersStream;  // else on otherStream
    std::uint32_t otherStream;
    std::string payload;
    bool endsTheLink;
  };
  const Row rows[] = {
      {"a grant past 2^31", Host::Windowed, true, 0, lan::windowPayload(justFits + 1), true},
      {"a grant up to 2^31", Host::Windowed, true, 0, lan::windowPayload(justFits), false},
      {"three bytes", Host::Windowed, true, 0, "abc", true},
      {"five bytes", Host::Windowed, true, 0, "abcde", true},
      {"a second announcement", Host::Windowed, false, 0, lan::windowPayload(1), false},
      {"an unknown stream", Host::Windowed, false, 999, lan::windowPayload(kWindow), false},
      {"on a link without windows", Host::Legacy, true, 0, "abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto link = host(row.kind);
    auto [conn, sid] = player(*link);
    ASSERT_TRUE(send(*link, lan::kWindow, row.onThePlayersStream ? sid : row.otherStream, row.payload));
    if (row.endsTheLink) {
      EXPECT_TRUE(closedByPeer(*link));
      EXPECT_TRUE(closedByPeer(*conn));
    } else {
      ASSERT_TRUE(send(*link, lan::kData, sid, "alive"));
      EXPECT_EQ(readExactly(*conn, 5), "alive");
    }
  }
}

TEST_F(RelayWindowTest, AMalformedAnswerEndsTheLink) {
  auto link = greeted();
  ASSERT_TRUE(send(*link, lan::kWindow, 0, "abc"));
  EXPECT_TRUE(closedByPeer(*link));
}

}  // namespace
}  // namespace relay::test
