#include "platform/tcp.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

using platform::TcpConn;
using platform::TcpListener;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long any call that should end is given before the test calls it stuck.
constexpr auto kBound = 10s;
// How long a call that must stay blocked is watched before the test moves on.
// Nothing can show that a call is inside the system, so a short look is all
// there is; a correct implementation passes whatever the timing.
constexpr auto kStillBlocked = 100ms;

testing::AssertionResult contains(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << '"' << text << "\" does not contain \"" << part << '"';
}

// Runs `call` on its own thread and waits at most kBound for it. When it is
// still blocked then, `unblock` runs so that the thread can end, and the
// result is nullopt.
template <class Call>
auto bounded(Call call, const std::function<void()>& unblock)
    -> std::optional<std::invoke_result_t<Call>> {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(kBound) == std::future_status::ready) return result.get();
  unblock();
  result.wait();
  return std::nullopt;
}

// Bytes that differ from their neighbours and repeat only after a long way,
// so that a lost, doubled or reordered block shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string firstDifference(const std::string& got, const std::string& want) {
  const auto [a, b] = std::ranges::mismatch(got, want);
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(a - got.begin());
}

// Makes a thread's blocking send return early: on Linux a signal does that,
// and a send that has moved some bytes then returns their count. Winsock calls
// cannot be interrupted this way, so on Windows it does nothing.
class SendInterrupter {
 public:
#ifndef _WIN32
  SendInterrupter() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~SendInterrupter() { sigaction(SIGUSR1, &previous_, nullptr); }
  void interrupt(std::thread& thread) { pthread_kill(thread.native_handle(), SIGUSR1); }

 private:
  struct sigaction previous_ {};
#else
  void interrupt(std::thread&) {}
#endif
};

struct Pair {
  std::shared_ptr<TcpConn> client;  // the end that dialed
  std::shared_ptr<TcpConn> server;  // the end the listener accepted

  void shutdown() const {
    if (client) client->shutdown();
    if (server) server->shutdown();
  }
};

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    listener_ = std::move(*listener);
    ASSERT_NE(listener_->port(), 0);
  }

  /// A fresh connection through the listener; members are null on failure.
  Pair open() {
    Pair pair;
    auto client = TcpConn::connect("127.0.0.1", listener_->port(), 5s);
    if (!client) {
      ADD_FAILURE() << client.error();
      return pair;
    }
    pair.client = *client;
    auto server =
        bounded([this] { return listener_->accept(); }, [this] { listener_->shutdown(); });
    if (!server || !*server) {
      ADD_FAILURE() << (server ? server->error() : "accept still blocked");
      return pair;
    }
    pair.server = **server;
    return pair;
  }

  std::unique_ptr<TcpListener> listener_;
};

TEST_F(TcpTest, BothEndsHaveNoDelayAndKnowTheirPeer) {
  const Pair pair = open();
  ASSERT_TRUE(pair.client && pair.server);
  EXPECT_TRUE(pair.client->noDelay());
  EXPECT_TRUE(pair.server->noDelay());
  EXPECT_EQ(pair.client->remoteAddress(), "127.0.0.1:" + std::to_string(listener_->port()));
  const std::string server = pair.server->remoteAddress();
  EXPECT_TRUE(server.starts_with("127.0.0.1:")) << server;
  EXPECT_NE(server, pair.client->remoteAddress());
}

