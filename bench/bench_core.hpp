#pragma once
// What link_bench and relay_bench share: a game server driven by a command
// the player sends first, the workloads, and the report (a table on standard
// output and a JSON file). Every workload takes a way to dial the game, so
// each figure is measured once straight to the game and once through the path
// under test, in the same run.
//
// The game protocol: the player sends one command byte and an 8-byte
// big-endian argument; the game answers one byte ('k') once it has the
// command, so a player that has the answer knows its stream is open end to
// end, and only then starts the clock.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
using platform::TcpConn;
using ConnPtr = std::shared_ptr<TcpConn>;
using namespace std::chrono_literals;

inline constexpr std::size_t kIoSize = 64 * 1024;
inline constexpr std::uint64_t kEndless = ~0ull;

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(2);
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double mbPerSecond(std::uint64_t bytes, Clock::duration took) { return bytes / 1e6 / seconds(took); }

// ---- Bytes -----------------------------------------------------------------

inline const std::string& filler() {
  static const std::string bytes(kIoSize, 'b');
  return bytes;
}

/// A byte pattern that does not repeat at any power-of-two period, so bytes
/// lost, doubled or reordered anywhere in a transfer show as a mismatch.
class Pattern {
 public:
  static constexpr std::size_t kPeriod = (1u << 20) + 7;

  /// period + kIoSize bytes, so any window of kIoSize starting inside one
  /// period is contiguous.
  static const std::string& bytes() {
    static const std::string data = [] {
      std::string out(kPeriod + kIoSize, '\0');
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (std::size_t i = 0; i < kPeriod; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 56);
      }
      std::memcpy(out.data() + kPeriod, out.data(), kIoSize);
      return out;
    }();
    return data;
  }
  /// The n <= kIoSize pattern bytes at a stream offset.
  static std::string_view at(std::uint64_t offset, std::size_t n) {
    return std::string_view(bytes()).substr(offset % kPeriod, n);
  }
  static bool matches(std::uint64_t offset, std::string_view got) {
    while (!got.empty()) {
      const std::size_t n = std::min(got.size(), kIoSize);
      if (std::memcmp(got.data(), at(offset, n).data(), n) != 0) return false;
      got.remove_prefix(n);
      offset += n;
    }
    return true;
  }
};

// ---- The game --------------------------------------------------------------

enum Command : char {
  kSink = 'S',         // read arg bytes, answer 'd'; kEndless reads until the end
  kSinkPattern = 'V',  // the same, checking the pattern: 'd' when intact, 'x' when not
  kSource = 'D',       // send arg bytes of filler, then end the stream
  kSourcePattern = 'P',
  kEcho = 'E',  // send back every byte
  kHold = 'H',  // never read, until the server releases its held streams
};

inline std::string commandBytes(Command command, std::uint64_t arg) {
  std::string out(9, '\0');
  out[0] = command;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(arg >> (56 - 8 * i));
  return out;
}

/// A game server on 127.0.0.1 with a thread for each connection; every
/// connection is shut down when the server goes.
class GameServer {
 public:
  GameServer() {
    auto listener = platform::TcpListener::listen("127.0.0.1", 0);
    if (!listener) die("listen: " + listener.error());
    listener_ = std::move(*listener);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~GameServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, conn] : conns_) conn->shutdown();
      changed_.notify_all();
    }
    listener_->shutdown();
    acceptor_.join();
    std::map<std::uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, conn] : conns_) conn->shutdown();
      threads = std::move(threads_);
    }
    for (auto& [id, thread] : threads) thread.join();
  }

  std::uint16_t port() const { return listener_->port(); }

  /// Lets every held connection go: each is closed.
  void releaseHeld() {
    std::lock_guard lock(mu_);
    ++releases_;
    changed_.notify_all();
  }

  /// How many connections are held now.
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void acceptLoop() {
    for (std::uint64_t id = 0;; ++id) {
      auto conn = listener_->accept();
      std::lock_guard lock(mu_);
      for (const std::uint64_t done : finished_) {
        threads_[done].join();
        threads_.erase(done);
        conns_.erase(done);
      }
      finished_.clear();
      if (!conn) return;
      conns_[id] = *conn;
      if (stopping_) (*conn)->shutdown();
      threads_[id] = std::thread([this, c = *conn, id] {
        serve(*c);
        c->shutdown();
        std::lock_guard lock(mu_);
        finished_.push_back(id);
      });
    }
  }

  void serve(TcpConn& conn) {
    char head[9];
    if (!conn.readFull(head)) return;
    std::uint64_t arg = 0;
    for (int i = 1; i < 9; ++i) arg = arg << 8 | static_cast<unsigned char>(head[i]);
    if (!conn.writeAll("k")) return;
    std::vector<char> buffer(kIoSize);
    switch (head[0]) {
      case kSink:
      case kSinkPattern: {
        const bool check = head[0] == kSinkPattern;
        bool intact = true;
        std::uint64_t got = 0;
        while (got < arg) {
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, arg - got));
          auto n = conn.readSome({buffer.data(), want});
          if (!n || *n == 0) return;
          if (check && intact) intact = Pattern::matches(got, {buffer.data(), *n});
          got += *n;
        }
        (void)conn.writeAll(intact ? "d" : "x");
        // Waits for the player to end the stream, so the answer is never
        // lost to a reset.
        (void)conn.readSome(buffer);
        return;
      }
      case kSource:
      case kSourcePattern: {
        for (std::uint64_t sent = 0; sent < arg;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, arg - sent));
          const std::string_view part =
              head[0] == kSource ? std::string_view(filler()).substr(0, n) : Pattern::at(sent, n);
          if (!conn.writeAll(part)) return;
          sent += n;
        }
        return;
      }
      case kEcho:
        for (;;) {
          auto n = conn.readSome(buffer);
          if (!n || *n == 0 || !conn.writeAll(std::string_view(buffer.data(), *n))) return;
        }
      case kHold: {
        std::unique_lock lock(mu_);
        ++held_;
        const std::uint64_t at = releases_;
        changed_.wait(lock, [&] { return stopping_ || releases_ != at; });
        --held_;
        return;
      }
      default:
        return;
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;
  std::size_t held_ = 0;
  std::map<std::uint64_t, ConnPtr> conns_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

