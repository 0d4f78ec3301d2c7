/*
 * Tests the relay link engine in lan against FakeRelay, which exchanges frames over a local TCP
 * link, and FakeGame, a local listener standing in for the game. StartHost connects, sends a JSON
 * handshake line and must see a ping early before serving. Each OPEN then dials the game, DATA and
 * CLOSE travel both ways, pings are answered, and optional WINDOW frames bound what a stream may
 * send. Engine state and tuning are process-wide, so LinkTest saves and restores linkTiming and
 * linkLimits and waits for idle after each test. ThreadStarts fails or holds numbered thread
 * starts to make races repeatable.
 */
#include "lan/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lan/frame.hpp"
#include "lan/window.hpp"
#include "platform/system.hpp"
#include "platform/tcp.hpp"
#include "support/fake_relay.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::closedLoopbackPort;
using testing_support::encodeFrame;
using testing_support::eventually;
using testing_support::FakeGame;
using testing_support::FakeRelay;
using testing_support::kWait;
using testing_support::randomBytes;
using testing_support::readFor;
using testing_support::RelayFrame;

// Passed to readFor as a byte count no stream reaches, for reads that should run until the
// connection ends.
constexpr std::size_t kToEnd = std::numeric_limits<std::size_t>::max();
// The exact error StartHost returns when the relay never accepts the handshake.
const std::string kRejected = "服务器拒绝了链路（房间不存在或登录已失效，请重开房间）";

// The engine's counters, for failure messages.
std::string statsText() {
  // Thread, stream and pending-stream counts, appended to failure messages to show what the engine
  // still holds.
  const auto s = lan::linkStats();
  return "threads " + std::to_string(s.threads) + ", streams " + std::to_string(s.streams) + ", pending " +
         std::to_string(s.pendingStreams);
}

// Reports where two byte strings first differ instead of printing megabytes. For got "abd" and
// want "abc" it gives "byte 2 of 3 (want 3)"; when got is a prefix of want, the index equals got's
// size.
std::string firstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "none";
  const auto [g, w] = std::ranges::mismatch(got, want);
  return "byte " + std::to_string(g - got.begin()) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + ")";
}

// Takes over how the engine starts its threads while it lives. Starts are
// numbered from 1 in the order the engine asks for them (a link's writer and
// its serve loop, then one per OPEN). A failing start throws as std::thread
// does when the system has no thread to give; a held start's thread waits to
// run its body until the test releases it.
class ThreadStarts {
 public:
  // State lives in a shared_ptr that the starter and every thread capture, so it outlives this
  // object while threads still finish.
  explicit ThreadStarts(std::set<int> failing, std::set<int> held = {})
      : state_(std::make_shared<State>()) {
    state_->failing = std::move(failing);
    state_->held = std::move(held);
    // Every thread the engine starts from now on goes through this lambda.
    lan::setThreadStarter([state = state_](std::function<void()> body) {
      int number;
      {
        std::lock_guard lock(state->mu);
        // Numbered under the lock, so concurrent starts get distinct numbers in the order they
        // ask.
        number = ++state->started;
        // A failing start throws before any thread exists, as a real thread creation failure
        // would.
        if (state->failing.contains(number)) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
      }
      return std::thread([state, number, body = std::move(body)] {
        {
          std::unique_lock lock(state->mu);
          // A held thread waits here, before its body, until release or the destructor removes its
          // number.
          state->changed.wait(lock, [&] { return !state->held.contains(number); });
        }
        // Runs unlocked, so a long body never blocks release or the other threads' waits.
        body();
        std::lock_guard lock(state->mu);
        state->finished.insert(number);
        state->changed.notify_all();
      });
    });
  }
  // Clearing held and notifying frees any thread still waiting, so none is left blocked once the
  // test ends.
  ~ThreadStarts() {
    // Hands the engine an empty starter, so later tests do not use this one.
    lan::setThreadStarter({});
    std::lock_guard lock(state_->mu);
    state_->held.clear();
    state_->changed.notify_all();
  }
  ThreadStarts(const ThreadStarts&) = delete;
  ThreadStarts& operator=(const ThreadStarts&) = delete;

  // Lets the held start's thread go on to run its body.
  void release(int number) {
    std::lock_guard lock(state_->mu);
    state_->held.erase(number);
    state_->changed.notify_all();
  }
  /// Whether start `number` has run its body to the end.
  bool waitFinished(int number) {
    // Waits at most kWait; false means the body had not finished by then.
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, kWait, [&] { return state_->finished.contains(number); });
  }
  /// Whether start `number` has been asked for.
  bool waitStarted(int number) {
    // Counts requests, not running threads: start number may be held and not yet running its body.
    return eventually([&] {
      std::lock_guard lock(state_->mu);
      return state_->started >= number;
    });
  }

 private:
  // All fields, including the condition variable's predicates, are read and written under mu.
  struct State {
    std::mutex mu;  // guards the fields below
    std::condition_variable changed;
    int started = 0;
    std::set<int> failing;
    std::set<int> held;
    std::set<int> finished;
  };
  std::shared_ptr<State> state_;
};

// Counts the frames of one type, e.g. the CLOSE frames among a stream's frames.
std::size_t countFrames(const std::vector<RelayFrame>& frames, std::uint8_t type) {
  return static_cast<std::size_t>(std::ranges::count(frames, type, &RelayFrame::type));
}

// Sends a stream exactly one byte more than may wait for its local connection.
void overflowQueue(FakeRelay& relay, std::uint32_t id) {
  // Sends kPendingLimitPerStream + 1 bytes in kMaxDataChunk pieces, the last one trimmed. With a
  // chunk of 4 and a limit of 10 it sends 4, 4 and 3, 11 bytes in all, after which sent exceeds
  // the limit and the loop stops.
  const std::string chunk(lan::kMaxDataChunk, 'q');
  for (std::size_t sent = 0; sent <= lan::kPendingLimitPerStream;) {
    const std::size_t size = std::min(chunk.size(), lan::kPendingLimitPerStream + 1 - sent);
    relay.send(lan::kData, id, std::string_view(chunk).substr(0, size));
    sent += size;
  }
}

// Base for every engine test; the engine is global, so each test must leave it stopped and idle.
class LinkTest : public testing::Test {
 protected:
  // Tests change the global timing and limits; these copies are put back in TearDown.
  void SetUp() override {
    savedTiming_ = lan::linkTiming();
    savedLimits_ = lan::linkLimits();
  }

  // Stops first, then restores, so no running link sees the restored values mid-test.
  void TearDown() override {
    lan::StopHost();
    EXPECT_TRUE(lan::waitForIdle(kWait)) << "engine threads left: " << statsText();
    lan::linkTiming() = savedTiming_;
    lan::linkLimits() = savedLimits_;
  }

  // Starts a link to the fake relay and returns StartHost's error as the assertion message.
  static testing::AssertionResult start(const FakeRelay& relay, std::int64_t localPort,
                                        const std::string& roomId = "room-1") {
    auto started = lan::StartHost("127.0.0.1", relay.port(), "link-key", roomId, localPort);
    if (!started) return testing::AssertionFailure() << "StartHost: " << started.error();
    return testing::AssertionSuccess();
  }

  // The ASSERT inside a void helper only ends this helper on failure, not the calling test.
  static void stopAndWait() {
    lan::StopHost();
    ASSERT_TRUE(lan::waitForIdle(kWait)) << statsText();
  }

  lan::LinkTiming savedTiming_;
  lan::LinkLimits savedLimits_;
  // The debug log lies beside the test program, shared by every test
  // process; only the test about it turns it on.
  testing_support::ScopedEnv noDebugLog_{"DOVREL_DEBUG_LINK", std::nullopt};
};

// ---------------------------------------------------------------- handshake