TEST_F(TcpTest, GatheredWriteArrivesAsTheConcatenatedBytes) {
  std::vector<std::string> manySmall;
  for (int i = 0; i < 3000; ++i)
    manySmall.push_back(std::string(1 + i % 3, static_cast<char>('a' + i % 26)));
  const struct {
    const char* name;
    std::vector<std::string> parts;
  } cases[] = {
      {"header and payload", {std::string("\x01\x00\x00\x00\x2a\x00\x00\x00\x05", 9), "hello"}},
      {"empty parts between", {"", "ab", "", "", "c", ""}},
      {"only empty parts", {"", ""}},
      {"no parts", {}},
      {"more parts than one system call takes", manySmall},
      {"header before a payload larger than a segment", {"HDR", pattern(200 * 1024, 1)}},
  };
  const Pair pair = open();
  ASSERT_TRUE(pair.client && pair.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
    std::string want;
    for (const std::string& part : c.parts) want += part;
    // The marker shows that nothing more than the parts was sent.
    want += '|';

    auto write = pair.client->writeAll(views);
    ASSERT_TRUE(write) << write.error();
    ASSERT_TRUE(pair.client->writeAll("|")) << "marker";
    std::string got(want.size(), '\0');
    auto read = bounded([&] { return pair.server->readFull(got); }, [&] { pair.shutdown(); });
    ASSERT_TRUE(read) << "readFull still blocked";
    ASSERT_TRUE(*read) << read->error();
    EXPECT_TRUE(got == want) << firstDifference(got, want);
  }

  // And back the other way, collected with readSome.
  ASSERT_TRUE(pair.server->writeAll("pong"));
  std::string back;
  while (back.size() < 4) {
    char buffer[16];
    auto n = bounded([&] { return pair.client->readSome(buffer); }, [&] { pair.shutdown(); });
    ASSERT_TRUE(n && *n) << (n ? n->error() : "readSome still blocked");
    ASSERT_GT(**n, 0u) << "end of stream after " << back;
    back.append(buffer, **n);
  }
  EXPECT_EQ(back, "pong");
}

TEST_F(TcpTest, LargeTransfersInBothDirectionsAtOnceArriveWhole) {
  const Pair pair = open();
  ASSERT_TRUE(pair.client && pair.server);
  const std::string header("\x00\x00\x80\x00", 4);
  const std::string up = pattern(8 << 20, 7);
  const std::string down = pattern(8 << 20, 13);

  auto writeFrom = [&header](const std::shared_ptr<TcpConn>& conn, const std::string& payload) {
    return std::async(std::launch::async, [&header, conn, &payload] {
      const std::string_view parts[] = {header, payload};
      return conn->writeAll(parts);
    });
  };
  auto readAt = [](const std::shared_ptr<TcpConn>& conn, std::size_t size) {
    return std::async(std::launch::async, [conn, size] {
      std::string received;
      std::vector<char> buffer(64 * 1024);
      while (received.size() < size) {
        auto n = conn->readSome(
            std::span(buffer).first(std::min(buffer.size(), size - received.size())));
        if (!n || *n == 0) break;
        received.append(buffer.data(), *n);
      }
      return received;
    });
  };
  // Each side writes while the other writes too: neither may wait for its
  // own write before reading.
  auto sendingUp = writeFrom(pair.client, up);
  auto sendingDown = writeFrom(pair.server, down);
  auto receivedUp = readAt(pair.server, header.size() + up.size());
  auto receivedDown = readAt(pair.client, header.size() + down.size());

  const auto deadline = Clock::now() + 6 * kBound;
  bool stuck = false;
  for (auto* f : {&receivedUp, &receivedDown})
    stuck |= f->wait_until(deadline) != std::future_status::ready;
  if (stuck) pair.shutdown();  // lets every thread end before the futures are dropped
  ASSERT_FALSE(stuck) << "the transfer did not end in time";

  const auto wroteUp = sendingUp.get();
  const auto wroteDown = sendingDown.get();
  EXPECT_TRUE(wroteUp) << wroteUp.error();
  EXPECT_TRUE(wroteDown) << wroteDown.error();
  const std::string gotUp = receivedUp.get();
  const std::string gotDown = receivedDown.get();
  EXPECT_TRUE(gotUp == header + up) << firstDifference(gotUp, header + up);
  EXPECT_TRUE(gotDown == header + down) << firstDifference(gotDown, header + down);
}

