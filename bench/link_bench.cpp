// Loopback benchmark of the host link engine. Every figure is taken twice:
// with the player connected straight to the game server, and through a
// minimal relay in this process that carries the player's connection as
// frames over the real engine's link (player -> relay -> link -> engine ->
// game and back), so the second path has three TCP hops each way.
//
//   link_bench [--quick]
//
// Exits 1 when a floor is missed: half the direct throughput in each
// direction, at most 200 us added to the round trip's 99th percentile.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/frame.hpp"
#include "lan/link.hpp"
#include "platform/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::TcpConn;
using ConnPtr = std::shared_ptr<TcpConn>;
using namespace std::chrono_literals;

constexpr std::size_t kIoSize = 64 * 1024;
constexpr std::size_t kStreams = 32;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "link_bench: %s\n", why.c_str());
  std::exit(2);
}

std::unique_ptr<platform::TcpListener> listenLoopback() {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) die("listen: " + listener.error());
  return std::move(*listener);
}

ConnPtr dial(std::uint16_t port) {
  auto conn = TcpConn::connect("127.0.0.1", port, 5s);
  if (!conn) die(conn.error());
  return *conn;
}

const std::string& filler() {
  static const std::string bytes(kIoSize, 'b');
  return bytes;
}

/// Writes n bytes; false when the connection failed first.
bool writeBytes(TcpConn& conn, std::uint64_t n) {
  while (n > 0) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(n, kIoSize));
    if (!conn.writeAll(std::string_view(filler()).substr(0, size))) return false;
    n -= size;
  }
  return true;
}

/// Bytes arrived so far, across threads, and a wait for a total.
class Meter {
 public:
  void add(std::size_t n) {
    std::lock_guard lock(mu_);
    total_ += n;
    changed_.notify_all();
  }
  bool waitFor(std::uint64_t target, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return total_ >= target; });
  }
  std::uint64_t total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  std::mutex mu_;  // guards total_
  std::condition_variable changed_;
  std::uint64_t total_ = 0;
};

/// A game server: each connection runs the handler on its own thread, with
/// its arrival index. Connections are shut down when the server goes.
class GameServer {
 public:
  using Handler = std::function<void(const ConnPtr&, std::size_t index)>;

  explicit GameServer(Handler handler) : listener_(listenLoopback()), handler_(std::move(handler)) {
    acceptor_ = std::thread([this] {
      for (std::size_t index = 0;; ++index) {
        auto conn = listener_->accept();
        std::lock_guard lock(mu_);
        if (!conn) {
          if (!stopping_) std::fprintf(stderr, "link_bench: game accept failed: %s\n", conn.error().c_str());
          return;
        }
        conns_.push_back(*conn);
        threads_.emplace_back([this, c = *conn, index] { handler_(c, index); });
      }
    });
  }

  ~GameServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& conn : conns_) conn->shutdown();
      stopped_.notify_all();
    }
    listener_->shutdown();
    acceptor_.join();
    for (auto& conn : conns_) conn->shutdown();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return listener_->port(); }

  /// For handlers that hold a connection without reading it.
  void waitForStop() {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] { return stopping_; });
  }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  Handler handler_;
  std::thread acceptor_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<ConnPtr> conns_;
  std::vector<std::thread> threads_;
};

void sink(TcpConn& conn, Meter& meter) {
  std::vector<char> buffer(kIoSize);
  for (;;) {
    auto n = conn.readSome(buffer);
    if (!n || *n == 0) return;
    meter.add(*n);
  }
}

void echo(TcpConn& conn) {
  std::vector<char> buffer(kIoSize);
  for (;;) {
    auto n = conn.readSome(buffer);
    if (!n || *n == 0 || !conn.writeAll(std::string_view(buffer.data(), *n))) return;
  }
}

/// The relay side, cut down to what the benchmark needs: it accepts the
/// engine's link, accepts it with a PING, and carries each player connection
/// on its join port as one stream.
class BenchRelay {
 public:
  BenchRelay() : linkListener_(listenLoopback()), joinListener_(listenLoopback()) {
    linkThread_ = std::thread([this] { serveLink(); });
    acceptThread_ = std::thread([this] { acceptPlayers(); });
  }