// ---- Paths -----------------------------------------------------------------

/// Connects a player to the game, straight or through the path under test.
using Dialer = std::function<std::expected<ConnPtr, std::string>()>;

inline Dialer dialPort(std::uint16_t port) {
  return [port]() { return TcpConn::connect("127.0.0.1", port, 10s); };
}

/// Dials, sends the command and waits for the game's answer.
inline std::expected<ConnPtr, std::string> openStream(const Dialer& dial, Command command, std::uint64_t arg,
                                                      Clock::duration timeout = 20s) {
  auto conn = dial();
  if (!conn) return std::unexpected("dial: " + conn.error());
  if (auto sent = (*conn)->writeAll(commandBytes(command, arg)); !sent) {
    return std::unexpected("send command: " + sent.error());
  }
  (*conn)->setReadDeadline(Clock::now() + timeout);
  char answer;
  if (auto got = (*conn)->readFull({&answer, 1}); !got) return std::unexpected("no answer: " + got.error());
  (*conn)->setReadDeadline(std::nullopt);
  if (answer != 'k') return std::unexpected(std::string("wrong answer from the game"));
  return *conn;
}

// ---- Process status --------------------------------------------------------

/// The soft limit on descriptors up to the hard one: a thousand streams take
/// four descriptors each on loopback (children inherit the limit).
inline void raiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

struct ProcStatus {
  std::uint64_t rssKiB = 0;
  std::uint64_t threads = 0;
  int fds = 0;
};

/// VmRSS and Threads of /proc/PID/status ("self" for this process).
inline ProcStatus procStatus(const std::string& pid) {
  ProcStatus status;
  std::ifstream file("/proc/" + pid + "/status");
  std::string key;
  while (file >> key) {
    if (key == "VmRSS:") file >> status.rssKiB;
    if (key == "Threads:") file >> status.threads;
    file.ignore(1 << 16, '\n');
  }
  return status;
}

/// Samples a process's status in the background and keeps the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<ProcStatus()> probe) : probe_(std::move(probe)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        const ProcStatus now = probe_();
        lock.lock();
        peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
        peak_.threads = std::max(peak_.threads, now.threads);
        wake_.wait_for(lock, 5ms);
      }
    });
  }
  ~PeakSampler() { stop(); }
  ProcStatus stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::function<ProcStatus()> probe_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  ProcStatus peak_;
  std::thread thread_;
};

// ---- Workloads -------------------------------------------------------------

using Rate = std::expected<double, std::string>;