TEST_F(TcpTest, WriteCutShortByTheSystemResumesWhereItStopped) {
  Pair pair = open();
  ASSERT_TRUE(pair.client && pair.server);
  const std::string header = "HDR:";
  const std::string first = pattern((3 << 20) + 5, 21);
  const std::string second = pattern((3 << 20) + 7, 22);
  const std::string want = header + first + second;

  SendInterrupter interrupter;  // outlives the writer, so no signal comes after
  std::expected<void, std::string> wrote;
  std::promise<void> writerDone;
  std::thread writer([&] {
    const std::string_view parts[] = {header, first, second};
    wrote = pair.client->writeAll(parts);
    writerDone.set_value();
  });
  // Small reads keep the writer waiting for room, so that most signals land
  // in a send that has moved part of the data.
  pair.server->setReadDeadline(Clock::now() + 6 * kBound);
  std::string got;
  std::vector<char> buffer(16 * 1024);
  while (got.size() < want.size()) {
    interrupter.interrupt(writer);
    auto n = pair.server->readSome(buffer);
    if (!n || *n == 0) break;
    got.append(buffer.data(), *n);
  }
  // A writer that lost its place may still be sending, or waiting for room.
  if (writerDone.get_future().wait_for(kBound) != std::future_status::ready) pair.shutdown();
  writer.join();
  EXPECT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(got == want) << firstDifference(got, want);

  pair.client->shutdown();
  auto after = pair.server->readSome(buffer);
  EXPECT_TRUE(after && *after == 0) << "more than the parts arrived";
}

TEST_F(TcpTest, ReadFullReportsWhereTheStreamEnded) {
  const struct {
    const char* name;
    std::string sent;
    const char* firstRead;   // nullptr: succeeds with the 8 bytes
    const char* secondRead;  // error of a second readFull; nullptr: no second read
  } cases[] = {
      {"closed before any byte", "", "EOF", nullptr},
      {"closed part way", "abc", "unexpected EOF", nullptr},
      {"closed after a whole read", "abcdefgh", nullptr, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = open();
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_TRUE(pair.server->writeAll(c.sent));
    pair.server.reset();  // closes the socket

    std::string got(8, '\0');
    auto read = bounded([&] { return pair.client->readFull(got); }, [&] { pair.shutdown(); });
    ASSERT_TRUE(read) << "readFull still blocked";
    if (c.firstRead) {
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error(), c.firstRead);
    } else {
      ASSERT_TRUE(*read) << read->error();
      EXPECT_EQ(got, c.sent);
    }
    if (c.secondRead) {
      auto again = bounded([&] { return pair.client->readFull(got); }, [&] { pair.shutdown(); });
      ASSERT_TRUE(again) << "second readFull still blocked";
      ASSERT_FALSE(*again);
      EXPECT_EQ(again->error(), c.secondRead);
    }
  }
}