TEST_F(LinkTest, HandshakeIsAcceptedOnlyByAPingAmongTheFirstFourFrames) {
  using After = FakeRelay::AfterReply;
  // A PING frame on stream 0 with no payload, the relay's acceptance.
  const std::string ping = encodeFrame(lan::kPing, 0);
  // Three frames that do not accept the link; with a ping after them, the ping is the fourth
  // frame.
  const std::string openDataClose =
      encodeFrame(lan::kOpen, 1) + encodeFrame(lan::kData, 1, "a") + encodeFrame(lan::kClose, 1);
  // Defaults: the relay keeps serving, the link is refused, and the handshake limit is 4 s.
  struct Row {
    const char* name;
    std::string reply;
    After after = After::Serve;
    bool accepted = false;
    std::chrono::milliseconds handshake{4000};
  };
  // Only a ping among the first four whole frames accepts the link. A large frame of unknown type
  // counts as one frame, and ping bytes inside payloads never count. A close, an oversized header,
  // or silence until the limit refuses it.
  const Row rows[] = {
      {"ping at once", ping, After::Serve, true},
      {"ping with an id and a payload", encodeFrame(lan::kPing, 77, "xyz"), After::Serve, true},
      {"open, data, close, then ping", openDataClose + ping, After::Serve, true},
      {"a large frame of unknown type, then ping", encodeFrame(9, 0, std::string(100'000, 'z')) + ping,
       After::Serve, true},
      {"ping as the fifth frame", openDataClose + encodeFrame(lan::kData, 1, "b") + ping},
      {"ping bytes only inside payloads", encodeFrame(lan::kData, 1, ping) + encodeFrame(lan::kData, 2, ping) +
                                              encodeFrame(7, 3, ping) + encodeFrame(lan::kData, 4, ping) + ping},
      {"relay closes at once", "", After::Close},
      {"relay closes after three frames", openDataClose, After::Close},
      {"frame too large", encodeFrame(lan::kData, 1).substr(0, 5) + encodeFrame(0, lan::kMaxPayload + 1).substr(1, 4)},
      {"silence", "", After::Serve, false, 300ms},
  };
  // Each row gets a fresh relay and ends with stopAndWait, so rows do not affect each other.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the silence row shortens the limit, to 300 ms, so the refusal comes quickly.
    lan::linkTiming().handshake = row.handshake;
    FakeRelay relay(row.reply, row.after);
    const auto began = std::chrono::steady_clock::now();
    // The key holds a quote, so the expected line below shows it escaped; the key is sent under
    // both linkKey and token.
    auto started = lan::StartHost("127.0.0.1", relay.port(), "lk\"1", "room-9", 1);
    const auto took = std::chrono::steady_clock::now() - began;
    // Every row, accepted or not, first receives this exact line ending in a newline.
    EXPECT_EQ(relay.waitForLine(), "{\"linkKey\":\"lk\\\"1\",\"roomId\":\"room-9\",\"token\":\"lk\\\"1\"}\n");
    if (row.accepted) {
      EXPECT_TRUE(started) << started.error();
      EXPECT_TRUE(lan::HostRunning());
    } else {
      EXPECT_FALSE(started);
      if (!started) {
        EXPECT_EQ(started.error(), kRejected);
      }
      EXPECT_FALSE(lan::HostRunning());
      // Any wait is bounded by the configured handshake limit, not the default 4 s.
      if (row.handshake < 1s) {
        // With a 300 ms limit, a refusal must come well before the 4 s default.
        EXPECT_LT(took, 3s);
      }
    }
    stopAndWait();
  }
}

TEST_F(LinkTest, UnreachableRelayFailsWithItsAddressAndTheCause) {
  // A port on loopback where nothing listens, so the connect is refused at once.
  const std::uint16_t port = closedLoopbackPort();
  auto started = lan::StartHost("127.0.0.1", port, "k", "r", 1);
  ASSERT_FALSE(started);
  // The error is the fixed prefix with the relay's address and port, followed by a non-empty
  // cause.
  const std::string prefix = "连不上中转服务器 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(started.error().starts_with(prefix)) << started.error();
  EXPECT_GT(started.error().size(), prefix.size()) << "the cause is missing";
  EXPECT_FALSE(lan::HostRunning());
}

TEST_F(LinkTest, ARelayNameThatTakesLongToLookUpFailsAtTheConnectLimit) {
  // A look-up that answers only when the test lets it.
  struct Gate {
    // The lookup blocks until open is set, standing in for a name that takes long to resolve.
    std::mutex mu;  // guards open
    std::condition_variable changed;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  platform::setHostResolver([gate](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"127.0.0.1"};
  });
  // On every exit, resets the resolver and opens the gate, so the blocked lookup thread can
  // finish.
  struct Restore {
    std::shared_ptr<Gate> gate;
    ~Restore() {
      platform::setHostResolver({});
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->changed.notify_all();
    }
  } restore{gate};

  FakeRelay relay;
  // The whole connect, lookup included, may take 300 ms.
  lan::linkTiming().relayConnect = 300ms;
  const auto began = std::chrono::steady_clock::now();
  auto started = std::async(std::launch::async,
                            [&] { return lan::StartHost("relay.test", relay.port(), "k", "r", 1); });
  // The future from std::async waits in its destructor for the call, so a call still stuck in the
  // lookup is freed by opening the gate before the assertion can leave the test.
  const bool ended = started.wait_for(kWait) == std::future_status::ready;
  if (!ended) {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->changed.notify_all();
  }
  ASSERT_TRUE(ended) << "StartHost waited for the look-up past its connect limit";
  const auto took = std::chrono::steady_clock::now() - began;
  auto result = started.get();
  ASSERT_FALSE(result);
  // A lookup that outlives the connect limit reports a lookup timeout, as an error beginning with
  // the relay's name and port.
  EXPECT_EQ(result.error(), "连不上中转服务器 relay.test:" + std::to_string(relay.port()) +
                                ": dial tcp: lookup relay.test: i/o timeout");
  // At least the 300 ms limit, and well under the time the blocked lookup would take.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(lan::HostRunning());
}

// -------------------------------------------------------------------- ping

TEST_F(LinkTest, AnswersEachPingAtOnceWithItsIdAndNoPayload) {
  // Each ping is answered in order, with its own id and an empty payload, even for the largest id
  // and when a payload was sent.
  FakeRelay relay;
  ASSERT_TRUE(start(relay, 1));
  relay.send(lan::kPing, 5);
  relay.send(lan::kPing, 0);
  relay.send(lan::kPing, 0xFFFFFFFF, "payload is not echoed");
  relay.send(lan::kPing, 5);
  // Waits for the four answers before reading the frames.
  ASSERT_TRUE(relay.waitUntil([](const auto& frames) { return frames.size() >= 4; }));
  ASSERT_TRUE(relay.sync());
  const auto frames = relay.frames();
  const std::vector<RelayFrame> want = {
      {lan::kPing, 5, ""}, {lan::kPing, 0, ""}, {lan::kPing, 0xFFFFFFFF, ""}, {lan::kPing, 5, ""}};
  EXPECT_EQ(std::vector<RelayFrame>(frames.begin(), frames.begin() + 4), want);
}

// ----------------------------------------------------------------- streams

TEST_F(LinkTest, StreamsCarryBytesBothWaysUnchanged) {
  // The ids are 1 and 0xFFFFFFFE, and the sizes straddle kMaxDataChunk and reach kMaxPayload. Each
  // stream must echo back every byte unchanged and in order.
  FakeGame game(FakeGame::Mode::Echo);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  const std::uint32_t ids[] = {1, 0xFFFFFFFE};
  const std::size_t sizes[] = {1, 1000, lan::kMaxDataChunk, lan::kMaxDataChunk + 1, lan::kMaxPayload};
  std::map<std::uint32_t, std::string> sent;
  for (auto id : ids) relay.send(lan::kOpen, id);
  // A new seed per chunk makes every chunk's bytes different, so a misplaced chunk shows as a
  // mismatch.
  unsigned seed = 1;
  for (auto size : sizes) {
    for (auto id : ids) {
      const std::string chunk = randomBytes(size, seed++);
      relay.send(lan::kData, id, chunk);
      sent[id] += chunk;
    }
  }
  for (auto id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(relay.waitForData(id, sent[id].size())) << relay.dataFor(id).size() << " bytes back";
    EXPECT_EQ(firstDifference(relay.dataFor(id), sent[id]), "none");
  }
  // Whatever size came in, the engine cuts outgoing DATA into pieces no larger than kMaxDataChunk.
  for (const auto& frame : relay.frames()) {
    if (frame.type == lan::kData) {
      EXPECT_LE(frame.payload.size(), lan::kMaxDataChunk);
    }
  }
}

TEST_F(LinkTest, DataSentWhileTheGameIsDialledReachesItFirstAndInOrder) {
  // holdConnects says whether connection attempts to the game can be made to hang until start.
  FakeGame game(FakeGame::Mode::Keep, FakeGame::Begin::Later);
  const bool held = game.holdConnects();
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));

  std::string want;
  // One raw write holds OPEN and 40 DATA frames, so all of them arrive while the dial is still
  // under way.
  std::string burst = encodeFrame(lan::kOpen, 3);
  for (unsigned i = 0; i < 40; ++i) {
    // Sizes run 1 to 40000; for i = 1 the size is 1 + 7919 = 7920.
    const std::string chunk = randomBytes(1 + (i * 7919) % 40'000, i);
    burst += encodeFrame(lan::kData, 3, chunk);
    want += chunk;
  }
  relay.sendRaw(burst);
  if (held) {
    // The dial hangs: the chunks wait in the engine, whose serve loop goes on.
    ASSERT_TRUE(eventually([] { return lan::linkStats().pendingStreams == 1; })) << statsText();
    ASSERT_TRUE(relay.sync());
  }
  game.start();
  auto conn = game.next();
  ASSERT_TRUE(conn);
  // These race the delivery of the queued chunks.
  for (unsigned i = 40; i < 240; ++i) {
    // Sizes run 1 to 3000; for i = 40 it is 1 + (40 × 104729) % 3000 = 1161.
    const std::string chunk = randomBytes(1 + (i * 104'729) % 3000, i);
    relay.send(lan::kData, 3, chunk);
    want += chunk;
  }
  // The game must see the queued chunks first and the later ones after, with no reordering.
  const auto got = readFor(*conn, want.size());
  EXPECT_EQ(firstDifference(got.bytes, want), "none");
  // Once delivered, the queue is gone.
  EXPECT_TRUE(eventually([] { return lan::linkStats().pendingStreams == 0; }));
}

TEST_F(LinkTest, UnreachableGameGetsACloseForThatStreamOnly) {
  FakeRelay relay;
  // Streams dial a refused port.
  ASSERT_TRUE(start(relay, closedLoopbackPort()));
  // The DATA sent after OPEN must not come back in any form.
  relay.sendRaw(encodeFrame(lan::kOpen, 7) + encodeFrame(lan::kData, 7, "never delivered"));
  ASSERT_TRUE(relay.waitForFrame(lan::kClose, 7));
  ASSERT_TRUE(relay.sync());
  // The only frame for the stream is its CLOSE, and the host keeps running.
  EXPECT_EQ(relay.framesFor(7), (std::vector<RelayFrame>{{lan::kClose, 7, ""}}));
  EXPECT_TRUE(eventually([] {
    const auto stats = lan::linkStats();
    return stats.streams == 0 && stats.pendingStreams == 0;
  })) << statsText();
  EXPECT_TRUE(lan::HostRunning());
}

TEST_F(LinkTest, GameClosingSendsACloseAfterItsLastData) {
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.send(lan::kOpen, 2);
  auto conn = game.next();
  ASSERT_TRUE(conn);
  // 200000 bytes, enough to arrive as several DATA frames.
  const std::string reply = randomBytes(200'000, 9);
  ASSERT_TRUE(conn->writeAll(reply));
  // Half-closes the game side; the engine must forward all the data first, then a CLOSE.
  conn->shutdown();

  // The stream's frames are DATA pieces within kMaxDataChunk, ending in exactly one CLOSE.
  ASSERT_TRUE(relay.waitForFrame(lan::kClose, 2));
  ASSERT_TRUE(relay.sync());
  const auto frames = relay.framesFor(2);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (RelayFrame{lan::kClose, 2, ""}));
  std::string data;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, lan::kData) << "frame " << i;
    EXPECT_LE(frames[i].payload.size(), lan::kMaxDataChunk) << "frame " << i;
    data += frames[i].payload;
  }
  EXPECT_EQ(firstDifference(data, reply), "none");
  EXPECT_TRUE(eventually([] { return lan::linkStats().streams == 0; })) << statsText();
}