/// Player -> game over `streams` streams, bytes in all: MB/s until the game
/// has confirmed every byte.
inline Rate upload(const Dialer& dial, std::uint64_t bytes, std::size_t streams) {
  const std::uint64_t each = bytes / streams;
  std::vector<ConnPtr> players;
  for (std::size_t i = 0; i < streams; ++i) {
    auto conn = openStream(dial, kSink, each);
    if (!conn) return std::unexpected(conn.error());
    players.push_back(*conn);
  }
  std::atomic<std::size_t> failed{0};
  const auto began = Clock::now();
  std::vector<std::thread> writers;
  for (auto& player : players) {
    writers.emplace_back([&, player] {
      bool ok = true;
      for (std::uint64_t left = each; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kIoSize));
        ok = player->writeAll(std::string_view(filler()).substr(0, n)).has_value();
        left -= n;
      }
      char done = 0;
      player->setReadDeadline(Clock::now() + 120s);
      if (!ok || !player->readFull({&done, 1}) || done != 'd') ++failed;
    });
  }
  for (auto& writer : writers) writer.join();
  const auto took = Clock::now() - began;
  for (auto& player : players) player->shutdown();
  if (failed > 0) return std::unexpected(std::to_string(failed.load()) + " of the streams ended early");
  return mbPerSecond(each * streams, took);
}

/// Game -> player over `streams` streams: MB/s from the first dial until
/// every player has every byte.
inline Rate download(const Dialer& dial, std::uint64_t bytes, std::size_t streams) {
  const std::uint64_t each = bytes / streams;
  std::mutex mu;
  std::vector<std::string> errors;
  const auto began = Clock::now();
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < streams; ++i) {
    readers.emplace_back([&] {
      std::string error;
      if (auto player = openStream(dial, kSource, each); !player) {
        error = player.error();
      } else {
        std::vector<char> buffer(kIoSize);
        std::uint64_t got = 0;
        (*player)->setReadDeadline(Clock::now() + 120s);
        while (got < each) {
          auto n = (*player)->readSome(buffer);
          if (!n || *n == 0) break;
          got += *n;
        }
        if (got < each) error = "ended after " + std::to_string(got) + " bytes";
        (*player)->shutdown();
      }
      std::lock_guard lock(mu);
      if (!error.empty()) errors.push_back(error);
    });
  }
  for (auto& reader : readers) reader.join();
  const auto took = Clock::now() - began;
  if (!errors.empty()) return std::unexpected(std::to_string(errors.size()) + " of the streams failed: " + errors[0]);
  return mbPerSecond(each * streams, took);
}

struct Latency {
  double p50 = 0, p99 = 0, p999 = 0;
  std::size_t samples = 0;
  std::string error;
};

inline Latency percentiles(std::vector<double> micros) {
  Latency out;
  out.samples = micros.size();
  if (micros.empty()) return out;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  out.p50 = at(0.5);
  out.p99 = at(0.99);
  out.p999 = at(0.999);
  return out;
}

/// 64-byte ping-pong on one echo stream, in microseconds; a round trip still
/// open when `limit` has passed counts as taking that long.
inline Latency roundTrips(const Dialer& dial, int count, Clock::duration limit = 60s) {
  auto player = openStream(dial, kEcho, 0);
  if (!player) return Latency{.error = player.error()};
  const std::string message(64, 'p');
  char reply[64];
  std::vector<double> samples;
  const auto deadline = Clock::now() + limit;
  (*player)->setReadDeadline(deadline);
  for (int i = -count / 10; i < count; ++i) {  // the first tenth warms up
    const auto began = Clock::now();
    if (!(*player)->writeAll(message) || !(*player)->readFull(reply)) {
      samples.push_back(micros(Clock::now() - began));
      Latency out = percentiles(std::move(samples));
      out.error = Clock::now() >= deadline ? "round trips stalled" : "the echo stream ended";
      return out;
    }
    if (i >= 0) samples.push_back(micros(Clock::now() - began));
  }
  (*player)->shutdown();
  return percentiles(std::move(samples));
}

enum class Direction { Up, Down };

struct BulkBeside {
  Latency latency;
  double bulkMBps = 0;    // what the bulk stream moved meanwhile
  std::string bulkError;  // the bulk stream ended before the round trips did
};

/// Round trips while another stream moves bulk data in one direction.
inline BulkBeside roundTripsDuringBulk(const Dialer& dial, int count, Direction direction) {
  BulkBeside out;
  auto bulk = direction == Direction::Up ? openStream(dial, kSink, kEndless) : openStream(dial, kSource, kEndless);
  if (!bulk) {
    out.latency.error = "bulk stream: " + bulk.error();
    return out;
  }
  std::atomic<std::uint64_t> moved{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread mover([&] {
    std::vector<char> buffer(kIoSize);
    while (!stop) {
      if (direction == Direction::Up) {
        if (!(*bulk)->writeAll(filler())) break;
        moved += kIoSize;
      } else {
        auto n = (*bulk)->readSome(buffer);
        if (!n || *n == 0) break;
        moved += *n;
      }
    }
    ended = !stop;
  });
  // Under way first: 16 MiB moved, or two seconds.
  const auto waitUntil = Clock::now() + 2s;
  while (moved < (16u << 20) && Clock::now() < waitUntil) std::this_thread::sleep_for(1ms);
  const std::uint64_t before = moved;
  const auto began = Clock::now();
  out.latency = roundTrips(dial, count, 30s);
  out.bulkMBps = mbPerSecond(moved - before, Clock::now() - began);
  if (ended) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "the bulk stream ended after %.1f MiB", moved / 1048576.0);
    out.bulkError = buf;
  }
  stop = true;
  (*bulk)->shutdown();
  mover.join();
  return out;
}