TEST_F(TcpTest, ReadDeadlineEndsAQuietReadAndClearingItWaitsAgain) {
  const struct {
    const char* name;
    Clock::duration fromNow;
  } cases[] = {
      {"deadline already passed", -1s},
      {"deadline shortly ahead", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = open();
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[16];

    const Clock::time_point deadline = Clock::now() + c.fromNow;
    pair.client->setReadDeadline(deadline);
    auto timedOut =
        bounded([&] { return pair.client->readSome(buffer); }, [&] { pair.shutdown(); });
    ASSERT_TRUE(timedOut) << "read with a deadline still blocked";
    EXPECT_GE(Clock::now(), deadline);
    ASSERT_FALSE(*timedOut);
    EXPECT_TRUE(contains(timedOut->error(), "i/o timeout"));

    // With the deadline cleared the read waits for data however long it takes.
    pair.client->setReadDeadline(std::nullopt);
    auto reading = std::async(std::launch::async, [&] { return pair.client->readSome(buffer); });
    EXPECT_EQ(reading.wait_for(kStillBlocked), std::future_status::timeout)
        << "the read ended although no data came";
    ASSERT_TRUE(pair.server->writeAll("x"));
    if (reading.wait_for(kBound) != std::future_status::ready) {
      pair.shutdown();
      FAIL() << "the read did not see the byte sent";
    }
    auto read = reading.get();
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(*read, 1u);
    EXPECT_EQ(buffer[0], 'x');
  }
}

TEST_F(TcpTest, DataArrivingBeforeTheReadDeadlineIsRead) {
  const Pair pair = open();
  ASSERT_TRUE(pair.client && pair.server);
  char buffer[16];
  pair.client->setReadDeadline(Clock::now() + 60s);
  auto reading = std::async(std::launch::async, [&] { return pair.client->readSome(buffer); });
  EXPECT_EQ(reading.wait_for(kStillBlocked), std::future_status::timeout);
  ASSERT_TRUE(pair.server->writeAll("hi"));
  if (reading.wait_for(kBound) != std::future_status::ready) {
    pair.shutdown();
    FAIL() << "the read did not see the bytes sent";
  }
  auto read = reading.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string_view(buffer, *read), "hi");
}

TEST_F(TcpTest, ShutdownFromAnotherThreadWakesABlockedCall) {
  // More than the socket buffers of both ends hold, so the write blocks.
  const std::string flood(64 << 20, 'f');
  const struct {
    const char* name;
    std::function<bool(TcpConn&)> call;  // true when the call ended with an error or end of stream
  } cases[] = {
      {"readSome",
       [](TcpConn& conn) {
         char buffer[16];
         auto n = conn.readSome(buffer);
         return !n || *n == 0;
       }},
      {"readSome with a read deadline ahead",
       [](TcpConn& conn) {
         conn.setReadDeadline(Clock::now() + 60s);
         char buffer[16];
         auto n = conn.readSome(buffer);
         return !n || *n == 0;
       }},
      {"readFull",
       [](TcpConn& conn) {
         char buffer[16];
         return !conn.readFull(buffer);
       }},
      {"writeAll beyond the socket buffers",
       [&flood](TcpConn& conn) { return !conn.writeAll(flood); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = open();
    ASSERT_TRUE(pair.client && pair.server);

    auto blocked = std::async(std::launch::async, [&] { return c.call(*pair.client); });
    EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout)
        << "the call ended before the shutdown";
    pair.client->shutdown();
    if (blocked.wait_for(kBound) != std::future_status::ready) {
      pair.server.reset();  // the peer's close ends the call instead
      blocked.wait();
      FAIL() << "shutdown did not wake the blocked call";
    }
    EXPECT_TRUE(blocked.get()) << "the call reported success";

    // Shutting down again is harmless, and later calls fail at once.
    pair.client->shutdown();
    auto later = bounded(
        [&] {
          char buffer[16];
          auto n = pair.client->readSome(buffer);
          return (!n || *n == 0) && !pair.client->writeAll("late");
        },
        [&] { pair.server.reset(); });
    ASSERT_TRUE(later) << "a call after the shutdown blocked";
    EXPECT_TRUE(*later) << "a call after the shutdown succeeded";

    // The peer sees the stream end, after whatever had been sent.
    auto peerEnd = bounded(
        [&] {
          std::vector<char> buffer(256 * 1024);
          for (;;) {
            auto n = pair.server->readSome(buffer);
            if (!n) return n.error();
            if (*n == 0) return std::string("EOF");
          }
        },
        [&] { pair.server->shutdown(); });
    ASSERT_TRUE(peerEnd) << "the peer never saw the end of the stream";
    EXPECT_EQ(*peerEnd, "EOF");
  }
}

TEST_F(TcpTest, ShutdownRacingAReadThatIsStartingStillEndsIt) {
  // No look at whether the read has blocked yet: the shutdown lands before,
  // while or after the read enters the system, and each way must end it.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pair pair = open();
    ASSERT_TRUE(pair.client && pair.server);
    const bool withDeadline = round % 2 == 1;
    auto reading = std::async(std::launch::async, [&] {
      if (withDeadline) pair.client->setReadDeadline(Clock::now() + 60s);
      char buffer[16];
      auto n = pair.client->readSome(buffer);
      return !n || *n == 0;
    });
    pair.client->shutdown();
    if (reading.wait_for(kBound) != std::future_status::ready) {
      pair.server.reset();
      reading.wait();
      FAIL() << "the read outlived the shutdown";
    }
    EXPECT_TRUE(reading.get()) << "the read reported data";
  }
}