// A CLOSE from the relay ends the game connection. DATA that follows the CLOSE in the same write
// is dropped, so the game reads nothing more before end-of-file.
TEST_F(LinkTest, CloseFromTheRelayEndsTheGameConnection) {
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.sendRaw(encodeFrame(lan::kOpen, 4) + encodeFrame(lan::kData, 4, "before"));
  auto conn = game.next();
  ASSERT_TRUE(conn);
  EXPECT_EQ(readFor(*conn, 6).bytes, "before");
  // CLOSE and the later DATA arrive in one write, so the drop cannot depend on timing.
  relay.sendRaw(encodeFrame(lan::kClose, 4) + encodeFrame(lan::kData, 4, "after"));
  const auto rest = readFor(*conn, kToEnd);
  EXPECT_TRUE(rest.eof) << "the game connection stayed open";
  EXPECT_EQ(rest.bytes, "");
  EXPECT_TRUE(eventually([] { return lan::linkStats().streams == 0; })) << statsText();
}

// A CLOSE that arrives while the dial is under way is kept. Once the game answers, its connection
// ends at once without receiving the stream's earlier or later data.
TEST_F(LinkTest, CloseBeforeTheGameAnswersIsKeptUntilItDoes) {
  FakeGame game(FakeGame::Mode::Keep, FakeGame::Begin::Later);
  const bool held = game.holdConnects();
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  // OPEN, CLOSE and DATA in one write, all before the dial can finish.
  relay.sendRaw(encodeFrame(lan::kOpen, 3) + encodeFrame(lan::kClose, 3) + encodeFrame(lan::kData, 3, "late"));
  if (held) {
    ASSERT_TRUE(relay.sync());
  }
  game.start();
  auto conn = game.next();
  ASSERT_TRUE(conn) << "the engine never dialled the game";
  relay.send(lan::kData, 3, "later still");
  const auto got = readFor(*conn, kToEnd);
  EXPECT_TRUE(got.eof) << "the game connection stayed open after the relay closed the stream";
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(eventually([] {
    const auto stats = lan::linkStats();
    return stats.streams == 0 && stats.pendingStreams == 0;
  })) << statsText();
}

// Frames for unopened ids and frames of unknown type are dropped without creating a stream.
TEST_F(LinkTest, FramesForNoStreamOrOfUnknownTypeAreDropped) {
  FakeGame game(FakeGame::Mode::Echo);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.send(lan::kData, 42, "nobody opened 42");
  relay.send(lan::kClose, 43);
  // A type-7 frame whose payload is itself a ping frame; the payload is skipped whole, so no
  // answer with id 99 may appear.
  relay.send(7, 1, encodeFrame(lan::kPing, 99));  // read whole: the ping inside is no ping
  ASSERT_TRUE(relay.sync());
  const auto stats = lan::linkStats();
  EXPECT_EQ(stats.pendingStreams, 0u);
  EXPECT_EQ(stats.streams, 0u);
  // A zero wait just checks the frames already received.
  EXPECT_FALSE(relay.waitForFrame(lan::kPing, 99, 0ms));

  // Id 42, earlier fed only stray DATA, opens normally and echoes only its own data.
  relay.sendRaw(encodeFrame(lan::kOpen, 42) + encodeFrame(lan::kData, 42, "hi"));
  ASSERT_TRUE(relay.waitForData(42, 2));
  ASSERT_TRUE(relay.sync());
  EXPECT_EQ(relay.dataFor(42), "hi");
}

TEST_F(LinkTest, PendingDataBeyondTheLimitDropsTheStream) {
  FakeGame game(FakeGame::Mode::Keep, FakeGame::Begin::Later);
  // Needs the dial to hang for the whole test, so the only thing that can close the stream is the
  // pending limit.
  if (!game.holdConnects()) GTEST_SKIP() << "needs connection attempts that hang, which only Linux gives here";
  // A dial that gave up would also close the stream; only the limit may here.
  lan::linkTiming().localConnect = 10 * kWait;
  // The dial timeout is stretched to ten times kWait beforehand, so a dial that gave up cannot
  // close the stream.
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.send(lan::kOpen, 9);
  const std::string chunk(lan::kMaxDataChunk, 'q');
  // Sends exactly kPendingLimitPerStream bytes in chunks, the last one trimmed to land on the
  // limit.
  for (std::size_t sent = 0; sent < lan::kPendingLimitPerStream;) {
    const std::size_t size = std::min(chunk.size(), lan::kPendingLimitPerStream - sent);
    relay.send(lan::kData, 9, std::string_view(chunk).substr(0, size));
    sent += size;
  }
  ASSERT_TRUE(relay.sync());
  // A queue holding exactly the limit is still allowed: the stream stays pending and gets no
  // CLOSE.
  EXPECT_EQ(lan::linkStats().pendingStreams, 1u) << "the limit itself is still allowed";
  EXPECT_TRUE(relay.framesFor(9).empty());

  // One byte more overflows the queue, and the engine closes the stream.
  relay.send(lan::kData, 9, "x");
  ASSERT_TRUE(relay.waitForFrame(lan::kClose, 9));
  EXPECT_TRUE(eventually([] { return lan::linkStats().pendingStreams == 0; })) << statsText();
  relay.send(lan::kData, 9, chunk);
  ASSERT_TRUE(relay.sync());
  // Data for the dropped stream is not queued again, and no second CLOSE is sent.
  EXPECT_EQ(lan::linkStats().pendingStreams, 0u) << "data for the dropped stream was queued again";
  EXPECT_EQ(relay.framesFor(9), (std::vector<RelayFrame>{{lan::kClose, 9, ""}}));

  // When the dial completes after all, the game gets none of the dropped bytes.
  game.start();
  // The dial may or may not complete; if it does, the game gets end-of-file and none of the
  // dropped bytes.
  if (auto conn = game.next(5s)) {
    const auto got = readFor(*conn, kToEnd);
    EXPECT_TRUE(got.eof);
    EXPECT_EQ(got.bytes.size(), 0u);
  }
}

// After a stream is dropped and its id reopened, the old stream's thread may run later. It must
// send nothing for the id and must not touch the new stream, whether its dial fails or completes.
TEST_F(LinkTest, AReusedStreamIdIsNeverClosedOrFedByTheOldStream) {
  enum class OldDial { Fails, Completes };
  for (const OldDial oldDial : {OldDial::Fails, OldDial::Completes}) {
    SCOPED_TRACE(oldDial == OldDial::Fails ? "old stream's dial fails" : "old stream's dial completes");
    FakeGame game(FakeGame::Mode::Echo);
    FakeRelay relay;
    // Starts 1 and 2 are the link's writer and serve loop; 3 is the first
    // stream 9, 4 the second. Both stream threads wait until the test lets
    // them dial.
    ThreadStarts starts({}, {3, 4});
    // Fails uses a refused port for both streams; Completes uses the echo game.
    ASSERT_TRUE(start(relay, oldDial == OldDial::Fails ? closedLoopbackPort() : game.port()));

    relay.send(lan::kOpen, 9);
    // Overflowing the pending queue gets the old stream closed while its thread is still held.
    overflowQueue(relay, 9);
    ASSERT_TRUE(relay.waitForFrame(lan::kClose, 9)) << "the overflowing stream was not closed";
    // The relay takes the id back and opens a new stream with it.
    relay.sendRaw(encodeFrame(lan::kOpen, 9) + encodeFrame(lan::kData, 9, "new"));
    // The new stream's thread has been requested, so both streams exist before either dials.
    ASSERT_TRUE(starts.waitStarted(4));
    ASSERT_TRUE(relay.sync());

    // The old stream's thread runs now and must add nothing for id 9 after its CLOSE.
    starts.release(3);
    ASSERT_TRUE(starts.waitFinished(3));
    ASSERT_TRUE(relay.sync());
    EXPECT_EQ(relay.framesFor(9), (std::vector<RelayFrame>{{lan::kClose, 9, ""}}))
        << "the old stream sent more after its CLOSE";

    starts.release(4);
    // Fails: the new stream's own dial is refused, giving its own single CLOSE.
    if (oldDial == OldDial::Fails) {
      // The new stream cannot reach the game either: its own one CLOSE.
      ASSERT_TRUE(starts.waitFinished(4));
      ASSERT_TRUE(relay.sync());
      EXPECT_EQ(relay.framesFor(9), (std::vector<RelayFrame>{{lan::kClose, 9, ""}, {lan::kClose, 9, ""}}));
    } else {
      // Completes: the new stream's data is echoed back, and the relay's CLOSE ends it.
      ASSERT_TRUE(relay.waitForData(9, 3)) << "the new stream's data never reached the game";
      relay.send(lan::kClose, 9);
      ASSERT_TRUE(starts.waitFinished(4));
      ASSERT_TRUE(relay.sync());
      // Only the first CLOSE belongs to the old stream; the data and the last CLOSE are the new
      // stream's.
      EXPECT_EQ(relay.framesFor(9), (std::vector<RelayFrame>{
                                        {lan::kClose, 9, ""}, {lan::kData, 9, "new"}, {lan::kClose, 9, ""}}));
    }
    // The link survives both streams and leaves no stream or queue behind.
    EXPECT_TRUE(lan::HostRunning());
    EXPECT_TRUE(eventually([] {
      const auto stats = lan::linkStats();
      return stats.streams == 0 && stats.pendingStreams == 0;
    })) << statsText();
    stopAndWait();
  }
}