struct ActiveRun {
  double mbps = 0;  // echoed bytes per second over all active streams
  Latency latency;  // per 64 KiB echo round trip
  std::string error;
};

enum class Stall { No, Yes };

/// `streams` echo streams, each sending 64 KiB and reading it back, for
/// `length`; with a stall, beside one stream whose game never reads while
/// its player keeps sending.
inline ActiveRun activeBesideStall(const Dialer& dial, GameServer& game, std::size_t streams, Clock::duration length,
                                   Stall stall) {
  ActiveRun out;
  // The active streams are open before the stall begins, as a game's other
  // players are when one of them stops reading.
  std::vector<ConnPtr> players;
  for (std::size_t i = 0; i < streams && out.error.empty(); ++i) {
    auto conn = openStream(dial, kEcho, 0, 5s);
    if (!conn) {
      out.error = "active stream: " + conn.error();
    } else {
      players.push_back(*conn);
    }
  }
  ConnPtr stalled;
  std::thread stalledWriter;
  std::atomic<std::uint64_t> stalledSent{0};
  if (stall == Stall::Yes && out.error.empty()) {
    auto conn = openStream(dial, kHold, 0);
    if (!conn) {
      out.error = "stalled stream: " + conn.error();
    } else {
      stalled = *conn;
      stalledWriter = std::thread([&] {
        while (stalled->writeAll(filler())) stalledSent += kIoSize;
      });
      // Every buffer on its way full: nothing more goes for 200 ms (or 10 s passed).
      const auto giveUp = Clock::now() + 10s;
      std::uint64_t last = ~0ull;
      auto quietSince = Clock::now();
      while (Clock::now() < giveUp) {
        const std::uint64_t now = stalledSent;
        if (now != last) {
          last = now;
          quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 200ms) {
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> samples;
  const auto began = Clock::now();
  std::vector<std::thread> workers;
  for (auto& player : players) {
    workers.emplace_back([&, player] {
      std::vector<char> buffer(kIoSize);
      std::vector<double> mine;
      while (!stop) {
        const auto sent = Clock::now();
        const bool ok = player->writeAll(filler()) && player->readFull(buffer);
        if (ok) echoed += kIoSize;
        mine.push_back(micros(Clock::now() - sent));
        if (!ok) break;
      }
      std::lock_guard lock(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  const std::uint64_t moved = echoed;
  const auto took = Clock::now() - began;
  // A round trip blocked on a frozen path ends here; it counts as lasting
  // until now.
  std::this_thread::sleep_for(200ms);
  for (auto& player : players) player->shutdown();
  for (auto& worker : workers) worker.join();
  out.mbps = mbPerSecond(moved, took);
  out.latency = percentiles(std::move(samples));
  if (stalled) {
    game.releaseHeld();
    stalled->shutdown();
    stalledWriter.join();
  }
  return out;
}

struct ManyResult {
  std::size_t streams = 0;
  std::size_t errors = 0;
  std::string firstError;
  double seconds = 0;
  ProcStatus before;   // the host before the first stream
  ProcStatus allOpen;  // with every stream open and idle
  ProcStatus peak;
};

/// `count` streams at once: each opens, echoes 1 KiB, and waits until all
/// have; then all close. `host` reports the host process.
inline ManyResult manyStreams(const Dialer& dial, std::size_t count, const std::function<ProcStatus()>& host) {
  ManyResult out;
  out.streams = count;
  out.before = host();
  PeakSampler sampler(host);
  std::mutex mu;
  std::condition_variable changed;
  std::size_t arrived = 0;
  bool release = false;
  std::vector<std::string> errors;
  const auto began = Clock::now();
  std::vector<std::thread> players;
  players.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    players.emplace_back([&, i] {
      std::string error;
      ConnPtr conn;
      if (auto opened = openStream(dial, kEcho, 0, 30s); !opened) {
        error = opened.error();
      } else {
        conn = *opened;
        const std::string_view payload = Pattern::at(i * 1024, 1024);
        std::string reply(1024, '\0');
        conn->setReadDeadline(Clock::now() + 30s);
        if (auto sent = conn->writeAll(payload); !sent) {
          error = "send: " + sent.error();
        } else if (auto got = conn->readFull(reply); !got) {
          error = "echo: " + got.error();
        } else if (reply != payload) {
          error = "echo: wrong bytes";
        }
      }
      std::unique_lock lock(mu);
      if (!error.empty()) errors.push_back(error);
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      lock.unlock();
      if (conn) conn->shutdown();
    });
  }
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return arrived == count; });
  }
  out.allOpen = host();
  {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
  for (auto& player : players) player.join();
  out.seconds = seconds(Clock::now() - began);
  out.peak = sampler.stop();
  out.errors = errors.size();
  if (!errors.empty()) out.firstError = errors.front();
  return out;
}

struct Transfer {
  bool intact = false;
  std::uint64_t bytes = 0;  // that arrived
  double mbps = 0;
  std::string error;
};

/// A transfer of the pattern in one direction, checked on arrival. A
/// player with a nonzero `pause` reads 64 KiB, then waits that long.
inline Transfer verifiedTransfer(const Dialer& dial, std::uint64_t bytes, Direction direction,
                                 Clock::duration pause = {}) {
  Transfer out;
  auto conn = openStream(dial, direction == Direction::Up ? kSinkPattern : kSourcePattern, bytes);
  if (!conn) {
    out.error = conn.error();
    return out;
  }
  TcpConn& player = **conn;
  const auto began = Clock::now();
  player.setReadDeadline(Clock::now() + 300s);
  if (direction == Direction::Up) {
    for (std::uint64_t sent = 0; sent < bytes && out.error.empty();) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoSize, bytes - sent));
      if (auto ok = player.writeAll(Pattern::at(sent, n)); !ok)
        out.error = "after " + std::to_string(sent) + " bytes: " + ok.error();
      sent += n;
    }
    char answer = 0;
    if (out.error.empty()) {
      if (auto got = player.readFull({&answer, 1}); !got) out.error = "no confirmation: " + got.error();
    }
    out.intact = answer == 'd';
    out.bytes = out.intact ? bytes : 0;
    if (answer == 'x') out.error = "the game got different bytes";
  } else {
    std::vector<char> buffer(kIoSize);
    bool same = true;
    while (out.bytes < bytes) {
      auto n = player.readSome(buffer);
      if (!n || *n == 0) {
        out.error = "the stream ended after " + std::to_string(out.bytes) + " bytes" + (n ? "" : ": " + n.error());
        break;
      }
      if (same) same = Pattern::matches(out.bytes, {buffer.data(), *n});
      out.bytes += *n;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    out.intact = same && out.bytes == bytes;
    if (!same) out.error = "different bytes arrived";
  }
  out.mbps = mbPerSecond(out.bytes, Clock::now() - began);
  player.shutdown();
  return out;
}

template <typename F>
Rate median3(F measure) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    Rate r = measure();
    if (!r) return r;
    runs.push_back(*r);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// ---- The report ------------------------------------------------------------

/// One figure: direct and through the path under test, in the same run.
struct Figure {
  std::string key;   // for the JSON file
  std::string name;  // for the table
  std::string unit;
  std::optional<double> direct;
  std::optional<double> via;
  std::string note;
};

inline std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string jsonNumber(std::optional<double> v) {
  if (!v) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", *v);
  return buf;
}

class Report {
 public:
  Report(std::string program, std::string viaName, bool quick)
      : program_(std::move(program)), viaName_(std::move(viaName)), quick_(quick) {
    std::printf("%s (%s mode), %u hardware threads; each row: direct loopback TCP, then %s, in the same run\n",
                program_.c_str(), quick ? "quick" : "full", std::thread::hardware_concurrency(), viaName_.c_str());
    std::printf("%-44s %12s %12s %7s  %s\n", "", "direct", viaName_.substr(0, 12).c_str(), "ratio", "unit / note");
    std::fflush(stdout);
  }

  void add(Figure f) {
    const auto cell = [](std::optional<double> v) {
      char buf[32];
      if (!v) return std::string("-");
      std::snprintf(buf, sizeof buf, *v >= 100 ? "%.0f" : "%.3g", *v);
      return std::string(buf);
    };
    std::string ratio = "-";
    if (f.direct && f.via && *f.direct != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", *f.via / *f.direct);
      ratio = buf;
    }
    std::printf("%-44s %12s %12s %7s  %s%s%s\n", f.name.c_str(), cell(f.direct).c_str(), cell(f.via).c_str(),
                ratio.c_str(), f.unit.c_str(), f.note.empty() ? "" : "  ", f.note.c_str());
    std::fflush(stdout);
    figures_.push_back(std::move(f));
  }

  /// A figure measured on both paths, or the error of the one that failed.
  void rate(const std::string& key, const std::string& name, const Rate& direct, const Rate& via) {
    std::string note;
    if (!direct) note += "direct failed: " + direct.error() + ". ";
    if (!via) note += viaName_ + " failed: " + via.error();
    add({key, name, "MB/s", direct ? std::optional(*direct) : std::nullopt, via ? std::optional(*via) : std::nullopt,
         note});
  }

  void latency(const std::string& key, const std::string& name, const Latency& direct, const Latency& via) {
    std::string note;
    if (!direct.error.empty()) note += "direct: " + direct.error + ". ";
    if (!via.error.empty()) note += viaName_ + ": " + via.error + " after " + std::to_string(via.samples) + " samples";
    add({key + ".p50", name + " p50", "us", direct.p50, via.p50, ""});
    add({key + ".p99", name + " p99", "us", direct.p99, via.p99, ""});
    add({key + ".p999", name + " p99.9", "us", direct.p999, via.p999, note});
  }

  void text(const std::string& line) {
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    notes_.push_back(line);
  }

  bool write(const std::string& path, const std::map<std::string, std::string>& context) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << "{\n  \"program\": " << jsonText(program_) << ",\n  \"mode\": " << jsonText(quick_ ? "quick" : "full")
         << ",\n  \"via\": " << jsonText(viaName_)
         << ",\n  \"hardwareThreads\": " << std::thread::hardware_concurrency() << ",\n  \"context\": {";
    bool first = true;
    for (const auto& [k, v] : context) {
      file << (first ? "\n" : ",\n") << "    " << jsonText(k) << ": " << jsonText(v);
      first = false;
    }
    file << "\n  },\n  \"figures\": [";
    first = true;
    for (const Figure& f : figures_) {
      file << (first ? "\n" : ",\n") << "    {\"key\": " << jsonText(f.key) << ", \"name\": " << jsonText(f.name)
           << ", \"unit\": " << jsonText(f.unit) << ", \"direct\": " << jsonNumber(f.direct)
           << ", \"via\": " << jsonNumber(f.via) << ", \"ratio\": "
           << jsonNumber(f.direct && f.via && *f.direct != 0 ? std::optional(*f.via / *f.direct) : std::nullopt)
           << ", \"note\": " << jsonText(f.note) << "}";
      first = false;
    }
    file << "\n  ],\n  \"targets\": [";
    first = true;
    for (const auto& [what, met] : targets_) {
      file << (first ? "\n" : ",\n") << "    {\"target\": " << jsonText(what)
           << ", \"met\": " << (met ? "true" : "false") << "}";
      first = false;
    }
    file << "\n  ],\n  \"notes\": [";
    first = true;
    for (const std::string& n : notes_) {
      file << (first ? "\n" : ",\n") << "    " << jsonText(n);
      first = false;
    }
    file << "\n  ]\n}\n";
    return static_cast<bool>(file);
  }

  const std::string& viaName() const { return viaName_; }

  const Figure* find(const std::string& key) const {
    for (const Figure& f : figures_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

  /// One of the figures to reach, judged on the path under test.
  bool target(const std::string& what, bool met) {
    std::printf("target %-60s %s\n", what.c_str(), met ? "met" : "MISSED");
    std::fflush(stdout);
    targets_.emplace_back(what, met);
    return met;
  }

 private:
  std::string program_;
  std::string viaName_;
  bool quick_;
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
  std::vector<std::pair<std::string, bool>> targets_;
};

// ---- The suite -------------------------------------------------------------

/// The path under test, as each program provides it.
class Rig {
 public:
  virtual ~Rig() = default;
  /// A player connection through the path under test.
  virtual std::expected<ConnPtr, std::string> dialVia() = 0;
  /// Called before each case: a path a previous case broke is mended here.
  virtual void freshen() {}
  /// The process that hosts the link (for the many-streams case).
  virtual ProcStatus hostStatus() = 0;
  virtual std::string hostLabel() = 0;
  /// Whether hostStatus() measures the host alone.
  virtual bool hostAlone() { return true; }
  /// Lines worth showing after the table (the relay's own diagnostics).
  virtual std::vector<std::string> afterwords() { return {}; }
};

struct SuiteOptions {
  bool quick = false;
  std::uint64_t bulkBytes = 1ull << 30;
  int roundTrips = 20'000;
  std::size_t manyStreams = 1000;
  Clock::duration activeLength = 3s;
};

inline SuiteOptions suiteOptions(bool quick) {
  SuiteOptions o;
  o.quick = quick;
  if (quick) {
    o.bulkBytes = 64ull << 20;
    o.roundTrips = 2'000;
    o.manyStreams = 100;
    o.activeLength = 500ms;
  }
  return o;
}

/// Every case, direct and through the rig, into the report; whether the
/// path met every target.
inline bool runSuite(Report& report, Rig& rig, GameServer& game, const SuiteOptions& o) {
  const Dialer direct = dialPort(game.port());
  const Dialer through = [&rig] { return rig.dialVia(); };
  const std::uint64_t bytes = o.bulkBytes;
  const auto both = [&](auto measure) {
    auto d = measure(direct);
    rig.freshen();
    auto v = measure(through);
    rig.freshen();
    return std::pair(d, v);
  };
  rig.freshen();

  {
    auto [d, v] = both([&](const Dialer& p) { return median3([&] { return upload(p, bytes, 1); }); });
    report.rate("upload.1", "1 stream player -> game", d, v);
  }
  {
    auto [d, v] = both([&](const Dialer& p) { return median3([&] { return download(p, bytes, 1); }); });
    report.rate("download.1", "1 stream game -> player", d, v);
  }
  {
    auto [d, v] = both([&](const Dialer& p) { return upload(p, bytes, 8); });
    report.rate("upload.8", "8 streams player -> game (sum)", d, v);
  }
  {
    auto [d, v] = both([&](const Dialer& p) { return download(p, bytes, 8); });
    report.rate("download.8", "8 streams game -> player (sum)", d, v);
  }
  {
    auto [d, v] = both([&](const Dialer& p) { return roundTrips(p, o.roundTrips); });
    report.latency("rtt.idle", "64 B round trip, idle,", d, v);
  }
  std::string bulkUpError, bulkDownError;
  for (const Direction dir : {Direction::Up, Direction::Down}) {
    const bool up = dir == Direction::Up;
    auto [d, v] = both([&](const Dialer& p) { return roundTripsDuringBulk(p, o.roundTrips, dir); });
    const std::string what = up ? "bulk player -> game" : "bulk game -> player";
    report.latency(up ? "rtt.bulkUp" : "rtt.bulkDown", "64 B round trip, " + what + ",", d.latency, v.latency);
    std::string note = d.bulkError.empty() ? "" : "direct: " + d.bulkError + ". ";
    if (!v.bulkError.empty()) note += report.viaName() + ": " + v.bulkError;
    report.add({up ? "rtt.bulkUp.bulk" : "rtt.bulkDown.bulk", "  the bulk stream meanwhile", "MB/s", d.bulkMBps,
                v.bulkMBps, note});
    (up ? bulkUpError : bulkDownError) = v.bulkError;
  }
  {
    auto [d0, v0] = both([&](const Dialer& p) { return activeBesideStall(p, game, 8, o.activeLength, Stall::No); });
    auto [d1, v1] = both([&](const Dialer& p) { return activeBesideStall(p, game, 8, o.activeLength, Stall::Yes); });
    const auto err = [](const ActiveRun& r) { return r.error.empty() ? std::string() : r.error + ". "; };
    report.add({"active8.mbps", "8 echo streams (64 KiB echoes), sum", "MB/s", d0.mbps, v0.mbps, err(d0) + err(v0)});
    const auto p99 = [](const ActiveRun& r) { return r.latency.samples ? std::optional(r.latency.p99) : std::nullopt; };
    report.add({"active8.p99", "8 echo streams, echo p99", "us", p99(d0), p99(v0), ""});
    report.add(
        {"stall.mbps", "the same beside 1 stalled game socket, sum", "MB/s", d1.mbps, v1.mbps, err(d1) + err(v1)});
    report.add({"stall.p99", "the same beside 1 stalled game socket, p99", "us", p99(d1), p99(v1),
                "an echo still waiting at the end counts as lasting until then"});
    const auto share = [](double a, double b) { return b > 0 ? std::optional(a / b) : std::nullopt; };
    report.add({"stall.keptThroughput", "  throughput kept with the stall (x of without)", "x", share(d1.mbps, d0.mbps),
                share(v1.mbps, v0.mbps), "target >= 0.8"});
    const auto growth = [&](const ActiveRun& with, const ActiveRun& without) {
      return with.latency.samples && without.latency.samples ? share(with.latency.p99, without.latency.p99)
                                                             : std::nullopt;
    };
    report.add({"stall.p99Growth", "  p99 with the stall (x of without)", "x", growth(d1, d0), growth(v1, v0),
                "target <= 1.5"});
  }
  {
    const auto self = [] { return procStatus("self"); };
    const ManyResult d = manyStreams(direct, o.manyStreams, self);
    rig.freshen();
    const ManyResult v = manyStreams(through, o.manyStreams, [&rig] { return rig.hostStatus(); });
    rig.freshen();
    const std::string n = std::to_string(o.manyStreams);
    const auto note = [](const ManyResult& r) {
      return r.firstError.empty() ? std::string() : "first error: " + r.firstError;
    };
    report.add({"many.seconds", n + " streams open, echo 1 KiB, close: time", "s", d.seconds, v.seconds, ""});
    report.add({"many.errors", n + " streams: errors", "streams", static_cast<double>(d.errors),
                static_cast<double>(v.errors), note(v)});
    const auto kib = [](const ManyResult& r) { return static_cast<double>(r.peak.rssKiB); };
    const auto threads = [](const ManyResult& r) { return static_cast<double>(r.peak.threads); };
    const auto perStream = [&](const ManyResult& r) {
      // Per stream that did open: a path that refused some has fewer to pay for.
      const std::size_t open = r.streams - r.errors;
      return open == 0 ? 0.0 : (static_cast<double>(r.allOpen.rssKiB) - static_cast<double>(r.before.rssKiB)) / open;
    };
    report.add({"many.peakThreads", n + " streams: peak threads", "threads", threads(d), threads(v),
                "direct: this process; via: " + rig.hostLabel()});
    report.add({"many.peakRssKiB", n + " streams: peak RSS", "KiB", kib(d), kib(v),
                "idle before: " + std::to_string(d.before.rssKiB) + " / " + std::to_string(v.before.rssKiB) + " KiB"});
    report.add({"many.rssPerOpenStreamKiB", n + " streams: RSS per open stream", "KiB", perStream(d), perStream(v),
                "each stream open and idle, above the process before; target <= 64"});
  }
  for (const Direction dir : {Direction::Down, Direction::Up}) {
    const bool up = dir == Direction::Up;
    auto [d, v] = both([&](const Dialer& p) { return verifiedTransfer(p, bytes, dir); });
    const std::string size = std::to_string(bytes >> 20) + " MiB";
    const std::string what = up ? "player -> game" : "game -> player";
    report.add(
        {up ? "bulk.up" : "bulk.down", size + " checked " + what, "MB/s",
         d.intact ? std::optional(d.mbps) : std::nullopt, v.intact ? std::optional(v.mbps) : std::nullopt,
         std::string(v.intact ? "intact" : "FAILED: " + v.error) + (d.intact ? "" : "; direct FAILED: " + d.error)});
  }
  {
    const std::uint64_t slowBytes = o.quick ? (4u << 20) : (16u << 20);
    auto [d, v] = both([&](const Dialer& p) { return verifiedTransfer(p, slowBytes, Direction::Down, 10ms); });
    report.add({"bulk.slowReader", std::to_string(slowBytes >> 20) + " MiB to a player reading 64 KiB / 10 ms",
                "MiB arrived", d.bytes / 1048576.0, v.bytes / 1048576.0,
                std::string(v.intact ? "intact" : "FAILED: " + v.error)});
  }

  const auto via = [&](const std::string& key) -> std::optional<double> {
    const Figure* f = report.find(key);
    return f ? f->via : std::nullopt;
  };
  const auto ratio = [&](const std::string& key) -> std::optional<double> {
    const Figure* f = report.find(key);
    if (!f || !f->via || !f->direct || *f->direct == 0) return std::nullopt;
    return *f->via / *f->direct;
  };
  const auto atLeast = [](std::optional<double> v, double bound) { return v && *v >= bound; };
  const auto atMost = [](std::optional<double> v, double bound) { return v && *v <= bound; };
  bool met = true;
  met &= report.target("1 stream player -> game >= 0.5 of direct", atLeast(ratio("upload.1"), 0.5));
  met &= report.target("1 stream game -> player >= 0.5 of direct", atLeast(ratio("download.1"), 0.5));
  met &= report.target("bulk checked game -> player intact", via("bulk.down").has_value());
  met &= report.target("bulk checked player -> game intact", via("bulk.up").has_value());
  // Round trips beside a bulk stream that died early were not measured during bulk.
  met &= report.target("64 B p99 during bulk player -> game <= 1 ms",
                       bulkUpError.empty() && atMost(via("rtt.bulkUp.p99"), 1000));
  met &= report.target("64 B p99 during bulk game -> player <= 1 ms",
                       bulkDownError.empty() && atMost(via("rtt.bulkDown.p99"), 1000));
  met &= report.target("stalled game: others keep >= 0.8 of throughput", atLeast(via("stall.keptThroughput"), 0.8));
  met &= report.target("stalled game: others' p99 <= 1.5 x", atMost(via("stall.p99Growth"), 1.5));
  met &= report.target(std::to_string(o.manyStreams) + " streams: zero errors", atMost(via("many.errors"), 0));
  if (rig.hostAlone()) {
    met &= report.target("RSS <= 64 KiB per open stream", atMost(via("many.rssPerOpenStreamKiB"), 64));
  } else {
    report.text("RSS per open stream is not judged here: the host shares this process with the benchmark");
  }
  return met;
}

}  // namespace bench