TEST_F(TcpTest, ShutdownWakesABlockedAcceptAndLaterAcceptsFail) {
  auto accepting = std::async(std::launch::async, [this] { return listener_->accept(); });
  EXPECT_EQ(accepting.wait_for(kStillBlocked), std::future_status::timeout)
      << "accept returned with no one connecting";
  listener_->shutdown();
  if (accepting.wait_for(kBound) != std::future_status::ready) {
    auto unblocking = TcpConn::connect("127.0.0.1", listener_->port(), 5s);
    accepting.wait();
    FAIL() << "shutdown did not wake the blocked accept";
  }
  EXPECT_FALSE(accepting.get()) << "accept succeeded after the shutdown";

  listener_->shutdown();
  auto later = bounded([this] { return listener_->accept(); }, [] {});
  ASSERT_TRUE(later) << "accept after the shutdown blocked";
  EXPECT_FALSE(*later) << "accept succeeded after the shutdown";
}

TEST_F(TcpTest, ListeningOnAPortInUseFails) {
  const std::string address = "127.0.0.1:" + std::to_string(listener_->port());
  auto second = TcpListener::listen("127.0.0.1", listener_->port());
  ASSERT_FALSE(second) << "a second listener took " << address;
  EXPECT_TRUE(contains(second.error(), "listen tcp " + address));
}