TEST_F(LinkTest, EveryStreamGetsExactlyOneCloseWhateverEndsIt) {
  // Each row applies its events while stream 4's thread is held in its dial.
  struct Row {
    const char* name;
    bool gameUp;       // whether the held dial reaches the game
    bool overflow;     // the queue overflows during the dial
    bool relayCloses;  // the relay closes the stream during the dial
    // Set only in the last row: after its CLOSE the relay sends more than the queue takes.
    bool overflowAfterClose = false;
  };
  // In every row the stream must end with exactly one CLOSE and no DATA, even when both an
  // overflow and the relay's CLOSE end it.
  const Row rows[] = {
      {"relay closes during the dial, which completes", true, false, true},
      {"relay closes during the dial, which fails", false, false, true},
      {"queue overflows during the dial, which completes", true, true, false},
      {"queue overflows during the dial, which fails", false, true, false},
      {"queue overflows, then the relay closes", false, true, true},
      {"relay closes, then more data than the queue takes", true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeGame game(FakeGame::Mode::Echo);
    FakeRelay relay;
    // Start 3 is the stream's thread, held so that everything happens during the dial.
    ThreadStarts starts({}, {3});
    ASSERT_TRUE(start(relay, row.gameUp ? game.port() : closedLoopbackPort()));
    relay.sendRaw(encodeFrame(lan::kOpen, 4) + encodeFrame(lan::kData, 4, "queued"));
    if (row.overflow) overflowQueue(relay, 4);
    if (row.relayCloses) relay.send(lan::kClose, 4);
    if (row.overflowAfterClose) overflowQueue(relay, 4);
    // Every frame has been processed before the dial is let go.
    ASSERT_TRUE(relay.sync());
    // The dial completes or fails only now, after the stream has already been closed or
    // overflowed.
    starts.release(3);
    ASSERT_TRUE(starts.waitFinished(3));
    ASSERT_TRUE(relay.sync());
    const auto frames = relay.framesFor(4);
    EXPECT_EQ(countFrames(frames, lan::kClose), 1u);
    // The DATA queued before the close must not be echoed, even when the game answers.
    EXPECT_EQ(countFrames(frames, lan::kData), 0u) << "data of a closed stream went out";
    EXPECT_TRUE(eventually([] { return lan::linkStats().pendingStreams == 0; })) << statsText();
    stopAndWait();
  }
}

// ------------------------------------------------------ threads that fail

TEST_F(LinkTest, ALinkWhoseThreadCannotStartIsNotLeftRunning) {
  {
    // Start 1 is the link's writer; failing it must make StartHost fail.
    FakeRelay relay;
    ThreadStarts starts({1});
    auto started = lan::StartHost("127.0.0.1", relay.port(), "k", "r", 1);
    ASSERT_FALSE(started) << "StartHost succeeded without a serve loop";
    // The error begins with a fixed prefix followed by the cause.
    EXPECT_TRUE(started.error().starts_with("无法启动链路: ")) << started.error();
    EXPECT_FALSE(lan::HostRunning());
    // The connection to the relay is closed, and no engine thread is left.
    EXPECT_TRUE(relay.waitForLinkEnd()) << "the link connection was left open";
    EXPECT_EQ(lan::linkStats().threads, 0u) << statsText();
  }
  // What the room heartbeat does next: start it again, which works.
  FakeRelay relay;
  // The failed start leaves nothing behind that stops a new one from working.
  ASSERT_TRUE(start(relay, 1));
  EXPECT_TRUE(lan::HostRunning());
  EXPECT_TRUE(relay.sync());
}

TEST_F(LinkTest, AStreamWhoseThreadCannotStartIsClosedAndTheLinkServesOn) {
  FakeGame game(FakeGame::Mode::Echo);
  FakeRelay relay;
  // Only the first stream's thread fails to start; the link's two start normally.
  ThreadStarts starts({3});  // the first stream's
  ASSERT_TRUE(start(relay, game.port()));
  relay.sendRaw(encodeFrame(lan::kOpen, 5) + encodeFrame(lan::kData, 5, "lost"));
  // The stream without a thread gets a CLOSE, its DATA is dropped, and nothing stays pending.
  ASSERT_TRUE(relay.waitForFrame(lan::kClose, 5)) << "no CLOSE for the stream without a thread";
  ASSERT_TRUE(relay.sync()) << "the serve loop is gone: " << statsText();
  EXPECT_TRUE(lan::HostRunning());
  EXPECT_EQ(relay.framesFor(5), (std::vector<RelayFrame>{{lan::kClose, 5, ""}}));
  EXPECT_EQ(lan::linkStats().pendingStreams, 0u) << statsText();

  // The next stream's thread starts normally, and the link still serves it.
  relay.sendRaw(encodeFrame(lan::kOpen, 6) + encodeFrame(lan::kData, 6, "hello"));
  ASSERT_TRUE(relay.waitForData(6, 5));
  EXPECT_EQ(relay.dataFor(6), "hello");
}

// ------------------------------------------------------ replacing the link

TEST_F(LinkTest, RelayEndingTheLinkStopsServing) {
  FakeRelay relay;
  ASSERT_TRUE(start(relay, 1));
  ASSERT_TRUE(lan::HostRunning());
  // When the relay ends the link, the host stops counting as running and its threads go away.
  relay.closeLink();
  EXPECT_TRUE(eventually([] { return !lan::HostRunning(); }));
  EXPECT_TRUE(eventually([] { return lan::linkStats().threads == 0; })) << statsText();
}

// StopHost ends the relay link and every game connection of its streams.
TEST_F(LinkTest, StopHostEndsTheLinkAndEveryStream) {
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.send(lan::kOpen, 1);
  relay.send(lan::kOpen, 2);
  auto first = game.next();
  auto second = game.next();
  ASSERT_TRUE(first && second);
  // StopHost returns only once the host no longer counts as running.
  lan::StopHost();
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_TRUE(relay.waitForLinkEnd());
  EXPECT_TRUE(readFor(*first, kToEnd).eof);
  EXPECT_TRUE(readFor(*second, kToEnd).eof);
  EXPECT_TRUE(lan::waitForIdle(kWait)) << statsText();
  // A second StopHost with nothing running is expected to return without harm.
  lan::StopHost();
}

// Starting a new link ends the old link and its streams before the new handshake completes, and
// also when the new relay cannot be reached.
TEST_F(LinkTest, StartHostClosesTheOldLinkAndItsStreamsBeforeConnecting) {
  for (const bool newRelayUp : {true, false}) {
    SCOPED_TRACE(newRelayUp ? "new relay answers" : "new relay unreachable");
    FakeGame game(FakeGame::Mode::Keep);
    FakeRelay oldRelay;
    ASSERT_TRUE(start(oldRelay, game.port()));
    oldRelay.send(lan::kOpen, 1);
    auto gameConn = game.next();
    ASSERT_TRUE(gameConn);

    if (newRelayUp) {
      // The new relay stays silent until the test has looked at the old
      // link, so the handshake is still under way meanwhile.
      lan::linkTiming().handshake = 60s;
      // An empty reply: the new relay sends nothing until the test lets it.
      FakeRelay newRelay("");
      auto started = std::async(std::launch::async, [&] {
        return lan::StartHost("127.0.0.1", newRelay.port(), "k2", "r2", game.port());
      });
      // The handshake line has arrived, so StartHost is waiting for the new relay's answer with
      // the 60 s handshake limit set before.
      EXPECT_TRUE(newRelay.waitForLine());
      // The old link and its stream must already be closed while the new handshake is still open.
      EXPECT_TRUE(oldRelay.waitForLinkEnd()) << "the old link is still open during the new handshake";
      EXPECT_TRUE(readFor(*gameConn, kToEnd).eof) << "the old stream is still open during the new handshake";
      // The ping accepts the new link and lets StartHost return.
      newRelay.send(lan::kPing, 0);
      auto result = started.get();
      EXPECT_TRUE(result) << result.error();
      EXPECT_TRUE(lan::HostRunning());
    } else {
      // An unreachable new relay still ends the old link, and leaves no link running.
      auto result = lan::StartHost("127.0.0.1", closedLoopbackPort(), "k2", "r2", game.port());
      EXPECT_FALSE(result);
      EXPECT_FALSE(lan::HostRunning());
      EXPECT_TRUE(oldRelay.waitForLinkEnd());
      EXPECT_TRUE(readFor(*gameConn, kToEnd).eof);
    }
    stopAndWait();
    // The next iteration must start with the default handshake limit.
    lan::linkTiming() = savedTiming_;
  }
}

// Threads of a replaced link that finish late, with a dial that completes or fails, must not reach
// the new link even though both use stream id 1.
TEST_F(LinkTest, ThreadsOfAReplacedLinkLeaveTheNewLinkAlone) {
  enum class OldDial { Completes, Fails };
  for (const OldDial oldDial : {OldDial::Completes, OldDial::Fails}) {
    SCOPED_TRACE(oldDial == OldDial::Completes ? "old stream's dial completes late" : "old stream's dial fails late");
    auto oldGame = std::make_unique<FakeGame>(FakeGame::Mode::Keep, FakeGame::Begin::Later);
    // Where dials can be held, the old stream's thread outlives its link for
    // certain; elsewhere its game answers and the race is left to chance.
    const bool held = oldGame->holdConnects();
    // The new link's game echoes, so its data can be checked as it comes back.
    FakeGame newGame(FakeGame::Mode::Echo);
    FakeRelay oldRelay;
    ASSERT_TRUE(start(oldRelay, oldGame->port()));
    oldRelay.send(lan::kOpen, 1);
    std::shared_ptr<platform::TcpConn> oldConn;
    // Held: the old stream's dial hangs. Otherwise the old game accepts at once, and its
    // connection is kept.
    if (held) {
      ASSERT_TRUE(oldRelay.sync());
    } else {
      oldGame->start();
      oldConn = oldGame->next();
      ASSERT_TRUE(oldConn);
    }
    // Data for the old stream, which must never reach the new link.
    oldRelay.send(lan::kData, 1, "for the old link");

    FakeRelay newRelay;
    ASSERT_TRUE(start(newRelay, newGame.port()));
    // The new link opens the same stream id 1 while the old link still has it.
    newRelay.sendRaw(encodeFrame(lan::kOpen, 1) + encodeFrame(lan::kData, 1, "one"));
    ASSERT_TRUE(newRelay.waitForData(1, 3));
    // Starting the new link has ended the old one.
    EXPECT_TRUE(oldRelay.waitForLinkEnd());

    if (held && oldDial == OldDial::Completes) {
      oldGame->start();
      oldConn = oldGame->next();
      // The old game's late write has nowhere legitimate to go; the result is ignored.
      if (oldConn) (void)oldConn->writeAll("from the old game");
    } else if (held) {
      // Destroying the old game leaves the held dial with nothing to connect to.
      oldGame.reset();  // the held attempt is refused at its next retry
    }
    // Only the new link's writer, its serve loop and stream 1's reader and
    // writer remain.
    EXPECT_TRUE(eventually([] { return lan::linkStats().threads <= 4; })) << statsText();

    // The new link is still running after the old threads finished.
    EXPECT_TRUE(lan::HostRunning());
    newRelay.send(lan::kData, 1, "two");
    EXPECT_TRUE(newRelay.waitForData(1, 6));
    ASSERT_TRUE(newRelay.sync());
    // The new stream got only its own data, and no frame but DATA went out for it.
    EXPECT_EQ(newRelay.dataFor(1), "onetwo");
    for (const auto& frame : newRelay.framesFor(1)) EXPECT_EQ(frame.type, lan::kData) << frame;
    stopAndWait();
  }
}

// ------------------------------------------------- relays that misbehave

// Runs call on a thread of its own and says whether it returned within
// limit. A call still blocked then is freed by unblock() and waited for, so
// a failing check reports instead of hanging the test.
testing::AssertionResult returnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call,
                                       const std::function<void()>& unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  // The thread captures by reference; because join always runs before return, the captured objects
  // stay alive. unblock must free call, or the join hangs.
  std::thread thread([&] {
    call();
    done.set_value();
  });
  // Waits for the call up to the limit; the result decides success after the thread is joined.
  const bool quick = finished.wait_for(limit) == std::future_status::ready;
  if (!quick) unblock();
  thread.join();
  if (quick) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "still blocked after " << limit.count() << " ms";
}