  ~BenchRelay() {
    linkListener_->shutdown();
    joinListener_->shutdown();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (link_) link_->shutdown();
      for (auto& [sid, player] : players_) player->shutdown();
      linkReady_.notify_all();
    }
    linkThread_.join();
    acceptThread_.join();  // after this no pump is added
    for (auto& thread : pumps_) thread.join();
  }

  std::uint16_t linkPort() const { return linkListener_->port(); }
  std::uint16_t joinPort() const { return joinListener_->port(); }

 private:
  void serveLink() {
    auto accepted = linkListener_->accept();
    if (!accepted) return;
    ConnPtr link = *accepted;
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      if (!link->readFull({&c, 1})) return;
      line.push_back(c);
    }
    (void)lan::writeFrame(*link, &writeMu_, lan::kPing, 0, {});
    {
      std::lock_guard lock(mu_);
      link_ = link;
      if (stopping_) link->shutdown();
      linkReady_.notify_all();
    }
    // Read through the same buffered reader as the engine, so that this side
    // does not dominate the figures for the host's own path.
    lan::FrameReader reader(*link);
    for (;;) {
      auto frame = reader.next();
      if (!frame) return;
      ConnPtr player;
      {
        std::lock_guard lock(mu_);
        if (auto it = players_.find(frame->streamId); it != players_.end()) player = it->second;
      }
      if (!player) continue;
      if (frame->type == lan::kData) {
        std::vector<std::string_view> batch{frame->payload};
        while (reader.frameBuffered()) {
          const auto header = reader.peekHeader();
          if (header->type != lan::kData || header->streamId != frame->streamId) break;
          batch.push_back(reader.next()->payload);
        }
        if (!player->writeAll(batch)) player->shutdown();
      } else if (frame->type == lan::kClose) {
        player->shutdown();
      }
    }
  }

  void acceptPlayers() {
    for (std::uint32_t sid = 1;; ++sid) {
      auto accepted = joinListener_->accept();
      if (!accepted) return;
      ConnPtr player = *accepted;
      ConnPtr link;
      {
        std::unique_lock lock(mu_);
        linkReady_.wait(lock, [&] { return link_ || stopping_; });
        if (stopping_) return;
        link = link_;
        players_[sid] = player;
      }
      (void)lan::writeFrame(*link, &writeMu_, lan::kOpen, sid, {});
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, link, player, sid] { pumpPlayer(*link, *player, sid); });
    }
  }

  void pumpPlayer(TcpConn& link, TcpConn& player, std::uint32_t sid) {
    std::vector<char> buffer(lan::kMaxDataChunk);
    for (;;) {
      auto n = player.readSome(buffer);
      if (!n || *n == 0) break;
      if (!lan::writeFrame(link, &writeMu_, lan::kData, sid, {buffer.data(), *n})) return;
    }
    (void)lan::writeFrame(link, &writeMu_, lan::kClose, sid, {});
  }

  std::unique_ptr<platform::TcpListener> linkListener_;
  std::unique_ptr<platform::TcpListener> joinListener_;
  std::mutex writeMu_;  // keeps frames whole on the link
  std::mutex mu_;       // guards the fields below
  std::condition_variable linkReady_;
  ConnPtr link_;
  std::map<std::uint32_t, ConnPtr> players_;
  bool stopping_ = false;
  std::vector<std::thread> pumps_;
  std::thread linkThread_;
  std::thread acceptThread_;
};

/// Where a player connects: straight to the game, or to a relay whose link
/// runs to the engine, which dials the game.
class Path {
 public:
  Path(bool viaEngine, std::uint16_t gamePort) : gamePort_(gamePort) {
    if (!viaEngine) return;
    relay_ = std::make_unique<BenchRelay>();
    auto started = lan::StartHost("127.0.0.1", relay_->linkPort(), "bench", "bench-room", gamePort);
    if (!started) die("StartHost: " + started.error());
  }
  ~Path() {
    if (!relay_) return;
    lan::StopHost();
    relay_.reset();
    if (!lan::waitForIdle(10s)) std::fprintf(stderr, "link_bench: engine threads did not end\n");
  }
  ConnPtr player() const { return dial(relay_ ? relay_->joinPort() : gamePort_); }

 private:
  std::uint16_t gamePort_;
  std::unique_ptr<BenchRelay> relay_;
};