TEST(TcpConnectTest, ClosedLoopbackPortIsRefused) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    port = (*listener)->port();
  }
  // Windows retries a refused connect for a second or two; Wine and Linux
  // give up at once.
  auto conn = TcpConn::connect("127.0.0.1", port, 10s);
  ASSERT_FALSE(conn) << "connected to a closed port";
  EXPECT_TRUE(contains(conn.error(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_TRUE(contains(conn.error(), "refused"));
}

TEST(TcpConnectTest, ConnectGivesUpAtItsTimeLimit) {
  // A loopback listener whose accept queue is full drops further SYNs on
  // Linux (and so under Wine), which leaves a connect waiting like one to an
  // unreachable host. Backlog 0 fills after a connection or two.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  const std::uint16_t port = acceptor.local_endpoint().port();

  constexpr auto limit = 300ms;
  std::vector<std::shared_ptr<TcpConn>> queued;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto start = Clock::now();
    // Closing the listener answers the next SYN with a reset, which ends a
    // connect that ignores its limit.
    auto dialed = bounded([port, limit] { return TcpConn::connect("127.0.0.1", port, limit); },
                          [&acceptor] { acceptor.close(); });
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(dialed) << "connect ignored its time limit";
    auto& conn = *dialed;
    if (conn) {
      queued.push_back(*conn);
      continue;
    }
    if (contains(conn.error(), "refused")) {
      GTEST_SKIP() << "this system refuses connections beyond the backlog: " << conn.error();
    }
    EXPECT_TRUE(
        contains(conn.error(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout"));
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, limit + 5s);
    return;
  }
  FAIL() << queued.size() << " connections fitted in a listener with backlog 0";
}


// ------------------------------------------------------------- name look-up

// A resolver for tests: names map to fixed answers, and a look-up of
// kSlowName blocks until the test opens the gate. Counts every call.
struct FakeResolver {
  static constexpr const char* kSlowName = "slow.test";

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  bool gateOpen = false;
  bool slowReturned = false;
  std::vector<std::string> asked;

  void openGate() {
    std::lock_guard lock(mu);
    gateOpen = true;
    changed.notify_all();
  }
  bool waitSlowReturned() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kBound, [this] { return slowReturned; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return asked;
  }

  // The resolver holds the state by shared pointer: a look-up given up on
  // may still be running after the test has moved on.
  static platform::HostResolver install(const std::shared_ptr<FakeResolver>& self) {
    return [self](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
      std::unique_lock lock(self->mu);
      self->asked.push_back(host);
      if (host == kSlowName) {
        self->changed.wait(lock, [&] { return self->gateOpen; });
        self->slowReturned = true;
        self->changed.notify_all();
        return std::vector<std::string>{"127.0.0.1"};
      }
      if (host == "game.test") return std::vector<std::string>{"not an address", "127.0.0.1"};
      return std::unexpected(std::string("no such host"));
    };
  }
};

class TcpLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    listener_ = std::move(*listener);
    platform::setHostResolver(FakeResolver::install(resolver_));
  }
  void TearDown() override {
    platform::setHostResolver({});
    resolver_->openGate();
  }

  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::unique_ptr<TcpListener> listener_;
};

TEST_F(TcpLookupTest, NamesGoThroughTheResolverAndNumericAddressesNeverDo) {
  const std::uint16_t port = listener_->port();
  const std::string portText = std::to_string(port);
  struct Row {
    const char* host;
    std::chrono::milliseconds limit;
    bool connects;
    const char* error;  // part of the error when it fails
    bool looksUp;
  };
  const Row rows[] = {
      {"127.0.0.1", 5000ms, true, "", false},
      {"127.0.0.1", 0ms, true, "", false},
      {"game.test", 5000ms, true, "", true},
      {"game.test", 0ms, true, "", true},
      {"missing.test", 5000ms, false, "dial tcp: lookup missing.test: no such host", true},
      {"missing.test", 0ms, false, "dial tcp: lookup missing.test: no such host", true},
      // Whether ::1 connects depends on the machine; it is never looked up.
      {"::1", 5000ms, false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " within " + std::to_string(row.limit.count()) + " ms");
    const std::size_t before = resolver_->calls().size();
    auto conn = TcpConn::connect(row.host, port, row.limit);
    const auto calls = resolver_->calls();
    EXPECT_EQ(calls.size() - before, row.looksUp ? 1u : 0u);
    if (row.looksUp && calls.size() > before) {
      EXPECT_EQ(calls.back(), row.host);
    }
    if (std::string_view(row.host) == "::1") continue;
    if (row.connects) {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_EQ((*conn)->remoteAddress(), "127.0.0.1:" + portText);
      auto accepted = listener_->accept();
      ASSERT_TRUE(accepted) << accepted.error();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error(), row.error);
    }
  }
}

TEST_F(TcpLookupTest, ALookupThatHangsEndsAtTheConnectDeadline) {
  const std::uint16_t port = listener_->port();
  constexpr auto limit = 300ms;
  const auto start = Clock::now();
  auto dialed = bounded([port, limit] { return TcpConn::connect(FakeResolver::kSlowName, port, limit); },
                        [this] { resolver_->openGate(); });
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(dialed) << "connect waited for the look-up past its time limit";
  ASSERT_FALSE(*dialed) << "connected although the look-up never answered";
  EXPECT_EQ(dialed->error(), std::string("dial tcp: lookup ") + FakeResolver::kSlowName + ": i/o timeout");
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + 5s);

  // The abandoned look-up finishes later on its own; nothing waits for it,
  // and a connect started afterwards is not held up by it.
  resolver_->openGate();
  EXPECT_TRUE(resolver_->waitSlowReturned());
  auto again = TcpConn::connect("game.test", port, 5s);
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