// A game connection that sends until nothing more goes through, as a game
// does when the relay stops taking the link's data: the relay's buffers, the
// link's, then the host's queue fill up. Waits for the host's queue to fill.
class StalledLink {
 public:
  // Opens stream 1, then stops the relay reading, so the host's data has nowhere to go.
  StalledLink(FakeRelay& relay, FakeGame& game) : relay_(relay) {
    relay.send(lan::kOpen, 1);
    conn_ = game.next();
    if (!conn_) return;
    // The relay stops reading before the sender starts, so the sender fills every buffer between
    // the game and the relay.
    relay.stopReading();
    sender_ = std::thread([conn = conn_] {
      const std::string chunk(64 * 1024, 'x');
      // Writes until a write fails, which happens once the connection is shut down in the
      // destructor.
      while (conn->writeAll(chunk)) {
      }
    });
  }
  // Resumes reading and shuts the connection, so the sender's write fails and the thread can be
  // joined.
  ~StalledLink() {
    relay_.resumeReading();
    if (conn_) conn_->shutdown();
    if (sender_.joinable()) sender_.join();
  }
  StalledLink(const StalledLink&) = delete;
  StalledLink& operator=(const StalledLink&) = delete;

  testing::AssertionResult waitUntilFull() {
    if (!conn_) return testing::AssertionFailure() << "the stream never reached the game";
    bool full = false;
    // Each probe of linkStats runs inside returnsWithin, so a probe that blocks on the stalled
    // link resumes the relay and fails, instead of hanging the test.
    const bool filled = eventually([&] {
      EXPECT_TRUE(returnsWithin(1s, [&] { full = lan::linkStats().queuedBytes >= lan::linkLimits().sendQueue; },
                                unblock()));
      return full;
    });
    if (filled) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the host's queue never filled: " << statsText();
  }

  // The unblocking action shared with returnsWithin: the relay reads again and the stall ends.
  std::function<void()> unblock() {
    return [this] { relay_.resumeReading(); };
  }

 private:
  FakeRelay& relay_;
  std::shared_ptr<platform::TcpConn> conn_;
  std::thread sender_;
};

// A relay that stops reading must not block the host's calls, and must lose the link soon after
// the write limit.
TEST_F(LinkTest, ARelayThatStopsReadingNeverHoldsUpTheHostAndLosesTheLink) {
  // A write that gets nothing through for 1 s loses the link.
  lan::linkTiming().linkWrite = 1s;
  // A small send queue fills quickly, so the stall is reached soon.
  lan::linkLimits().sendQueue = 64 * 1024;
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  StalledLink stall(relay, game);
  // The host's queue now holds at least the sendQueue limit.
  ASSERT_TRUE(stall.waitUntilFull());
  const auto stalled = std::chrono::steady_clock::now();

  // What the room heartbeat calls stays prompt.
  EXPECT_TRUE(returnsWithin(200ms, [] { (void)lan::HostRunning(); }, stall.unblock())) << "HostRunning";
  // The link's counters can be read while the write is stuck.
  EXPECT_TRUE(returnsWithin(200ms, [] { (void)lan::linkStats(); }, stall.unblock())) << "the link's tables";
  // A write that gets nothing through for its limit loses the link.
  EXPECT_TRUE(eventually([] { return !lan::HostRunning(); })) << "the stalled link still counts as running";
  // The link is lost within 3 s of the stall, a 1 s write limit plus slack.
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 3s) << "lost only long after the write limit";
  // The link was closed, and the stream ended with it.
  relay.resumeReading();
  // Once the relay reads again, it sees the lost link closed, and the engine's threads are gone.
  EXPECT_TRUE(relay.waitForLinkEnd()) << "the lost link was left open";
  EXPECT_TRUE(eventually([] { return lan::linkStats().threads == 0; })) << statsText();

  // The next heartbeat starts a new link, which serves.
  FakeRelay next;
  // The game is reused: a new link to a new relay serves as usual.
  ASSERT_TRUE(start(next, game.port()));
  EXPECT_TRUE(next.sync());
}

TEST_F(LinkTest, AStalledLinkNeverHoldsUpStopHost) {
  // Only the queue is made small; the write limit keeps its usual value.
  lan::linkLimits().sendQueue = 64 * 1024;  // the write itself has the product's limit
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  StalledLink stall(relay, game);
  ASSERT_TRUE(stall.waitUntilFull());
  // StopHost must return within 500 ms while the link is stalled.
  EXPECT_TRUE(returnsWithin(500ms, [] { lan::StopHost(); }, stall.unblock())) << "StopHost";
  EXPECT_FALSE(lan::HostRunning());
  EXPECT_TRUE(lan::waitForIdle(kWait)) << statsText();
}

// A relay that keeps pinging but never reads the answers must not make the host queue answers
// without bound; the link is lost instead.
TEST_F(LinkTest, PingsFromARelayThatDoesNotReadTheAnswersKeepTheQueueBounded) {
  // The send queue limit used below for the bound.
  constexpr std::size_t kQueue = 64 * 1024;
  lan::linkTiming().linkWrite = 1s;
  lan::linkLimits().sendQueue = kQueue;
  FakeRelay relay;
  ASSERT_TRUE(start(relay, 1));
  // The host's answers now pile up unread.
  relay.stopReading();
  std::atomic<bool> sending{true};
  std::thread pinger([&] {
    std::string pings;
    // Each write carries 10000 pings, so the answers outgrow the queue fast.
    for (int i = 0; i < 10'000; ++i) pings += encodeFrame(lan::kPing, 1);
    // sendRaw throws once the host has closed the link.
    try {
      while (sending.load()) relay.sendRaw(pings);
    } catch (const std::runtime_error&) {
      // The host closed the link.
    }
  });
  // Sampled on every poll, so the check below covers the worst moment seen.
  std::size_t peak = 0;
  EXPECT_TRUE(eventually([&] {
    peak = std::max(peak, lan::linkStats().queuedBytes);
    return !lan::HostRunning();
  })) << "the link that takes nothing was not lost";
  // The host reads nothing more from the lost link: the relay's pings stay
  // stuck until it ends the link on its side.
  sending.store(false);
  relay.closeLink();
  pinger.join();
  // Answers may reach twice the queue limit plus one frame header, and no more.
  EXPECT_LE(peak, 2 * kQueue + lan::kHeaderSize) << "answers piled up";
}

TEST_F(LinkTest, ARelayThatFallsSilentEndsTheLink) {
  // The relay must send something every 300 ms, or the link ends.
  lan::linkTiming().relaySilence = 300ms;
  // The first 9 bytes of a DATA frame with a kMaxPayload payload.
  const std::string largeHeader = encodeFrame(lan::kData, 1, std::string(lan::kMaxPayload, 'l')).substr(0, 9);
  struct Row {
    const char* name;
    std::string bytes;  // what the relay sends before it falls silent
  };
  // The link ends after 300 ms of silence, whether nothing arrived or a frame was cut off in its
  // header or payload. A cut-off payload larger than the read buffer still counts.
  const Row rows[] = {
      {"nothing at all", ""},
      {"half a header", encodeFrame(lan::kPing, 1).substr(0, 4)},
      {"a header without its payload", encodeFrame(lan::kData, 1, std::string(100, 'p')).substr(0, 9)},
      {"part of a payload larger than the read buffer", largeHeader + std::string(300 * 1024, 'l')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRelay relay;
    ASSERT_TRUE(start(relay, 1));
    // Sends the row's bytes, then nothing; the first row sends nothing at all.
    if (!row.bytes.empty()) relay.sendRaw(row.bytes);
    // Only the silence ends the link.
    EXPECT_TRUE(eventually([] { return !lan::HostRunning(); })) << "the silent link still counts as running";
    stopAndWait();
  }
}

TEST_F(LinkTest, ARelayThatPingsWithinTheSilenceLimitKeepsTheLink) {
  lan::linkTiming().relaySilence = 300ms;
  FakeRelay relay;
  ASSERT_TRUE(start(relay, 1));
  // For 1 s, pings every 100 ms keep the link up: no gap reaches the 300 ms limit.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    // Each sync also shows that the ping just sent was answered.
    ASSERT_TRUE(relay.sync()) << "a ping went unanswered";
    // The relay's pace: a third of the limit between pings.
    std::this_thread::sleep_for(100ms);
  }
  // The link survived several silence limits.
  EXPECT_TRUE(lan::HostRunning());
}

// The handshake limit also covers writing the handshake line: a relay that takes the connection
// but never reads it must make StartHost fail in time.
TEST_F(LinkTest, TheHandshakeLineHasTheHandshakeLimitToo) {
  // The limit that also applies to writing the line.
  lan::linkTiming().handshake = 300ms;
  // A relay whose connections the system accepts but nobody reads, and a
  // line far larger than the socket buffers.
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  // A listener that never accepts, so nobody reads the line.
  ASSERT_TRUE(listener);
  const std::uint16_t port = (*listener)->port();
  // 16 MiB, far larger than the socket buffers, so the write stalls.
  const std::string hugeKey(16 * 1024 * 1024, 'k');
  // Encoding a line this size is slow under the thread sanitizer (seconds);
  // that time is the engine's before the write starts, so it is allowed on
  // top of the wait.
  const auto encodeStart = std::chrono::steady_clock::now();
  // Measures how long the engine takes to build the line, which is spent before the write.
  const std::size_t lineSize = lan::handshakeLine(hugeKey, "room").size();
  const auto encodeTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - encodeStart);
  // The line carries the key, so it is longer than the key.
  ASSERT_GT(lineSize, hugeKey.size());
  std::expected<void, std::string> started;
  // The allowance is kWait plus twice the encoding time; if StartHost is still blocked, closing
  // the listener frees it.
  EXPECT_TRUE(returnsWithin(
      kWait + 2 * encodeTime, [&] { started = lan::StartHost("127.0.0.1", port, hugeKey, "room", 1); },
      [&] { listener->reset(); }));
  ASSERT_FALSE(started);
  // The error begins with a fixed prefix followed by the cause.
  EXPECT_TRUE(started.error().starts_with("发送房间信息失败: ")) << started.error();
  EXPECT_FALSE(lan::HostRunning());
}