double mbPerSecond(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

/// Player -> game: the time until the game has every byte.
double upload(bool viaEngine, std::uint64_t bytes, std::size_t streams) {
  Meter meter;
  GameServer game([&](const ConnPtr& conn, std::size_t) { sink(*conn, meter); });
  Path path(viaEngine, game.port());
  std::vector<ConnPtr> players;
  for (std::size_t i = 0; i < streams; ++i) players.push_back(path.player());
  const std::uint64_t each = bytes / streams;
  const auto began = Clock::now();
  std::vector<std::thread> writers;
  for (auto& player : players) writers.emplace_back([&, player] { (void)writeBytes(*player, each); });
  const bool complete = meter.waitFor(each * streams, 120s);
  const auto took = Clock::now() - began;
  for (auto& player : players) player->shutdown();
  for (auto& writer : writers) writer.join();
  if (!complete) die("upload did not complete");
  return mbPerSecond(each * streams, took);
}

/// Game -> player: the time from connecting until the player has every byte.
double download(bool viaEngine, std::uint64_t bytes) {
  GameServer game([&](const ConnPtr& conn, std::size_t) {
    (void)writeBytes(*conn, bytes);
    conn->shutdown();
  });
  Path path(viaEngine, game.port());
  std::vector<char> buffer(kIoSize);
  const auto began = Clock::now();
  ConnPtr player = path.player();
  std::uint64_t got = 0;
  while (got < bytes) {
    auto n = player->readSome(buffer);
    if (!n || *n == 0) die("download ended early");
    got += *n;
  }
  return mbPerSecond(bytes, Clock::now() - began);
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

/// 64-byte ping-pong against an echoing game, in microseconds.
Latency roundTrips(bool viaEngine, int count) {
  GameServer game([](const ConnPtr& conn, std::size_t) { echo(*conn); });
  Path path(viaEngine, game.port());
  ConnPtr player = path.player();
  const std::string message(64, 'p');
  char reply[64];
  std::vector<double> micros;
  for (int i = -count / 10; i < count; ++i) {  // the first tenth warms up
    const auto began = Clock::now();
    if (!player->writeAll(message) || !player->readFull(reply)) die("ping-pong failed");
    if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

struct StallResult {
  bool othersFinished = false;
  double othersMs = 0;
  std::uint64_t othersBytes = 0;
  std::uint64_t othersWanted = 0;
};

/// One game connection that never reads beside 31 that do: whether the 31
/// still get their bytes while the first player keeps sending.
StallResult stalledGame(std::uint64_t bytesEach) {
  Meter meter;
  GameServer* self = nullptr;
  GameServer game([&](const ConnPtr& conn, std::size_t index) {
    if (index == 0) {
      self->waitForStop();
    } else {
      sink(*conn, meter);
    }
  });
  self = &game;
  Path path(true, game.port());
  ConnPtr stalled = path.player();
  std::thread stalledWriter([&] { (void)writeBytes(*stalled, 256ull << 20); });
  // Let the stalled stream fill every buffer on its way before the others start.
  std::this_thread::sleep_for(500ms);

  std::vector<ConnPtr> players;
  for (std::size_t i = 1; i < kStreams; ++i) players.push_back(path.player());
  StallResult result;
  result.othersWanted = bytesEach * players.size();
  const auto began = Clock::now();
  std::vector<std::thread> writers;
  for (auto& player : players) writers.emplace_back([&, player] { (void)writeBytes(*player, bytesEach); });
  result.othersFinished = meter.waitFor(result.othersWanted, 10s);
  result.othersMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  result.othersBytes = meter.total();
  stalled->shutdown();
  for (auto& player : players) player->shutdown();
  for (auto& writer : writers) writer.join();
  stalledWriter.join();
  return result;
}

template <typename F>
double median3(F measure) {
  double runs[3] = {measure(), measure(), measure()};
  std::sort(runs, runs + 3);
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t bytes = quick ? (128ull << 20) : (1ull << 30);
  const int pings = quick ? 5'000 : 20'000;

  std::printf("link_bench: %llu MiB per transfer, median of 3; %d round trips of 64 bytes; %u hardware threads\n",
              static_cast<unsigned long long>(bytes >> 20), pings, std::thread::hardware_concurrency());
  std::printf("%-28s %12s %12s %8s\n", "", "direct", "via engine", "ratio");

  bool floorsMet = true;
  auto row = [&](const char* name, double direct, double engine, const char* unit, bool throughputFloor) {
    std::printf("%-28s %9.0f %s %9.0f %s %8.2f\n", name, direct, unit, engine, unit, engine / direct);
    if (throughputFloor && engine < direct / 2) {
      std::printf("  FLOOR MISSED: below half the direct throughput\n");
      floorsMet = false;
    }
  };

  row("player -> game", median3([&] { return upload(false, bytes, 1); }),
      median3([&] { return upload(true, bytes, 1); }), "MB/s", true);
  row("game -> player", median3([&] { return download(false, bytes); }),
      median3([&] { return download(true, bytes); }), "MB/s", true);
  row("32 streams, player -> game", median3([&] { return upload(false, bytes, kStreams); }),
      median3([&] { return upload(true, bytes, kStreams); }), "MB/s", false);

  const Latency direct = roundTrips(false, pings);
  const Latency engine = roundTrips(true, pings);
  row("round trip p50", direct.p50, engine.p50, "us  ", false);
  row("round trip p99", direct.p99, engine.p99, "us  ", false);
  const double addedP99 = engine.p99 - direct.p99;
  std::printf("%-28s %25.0f us\n", "added p99", addedP99);
  if (addedP99 > 200) {
    std::printf("  FLOOR MISSED: more than 200 us added to the p99 round trip\n");
    floorsMet = false;
  }

  const StallResult stall = stalledGame(quick ? (1ull << 20) : (8ull << 20));
  if (stall.othersFinished) {
    std::printf("one stalled game: the other %zu streams finished in %.0f ms\n", kStreams - 1, stall.othersMs);
  } else {
    std::printf("one stalled game: the other %zu streams STALLED: %.1f of %.1f MB arrived in %.0f ms\n",
                kStreams - 1, stall.othersBytes / 1e6, stall.othersWanted / 1e6, stall.othersMs);
  }
  std::printf("floors %s\n", floorsMet ? "met" : "MISSED");
  return floorsMet ? 0 : 1;
}