// ---------------------------------------------------------------- windows

// A relay that announces this window before it accepts the link.
std::string announcing(std::uint32_t window) {
  // Sends the WINDOW frame before the ping, so it falls within the handshake.
  return encodeFrame(lan::kWindow, 0, lan::windowPayload(window)) + encodeFrame(lan::kPing, 0);
}

// Sums every WINDOW grant for one stream; a payload that does not parse counts as 0.
std::uint64_t grantedOn(const FakeRelay& relay, std::uint32_t sid) {
  std::uint64_t total = 0;
  for (const auto& frame : relay.framesFor(sid)) {
    // windowCount returns no value for a payload it cannot parse.
    if (frame.type == lan::kWindow) total += lan::windowCount(frame.payload).value_or(0);
  }
  return total;
}

// A link whose relay announced this window, with stream 1 open to a game
// connection the test holds.
struct WindowedStream {
  // The relay's reply is the announcement followed by the accepting ping.
  explicit WindowedStream(std::uint32_t window) : relay(announcing(window)) {}

  // Starts the link, opens stream 1 and keeps the game's connection for the test.
  testing::AssertionResult open() {
    auto started = lan::StartHost("127.0.0.1", relay.port(), "link-key", "room-1", game.port());
    if (!started) return testing::AssertionFailure() << "StartHost: " << started.error();
    // The stream id is 1; the tests send WINDOW grants for it.
    relay.send(lan::kOpen, 1);
    conn = game.next();
    if (!conn) return testing::AssertionFailure() << "stream 1 never reached the game";
    return testing::AssertionSuccess();
  }

  FakeGame game{FakeGame::Mode::Keep};
  FakeRelay relay;
  std::shared_ptr<platform::TcpConn> conn;
};

// The host answers a WINDOW announcement only when it was made during the handshake and is at
// least kMinWindow. The answer, on stream 0, is the link's first frame and repeats the first
// announced count. A second announcement in the handshake or one after it changes nothing.
TEST_F(LinkTest, TheAnnouncementIsAnsweredFirstAndOnlyWhenMade) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::uint32_t> answer;
  };
  // One below kMinWindow gets no answer; with two announcements, the first one's count is
  // answered.
  const Case cases[] = {
      {"no announcement: the link is as before", encodeFrame(lan::kPing, 0), std::nullopt},
      {"an announcement", announcing(64 * 1024), 64 * 1024},
      {"one too small to use", announcing(lan::kMinWindow - 1), std::nullopt},
      {"announced twice", announcing(64 * 1024) + encodeFrame(lan::kWindow, 0, lan::windowPayload(8192)), 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.reply);
    ASSERT_TRUE(start(relay, 1));
    // Arrives after the link is accepted, so it must get no answer in any row.
    relay.send(lan::kWindow, 0, lan::windowPayload(32 * 1024));  // a late one changes nothing
    ASSERT_TRUE(relay.sync());
    const auto frames = relay.frames();
    std::vector<RelayFrame> windows;
    for (const auto& frame : frames) {
      if (frame.type == lan::kWindow) windows.push_back(frame);
    }
    // A relay that never announced, or announced too small a window, sees no WINDOW frame at all.
    if (!c.answer) {
      EXPECT_TRUE(windows.empty()) << "a relay without windows must see exactly the old frames";
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    // The answer comes before any ping answer.
    EXPECT_EQ(frames.front(), windows.front()) << "the answer is the link's first frame";
    EXPECT_EQ(windows.front().streamId, 0u);
    EXPECT_EQ(lan::windowCount(windows.front().payload), c.answer);
    stopAndWait();
  }
}

// Once the 64 KiB window is used up, the stream stops until a grant. A grant of 10000 lets exactly
// 10000 more bytes through, and a large grant lets the rest of the 1 MiB flow.
TEST_F(LinkTest, AStreamSendsNoMoreThanItsWindowUntilGranted) {
  constexpr std::uint32_t kWindowSize = 64 * 1024;
  WindowedStream link(kWindowSize);
  ASSERT_TRUE(link.open());
  // Binds references to the WindowedStream's members.
  auto& [game, relay, conn] = link;
  // The game offers far more than the window, and keeps offering.
  const std::string bulk(1024 * 1024, 'g');
  // Writes 1 MiB from the game side; with the window used up it blocks until grants arrive.
  std::thread sender([conn, &bulk] { (void)conn->writeAll(bulk); });
  ASSERT_TRUE(relay.waitForData(1, kWindowSize));
  ASSERT_TRUE(relay.sync());
  // Exactly the window and not one byte more, even though the game has more to send.
  EXPECT_EQ(relay.dataFor(1).size(), kWindowSize) << "an exhausted window stops the stream";

  relay.send(lan::kWindow, 1, lan::windowPayload(10'000));
  // The total now reaches the window plus the grant.
  ASSERT_TRUE(relay.waitForData(1, kWindowSize + 10'000)) << "a grant resumes it";
  ASSERT_TRUE(relay.sync());
  EXPECT_EQ(relay.dataFor(1).size(), kWindowSize + 10'000u);

  // A grant this large covers the rest of the game's data.
  relay.send(lan::kWindow, 1, lan::windowPayload(1024 * 1024));
  EXPECT_TRUE(relay.waitForData(1, bulk.size()));
  EXPECT_EQ(relay.dataFor(1), bulk);
  // Shutting the connection lets the sender finish.
  conn->shutdown();
  sender.join();
}

// Data that the game takes is granted back to the relay. The grants add up to exactly the window,
// and none is smaller than half the window.
TEST_F(LinkTest, DataHandedToTheGameIsGrantedBackInBatches) {
  constexpr std::uint32_t kWindowSize = 64 * 1024;
  WindowedStream link(kWindowSize);
  ASSERT_TRUE(link.open());
  auto& [game, relay, conn] = link;
  // The whole window in flight at once; grants follow as it is handed to
  // the game's socket.
  relay.send(lan::kData, 1, std::string(kWindowSize, 'r'));

  // Reading the whole window hands it to the game's socket, which triggers the grants.
  std::string got(kWindowSize, '\0');
  std::size_t have = 0;
  // Keeps reading until the whole window has arrived; readSome may return only part of it.
  while (have < got.size()) {
    auto n = conn->readSome({got.data() + have, got.size() - have});
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  // Waits until the grants for stream 1 sum to exactly the window, no more and no less.
  ASSERT_TRUE(relay.waitUntil([&](const std::vector<RelayFrame>& frames) {
    std::uint64_t total = 0;
    for (const auto& f : frames) {
      if (f.type == lan::kWindow && f.streamId == 1) total += lan::windowCount(f.payload).value_or(0);
    }
    return total == kWindowSize;
  })) << "granted " << grantedOn(relay, 1);
  for (const auto& frame : relay.framesFor(1)) {
    if (frame.type == lan::kWindow) {
      // Half the window is the smallest grant allowed.
      EXPECT_GE(lan::windowCount(frame.payload).value_or(0), kWindowSize / 2);
    }
  }

  // One byte over what was granted ends just that stream.
  relay.send(lan::kData, 1, std::string(kWindowSize + 1, 'o'));
  // The relay now has exactly one window of credit; a DATA frame one byte larger ends the stream
  // with a CLOSE.
  EXPECT_TRUE(relay.waitForFrame(lan::kClose, 1));
  EXPECT_TRUE(relay.sync()) << "the link itself stays";
  EXPECT_TRUE(lan::HostRunning());
}

// Of the three rows, only the grant for an unknown stream is ignored. A grant that would push the
// count past 2^31 and a payload that is not 4 bytes long both end the link.
TEST_F(LinkTest, WindowFramesThatBreakTheRule) {
  struct Case {
    const char* name;
    std::string frame;
    bool linkEnds;
  };
  const Case cases[] = {
      {"a grant for an unknown stream", encodeFrame(lan::kWindow, 99, lan::windowPayload(1000)), false},
      {"a grant past 2^31", encodeFrame(lan::kWindow, 1, lan::windowPayload(0x7FFFFFFF)), true},
      {"a payload that is not 4 bytes", encodeFrame(lan::kWindow, 1, "abc"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The game connection stays open, so stream 1 still lives when the faulty frame arrives.
    WindowedStream link(64 * 1024);  // its game connection stays open: the stream lives on
    ASSERT_TRUE(link.open());
    FakeRelay& relay = link.relay;
    relay.sendRaw(c.frame);
    // Rows that end the link: the relay sees its end, and the host stops counting as running.
    if (c.linkEnds) {
      EXPECT_TRUE(relay.waitForLinkEnd());
      EXPECT_TRUE(eventually([] { return !lan::HostRunning(); }));
    } else {
      EXPECT_TRUE(relay.sync());
      EXPECT_TRUE(lan::HostRunning());
    }
    stopAndWait();
  }
}

// One stream whose game stops reading must block only that stream: a second stream and the link's
// pings keep going.
TEST_F(LinkTest, AGameThatStopsReadingHoldsUpOnlyItsOwnStream) {
  // A 32 MiB window, so flow control never stops the stuck stream; only the game stops it.
  constexpr std::uint32_t kWindowSize = 32 * 1024 * 1024;
  FakeGame stalled(FakeGame::Mode::Keep);
  FakeRelay relay(announcing(kWindowSize));
  ASSERT_TRUE(start(relay, stalled.port()));
  relay.send(lan::kOpen, 1);
  auto stuck = stalled.next();
  ASSERT_TRUE(stuck);
  // Far more than the game's socket buffers take: its writer blocks, and the
  // rest waits in its queue.
  for (int i = 0; i < 24; ++i) relay.send(lan::kData, 1, std::string(lan::kMaxPayload, 's'));
  // Stream 2 goes to the same game listener; the test takes its connection as the active one.
  relay.send(lan::kOpen, 2);
  auto active = stalled.next();
  ASSERT_TRUE(active);
  // Twenty round trips, each through the relay to the game and back.
  for (int round = 0; round < 20; ++round) {
    const std::string message = "round " + std::to_string(round);
    relay.send(lan::kData, 2, message);
    const auto got = readFor(*active, message.size());
    ASSERT_EQ(got.bytes, message) << "the active stream stopped";
    ASSERT_TRUE(active->writeAll("echo " + message));
  }
  // Twenty echoes "echo round N": the first ten are 12 bytes each, rounds 10 to 19 are 13 bytes
  // each, so 20 × 12 + 10 = 250 bytes.
  EXPECT_TRUE(relay.waitForData(2, 20 * std::string("echo round 0").size() + 10));
  // Pings are still answered while the stuck stream's writer waits.
  EXPECT_TRUE(relay.sync()) << "pings are answered while a game does not read";
  stuck->shutdown();
}

// Without windows, a game that falls behind slows the relay down the old way
// (the link is not read meanwhile) and loses nothing.
TEST_F(LinkTest, WithoutWindowsAGameFarBehindGetsEverythingAndKeepsItsStream) {
  // A 256 KiB bound on data waiting for one stream.
  lan::linkLimits().streamQueue = 256 * 1024;
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.send(lan::kOpen, 1);
  auto conn = game.next();
  ASSERT_TRUE(conn);
  // Connected: from now on the bound holds the link back rather than closing.
  ASSERT_TRUE(eventually([] { return lan::linkStats().streams == 1; })) << statsText();
  // More than the socket buffers on the way to the game and the queue hold.
  const std::string bulk = randomBytes(32 * 1024 * 1024, 7);
  // Sends 32 MiB in kMaxPayload frames from a thread, because the send blocks while the host holds
  // the link back.
  std::thread sender([&] {
    for (std::size_t at = 0; at < bulk.size(); at += lan::kMaxPayload) {
      relay.send(lan::kData, 1, std::string_view(bulk).substr(at, lan::kMaxPayload));
    }
  });
  // The game reads nothing until the queue for it is full, and the link's
  // reader then waits: the queue stays within its bound (plus the frame
  // that found it full).
  EXPECT_TRUE(eventually([] { return lan::linkStats().heldBytes >= 128 * 1024; })) << statsText();
  // The bound is the stream queue plus one payload, the frame that found the queue full.
  const std::size_t bound = lan::linkLimits().streamQueue + lan::kMaxPayload;
  // Watches for 300 ms that held bytes never go past the bound.
  EXPECT_FALSE(eventually([&] { return lan::linkStats().heldBytes > bound; }, 300ms)) << statsText();
  std::string got;
  std::vector<char> buffer(256 * 1024);
  while (got.size() < bulk.size()) {
    auto n = conn->readSome(buffer);
    // Stops on an error or end-of-file; the byte comparison below then reports the shortfall.
    if (!n || *n == 0) break;
    got.append(buffer.data(), *n);
  }
  sender.join();
  // Every byte arrives in order, and the stream is never closed.
  EXPECT_TRUE(got == bulk) << got.size() << " of " << bulk.size() << " bytes arrived";
  EXPECT_TRUE(relay.sync());
  EXPECT_TRUE(relay.framesFor(1).empty()) << "the stream was closed";
}

// Of 300 OPENs, only 16 reach the game; each one past the cap is answered with a CLOSE.
TEST_F(LinkTest, AFloodOfOpensIsCappedAndAnsweredWithClose) {
  constexpr std::uint32_t kCap = 16;
  constexpr std::uint32_t kOpens = 300;
  // The link allows at most 16 streams at once.
  lan::linkLimits().maxStreams = kCap;
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  std::string opens;
  // All 300 OPENs go out in one write.
  for (std::uint32_t id = 1; id <= kOpens; ++id) opens += encodeFrame(lan::kOpen, id);
  relay.sendRaw(opens);
  // The flooded link still answers pings.
  ASSERT_TRUE(relay.sync()) << "the flooded link stopped answering pings: " << statsText();
  std::vector<std::shared_ptr<platform::TcpConn>> served;
  for (std::uint32_t i = 0; i < kCap; ++i) {
    served.push_back(game.next());
    ASSERT_TRUE(served.back()) << "stream " << i + 1 << " never reached the game";
  }
  // The first 16 streams reached the game; no 17th connection arrives within 100 ms.
  EXPECT_FALSE(game.connectionArrives(100ms)) << "more streams than the cap reached the game";
  // Each stream has a reader and a writer, the link one of each.
  EXPECT_LE(lan::linkStats().threads, 2 * kCap + 2) << statsText();
  for (std::uint32_t id = 1; id <= kOpens; ++id) {
    const auto frames = relay.framesFor(id);
    if (id <= kCap) {
      EXPECT_TRUE(frames.empty()) << "stream " << id << " within the cap: " << frames.size() << " frames";
    } else {
      // Every stream past the cap gets exactly one CLOSE.
      EXPECT_EQ(frames, (std::vector<RelayFrame>{{lan::kClose, id, ""}})) << "stream " << id;
    }
  }

  // Streams that end make room for new ones.
  std::string closes;
  // Closing the 16 served streams frees their slots.
  for (std::uint32_t id = 1; id <= kCap; ++id) closes += encodeFrame(lan::kClose, id);
  relay.sendRaw(closes);
  for (const auto& conn : served) EXPECT_TRUE(readFor(*conn, kToEnd).eof);
  // Only the link's writer and serve loop remain.
  ASSERT_TRUE(eventually([] { return lan::linkStats().threads == 2; })) << statsText();
  // A new stream is served after the cap's streams have ended.
  relay.sendRaw(encodeFrame(lan::kOpen, 1000) + encodeFrame(lan::kData, 1000, "room again"));
  const auto again = game.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(readFor(*again, 10).bytes, "room again");
  EXPECT_TRUE(lan::HostRunning());
}

// An OPEN for an id that is still open ends the old stream before starting the new one, and the
// old stream sends nothing more for the id.
TEST_F(LinkTest, AnOpenForAnOpenStreamEndsTheOldOneFirst) {
  FakeGame game(FakeGame::Mode::Keep);
  FakeRelay relay;
  ASSERT_TRUE(start(relay, game.port()));
  relay.sendRaw(encodeFrame(lan::kOpen, 7) + encodeFrame(lan::kData, 7, "old"));
  const auto old = game.next();
  ASSERT_TRUE(old);
  EXPECT_EQ(readFor(*old, 3).bytes, "old");

  // Reopens id 7 while its old stream is still connected.
  relay.sendRaw(encodeFrame(lan::kOpen, 7) + encodeFrame(lan::kData, 7, "new"));
  const auto fresh = game.next();
  ASSERT_TRUE(fresh);
  // The old stream's game connection ends.
  EXPECT_TRUE(readFor(*old, kToEnd).eof) << "the old stream's game connection stayed open";
  EXPECT_EQ(readFor(*fresh, 3).bytes, "new");
  ASSERT_TRUE(fresh->writeAll("reply"));
  ASSERT_TRUE(relay.waitForData(7, 5));
  ASSERT_TRUE(relay.sync());
  // Only the new stream's reply went out for id 7, and one stream remains.
  EXPECT_EQ(relay.framesFor(7), (std::vector<RelayFrame>{{lan::kData, 7, "reply"}}))
      << "the old stream spoke for the id after it was reused";
  EXPECT_EQ(lan::linkStats().streams, 1u) << statsText();
}

// Data waiting for games is also capped across all streams together, by linkLimits().heldBytes.
TEST_F(LinkTest, DataWaitingForGamesIsCappedForAllStreamsTogether) {
  // A 100 KiB cap for all streams together.
  lan::linkLimits().heldBytes = 100 * 1024;
  const std::string part(40 * 1024, 'h');
  FakeGame game(FakeGame::Mode::Echo);
  FakeRelay relay;
  // Starts 3 to 5 are the streams' threads, held so that their data waits.
  ThreadStarts starts({}, {3, 4, 5});
  // Stream threads are held, so their data waits in the engine instead of reaching the game.
  ASSERT_TRUE(start(relay, game.port()));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    relay.sendRaw(encodeFrame(lan::kOpen, id) + encodeFrame(lan::kData, id, part));
  }
  // Each stream's 40 KiB is far below its own limit. Two streams hold 80 KiB; the third would make
  // 120 KiB, past the 100 KiB cap, so it is closed.
  ASSERT_TRUE(relay.sync());
  // Each stream alone is far below its own limit; the third goes past the
  // link's.
  EXPECT_TRUE(relay.framesFor(1).empty());
  EXPECT_TRUE(relay.framesFor(2).empty());
  // Only the stream that crossed the shared cap is closed.
  EXPECT_EQ(relay.framesFor(3), (std::vector<RelayFrame>{{lan::kClose, 3, ""}}));
  // The closed stream's data is not counted: 2 × 40 KiB = 80 KiB.
  EXPECT_EQ(lan::linkStats().heldBytes, 2 * part.size()) << statsText();

  // Start 5 is released too, although stream 3 is already closed.
  for (int number = 3; number <= 5; ++number) starts.release(number);
  ASSERT_TRUE(relay.waitForData(1, part.size()));
  ASSERT_TRUE(relay.waitForData(2, part.size()));
  // Nothing is held once the data reaches the game.
  EXPECT_EQ(lan::linkStats().heldBytes, 0u) << statsText();
  // The room freed is there for new data.
  relay.sendRaw(encodeFrame(lan::kOpen, 4) + encodeFrame(lan::kData, 4, part));
  // The freed room is there for a new stream's data.
  EXPECT_TRUE(relay.waitForData(4, part.size()));
}

// ------------------------------------------------------------- clean-up

TEST_F(LinkTest, AThousandStreamsOpenedAndClosedLeaveNothingBehind) {
  // 1000 streams in batches of 50: each echoes "ping " plus its id, then closes.
  constexpr std::uint32_t kStreams = 1000;
  constexpr std::uint32_t kBatch = 50;
  // Open file descriptors before the test; the check at the end runs only when a count was
  // obtained.
  const auto fdsBefore = testing_support::openFdCount();
  {
    FakeGame game(FakeGame::Mode::Echo);
    FakeRelay relay;
    ASSERT_TRUE(start(relay, game.port()));
    // first runs 1, 51, 101 and so on up to 951.
    for (std::uint32_t first = 1; first <= kStreams; first += kBatch) {
      std::string opens;
      std::string closes;
      for (std::uint32_t id = first; id < first + kBatch; ++id) {
        // The echo to expect is "ping " plus the id; for id 123 it is 8 bytes.
        opens += encodeFrame(lan::kOpen, id) + encodeFrame(lan::kData, id, "ping " + std::to_string(id));
        closes += encodeFrame(lan::kClose, id);
      }
      relay.sendRaw(opens);
      for (std::uint32_t id = first; id < first + kBatch; ++id) {
        // Waits for every echo before closing the batch, so each stream is fully set up when its
        // CLOSE arrives.
        ASSERT_TRUE(relay.waitForData(id, 5 + std::to_string(id).size())) << "stream " << id;
      }
      relay.sendRaw(closes);
    }
    // The link itself lives on: only its writer and serve loop are left.
    EXPECT_TRUE(eventually([] {
      // Once all streams are closed, only the link's two threads remain.
      const auto stats = lan::linkStats();
      return stats.threads == 2 && stats.streams == 0 && stats.pendingStreams == 0;
    })) << statsText();
    // After StopHost, no thread, stream or pending stream remains.
    stopAndWait();
    const auto stats = lan::linkStats();
    EXPECT_EQ(stats.threads, 0u);
    EXPECT_EQ(stats.streams, 0u);
    EXPECT_EQ(stats.pendingStreams, 0u);
  }
  // The game and relay were destroyed at the end of the block above, so every socket should be
  // closed again.
  if (fdsBefore) {
    EXPECT_EQ(testing_support::openFdCount(), fdsBefore) << "file descriptors leaked";
  }
}

// ----------------------------------------------------------- debug log

std::vector<std::string> readLines(const std::filesystem::path& path) {
  // Reads the file line by line; a missing file gives no lines.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether `chain` occurs in `events` in this order, each entry matching a
// line's start.
testing::AssertionResult inOrder(const std::vector<std::string>& events, const std::vector<std::string>& chain) {
  // Matches chain as an ordered subsequence of events, each entry matching a line's start; other
  // lines may lie between. Events {"a1", "b", "a2"} match the chain {"a", "a"}.
  std::size_t at = 0;
  for (const auto& event : events) {
    // at stops at chain.size(), so extra events after a full match change nothing.
    if (at < chain.size() && event.starts_with(chain[at])) ++at;
  }
  if (at == chain.size()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "missing or out of order: \"" << chain[at] << "\"";
}

// The debug log beside the test program is written only when the variable is set to a non-empty
// value. Each line is a time stamp and one event in a fixed format.
TEST_F(LinkTest, DebugLogRecordsLinkAndStreamEventsOnlyWhenEnabled) {
  // The log lies beside the executable, so its path is derived from it.
  const std::string exe = platform::executablePath();
  ASSERT_FALSE(exe.empty());
  // Removed first, so only this test's lines are read.
  const auto logPath = std::filesystem::path(exe).parent_path() / "link-debug.log";
  std::filesystem::remove(logPath);
  // Removes the log on every exit, including a failed assertion.
  struct RemoveLog {
    std::filesystem::path path;
    ~RemoveLog() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removeLog{logPath};

  FakeGame game(FakeGame::Mode::Echo);
  // Opens a stream, waits for its echo, closes it, and waits until the engine has no stream left.
  auto runStream = [&](FakeRelay& relay, std::uint32_t id) {
    relay.sendRaw(encodeFrame(lan::kOpen, id) + encodeFrame(lan::kData, id, "x"));
    ASSERT_TRUE(relay.waitForData(id, 1));
    relay.send(lan::kClose, id);
    ASSERT_TRUE(eventually([] { return lan::linkStats().streams == 0; })) << statsText();
  };

  // An unset variable and an empty one both leave no log.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "set but empty" : "unset");
    testing_support::ScopedEnv env("DOVREL_DEBUG_LINK", value);
    FakeRelay relay;
    ASSERT_TRUE(start(relay, game.port()));
    runStream(relay, 5);
    stopAndWait();
    EXPECT_FALSE(std::filesystem::exists(logPath));
  }

  // From here on, the variable is set, so logging is on.
  testing_support::ScopedEnv env("DOVREL_DEBUG_LINK", "1");
  // A refused port, used both as the local port and as the stream id.
  const std::uint16_t refused = closedLoopbackPort();
  const std::string refusedText = std::to_string(refused);
  {
    FakeRelay relay;
    // A link whose stream works.
    ASSERT_TRUE(start(relay, game.port(), "room-7"));
    runStream(relay, 5);
    // The stream id is the port, so the dial failure reads the same whether
    // its line names the stream or the port.
    FakeRelay second;
    // A link whose local port is refused, so its stream's dial fails.
    ASSERT_TRUE(start(second, refused, "room-8"));
    second.send(lan::kOpen, refused);
    ASSERT_TRUE(second.waitForFrame(lan::kClose, refused));
    // Links started with local ports 0 and -3; the log should show each with the same default
    // port.
    for (const std::int64_t local : {0, -3}) {
      FakeRelay relayWithoutPort;
      ASSERT_TRUE(start(relayWithoutPort, local, "room-default"));
    }
    stopAndWait();
  }

  // The log contents, read after all four links have ended.
  const auto lines = readLines(logPath);
  // Each line is a time stamp followed by one event.
  const std::regex format(
      R"(\d\d:\d\d:\d\d\.\d\d\d )"
      R"((link ready room=\S* local=-?\d+|OPEN sid=\d+|CLOSE sid=\d+|dial local \d+ failed: .+|)"
      R"(stream \d+ ready|stream \d+ closed|serve exit: .*))");
  std::vector<std::string> events;
  int serveExits = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, format)) << "malformed line: " << line;
    // The time stamp and its space take 13 characters ("12:34:56.789 "), so the event starts at
    // index 13.
    const std::string event = line.size() > 13 ? line.substr(13) : "";
    // Counts the lines written when a link's serve loop ends.
    if (event.starts_with("serve exit: ")) ++serveExits;
    events.push_back(event);
  }
  // The working link's events come in the order ready, OPEN, stream ready, CLOSE, stream closed.
  EXPECT_TRUE(inOrder(events, {"link ready room=room-7 local=" + std::to_string(game.port()), "OPEN sid=5",
                               "stream 5 ready", "CLOSE sid=5", "stream 5 closed"}));
  // The refused link logs its OPEN, then its dial failure.
  EXPECT_TRUE(inOrder(events, {"link ready room=room-8 local=" + refusedText, "OPEN sid=" + refusedText,
                               "dial local " + refusedText + " failed: "}));
  // Both links started without a port logged the same default local port.
  EXPECT_TRUE(inOrder(events, {"link ready room=room-default local=25565", "link ready room=room-default local=25565"}));
  // Four links were started, so four lines for the end of serving.
  EXPECT_EQ(serveExits, 4) << "one for each link";

  // Windows refuses to delete a file that is still open.
  std::error_code removeError;
  // Removal succeeds only if the engine no longer holds the log open.
  std::filesystem::remove(logPath, removeError);
  EXPECT_FALSE(removeError) << "the log cannot be removed once the links have ended: " << removeError.message();
}

}  // namespace
