#include "lan/link.hpp"

#include <array>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lan/frame.hpp"
#include "platform/system.hpp"
#include "platform/tcp.hpp"

namespace lan {
namespace {

using platform::TcpConn;
using ConnPtr = std::shared_ptr<TcpConn>;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakeFrames = 4;
constexpr std::string_view kRejected = "服务器拒绝了链路（房间不存在或登录已失效，请重开房间）";

// ---- Debug log -------------------------------------------------------------

std::mutex& debugLogMutex() {
  static std::mutex* mu = new std::mutex;  // lives as long as the engine's threads
  return *mu;
}

bool debugEnabled() { return !platform::getEnv("DOVREL_DEBUG_LINK").value_or("").empty(); }

std::filesystem::path debugLogPath() {
  const std::string exe = platform::executablePath();
  std::filesystem::path folder = ".";
  if (!exe.empty()) {
    folder = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(exe.data()), exe.size()))
                 .parent_path();
  }
  return folder / "link-debug.log";
}

/// Appends "HH:MM:SS.mmm line" to link-debug.log beside the executable while
/// DOVREL_DEBUG_LINK is set; a line that cannot be written is dropped.
void dbgLink(const std::string& line) {
  if (!debugEnabled()) return;
  // Opened for each line rather than held open, so the log can be removed
  // or moved aside on Windows while the client runs.
  std::lock_guard lock(debugLogMutex());
  std::ofstream file(debugLogPath(), std::ios::app | std::ios::binary);
  if (!file) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = platform::localTime(seconds);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  file << stamp << line << '\n';
}

// ---- Threads ---------------------------------------------------------------

// Owns the engine's threads. A thread that ends records itself; finished
// threads are joined by the next spawn or look-up, so none is ever detached
// and none outlives its record.
class ThreadSet {
 public:
  void spawn(std::function<void()> body) {
    std::lock_guard lock(mu_);
    reapLocked();
    const std::uint64_t id = nextId_++;
    threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                       try {
                         body();
                       } catch (...) {
                         // A thread never lets an exception escape.
                       }
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       changed_.notify_all();
                     }));
  }

  std::size_t alive() {
    std::lock_guard lock(mu_);
    reapLocked();
    return threads_.size();
  }

  bool waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const bool idle = changed_.wait_for(lock, timeout, [this] { return finished_.size() == threads_.size(); });
    reapLocked();
    return idle;
  }

 private:
  // A finished thread has left its body and released mu_ for the last time
  // once mu_ is ours, so joining it here cannot block for long.
  void reapLocked() {
    for (const std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

// ---- The link --------------------------------------------------------------

struct Pending {
  std::vector<std::string> chunks;
  std::size_t bytes = 0;
};

class HostLink {
 public:
  /// Guards every field below and serialises the frames written to conn.
  std::mutex mu;
  ConnPtr conn;
  std::int64_t local = 0;
  std::unordered_map<std::uint32_t, ConnPtr> streams;
  /// Data for streams whose local connection is still being made.
  std::unordered_map<std::uint32_t, Pending> pending;
  bool running = false;
  /// Streams whose local connect is under way.
  std::unordered_set<std::uint32_t> opening;
  /// Local connections made but not yet in `streams`: their queued data is
  /// being written. Kept here so that stopping the link can wake a writer
  /// blocked on a game that does not read.
  std::unordered_map<std::uint32_t, ConnPtr> handingOver;
  /// Streams the relay closed (or that overflowed their queue) while their
  /// local connect was under way: they close as soon as it completes.
  std::unordered_set<std::uint32_t> closedEarly;
  /// Bumped whenever the link is stopped or replaced. Every thread carries
  /// the generation of the link it was started for and changes nothing once
  /// that is no longer current, so the clean-up of an old link never touches
  /// a new one: no clearing of its running flag, no removal of its streams,
  /// no frames on its connection.
  std::uint64_t generation = 0;

  ThreadSet threads;

  void serve(const ConnPtr& link, std::uint64_t gen);
  void openStream(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid);

 private:
  void onOpen(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid);
  void onData(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid,
              std::span<const std::string_view> payloads);
  void onClose(std::uint64_t gen, std::uint32_t sid);
  void sendClose(TcpConn& link, std::uint32_t sid) { (void)writeFrame(link, &mu, kClose, sid, {}); }
};

HostLink& hostLink() {
  static HostLink* link = new HostLink;  // one per process, never destroyed
  return *link;
}

/// What StopHost and a replacing StartHost take out of the link; closed
/// after the lock is released.
struct Detached {
  ConnPtr conn;
  std::unordered_map<std::uint32_t, ConnPtr> streams;
  std::unordered_map<std::uint32_t, ConnPtr> handingOver;

  void close() {
    for (auto& [sid, local] : streams) local->shutdown();
    for (auto& [sid, local] : handingOver) local->shutdown();
    if (conn) conn->shutdown();
  }
};

Detached detachLocked(HostLink& link) {
  Detached out{std::move(link.conn), std::move(link.streams), std::move(link.handingOver)};
  link.conn.reset();
  link.streams.clear();
  link.handingOver.clear();
  link.pending.clear();
  link.opening.clear();
  link.closedEarly.clear();
  link.running = false;
  ++link.generation;
  return out;
}

void HostLink::serve(const ConnPtr& link, std::uint64_t gen) {
  FrameReader reader(*link);
  std::vector<std::string_view> batch;
  std::string exitReason;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      exitReason = std::move(frame.error());
      break;
    }
    switch (frame->type) {
      case kOpen:
        onOpen(link, gen, frame->streamId);
        break;
      case kData:
        // DATA frames of the same stream that are already buffered go to the
        // game in one gathered write.
        batch.assign(1, frame->payload);
        while (reader.frameBuffered()) {
          const auto header = reader.peekHeader();
          if (header->type != kData || header->streamId != frame->streamId) break;
          batch.push_back(reader.next()->payload);
        }
        onData(link, gen, frame->streamId, batch);
        break;
      case kClose:
        onClose(gen, frame->streamId);
        break;
      case kPing:
        (void)writeFrame(*link, &mu, kPing, frame->streamId, {});
        break;
      default:
        break;
    }
  }
  dbgLink("serve exit: " + exitReason);
  std::lock_guard lock(mu);
  if (generation == gen) running = false;
}

void HostLink::onOpen(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid) {
  dbgLink("OPEN sid=" + std::to_string(sid));
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    opening.insert(sid);
  }
  threads.spawn([this, link, gen, sid] { openStream(link, gen, sid); });
}

void HostLink::onData(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid,
                      std::span<const std::string_view> payloads) {
  ConnPtr local;
  bool overflow = false;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    if (auto it = streams.find(sid); it != streams.end()) {
      local = it->second;
    } else if (opening.contains(sid) && !closedEarly.contains(sid)) {
      Pending& queue = pending[sid];
      for (const std::string_view payload : payloads) {
        if (queue.bytes + payload.size() > kPendingLimitPerStream) {
          pending.erase(sid);
          closedEarly.insert(sid);
          overflow = true;
          break;
        }
        queue.bytes += payload.size();
        queue.chunks.emplace_back(payload);
      }
    }
    // Anything else is for a stream that is not open: dropped.
  }
  if (overflow) sendClose(*link, sid);
  if (local && !local->writeAll(payloads)) local->shutdown();  // the stream thread ends the stream
}

void HostLink::onClose(std::uint64_t gen, std::uint32_t sid) {
  dbgLink("CLOSE sid=" + std::to_string(sid));
  ConnPtr local;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    if (auto it = streams.find(sid); it != streams.end()) {
      local = std::move(it->second);
      streams.erase(it);
    } else if (opening.contains(sid)) {
      closedEarly.insert(sid);  // what was queued before the CLOSE is still delivered
    }
  }
  if (local) local->shutdown();
}

void HostLink::openStream(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid) {
  std::int64_t port;
  {
    std::lock_guard lock(mu);
    port = local;
  }
  auto dialed = port > 0 && port <= 65535
                    ? TcpConn::connect("127.0.0.1", static_cast<std::uint16_t>(port), linkTiming().localConnect)
                    : std::unexpected("dial tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
  if (!dialed) {
    dbgLink("dial local " + std::to_string(port) + " failed: " + dialed.error());
    bool current;
    {
      std::lock_guard lock(mu);
      current = generation == gen;
      if (current) {
        opening.erase(sid);
        closedEarly.erase(sid);
        pending.erase(sid);  // nobody will ever take it
      }
    }
    if (current) sendClose(*link, sid);
    return;
  }
  const ConnPtr game = std::move(*dialed);

  // Hand-over of the queue. Chunks are written without the lock, and the
  // stream becomes visible in `streams` only in the same critical section
  // that finds its queue empty. Until then the serve loop keeps queueing, so
  // data that arrives later can never overtake queued data.
  bool stale = false;
  bool closed = false;
  bool writeFailed = false;
  for (;;) {
    std::vector<std::string> chunks;
    {
      std::lock_guard lock(mu);
      if (generation != gen) {
        stale = true;
        break;
      }
      auto it = pending.find(sid);
      if (it == pending.end() || it->second.chunks.empty()) {
        pending.erase(sid);
        opening.erase(sid);
        handingOver.erase(sid);
        if (closedEarly.erase(sid) > 0) {
          closed = true;
        } else {
          streams[sid] = game;
        }
        break;
      }
      chunks = std::move(it->second.chunks);
      it->second = Pending{};
      handingOver[sid] = game;
    }
    for (const std::string& chunk : chunks) {
      if (!writeFailed && !game->writeAll(chunk)) writeFailed = true;  // the rest is dropped
    }
  }
  dbgLink("stream " + std::to_string(sid) + " ready");
  if (stale) {
    game->shutdown();
    return;
  }
  if (closed) {
    game->shutdown();
    dbgLink("stream " + std::to_string(sid) + " closed");
    return;
  }

  std::array<char, kMaxDataChunk> buffer;
  for (;;) {
    auto got = game->readSome(buffer);
    if (!got || *got == 0) break;
    if (!writeFrame(*link, &mu, kData, sid, {buffer.data(), *got})) break;
  }

  bool current;
  {
    std::lock_guard lock(mu);
    current = generation == gen;
    if (current) {
      if (auto it = streams.find(sid); it != streams.end() && it->second == game) streams.erase(it);
    }
  }
  if (current) sendClose(*link, sid);
  game->shutdown();
  dbgLink("stream " + std::to_string(sid) + " closed");
}

}  // namespace

LinkTiming& linkTiming() {
  static LinkTiming timing;
  return timing;
}

std::expected<void, std::string> StartHost(const std::string& relayHost, std::int64_t relayPort,
                                           const std::string& linkKey, const std::string& roomId,
                                           std::int64_t localPort) {
  StopHost();
  HostLink& link = hostLink();
  const std::string address = relayHost + ":" + std::to_string(relayPort);

  auto dialed = relayPort > 0 && relayPort <= 65535
                    ? TcpConn::connect(relayHost, static_cast<std::uint16_t>(relayPort), linkTiming().relayConnect)
                    : std::unexpected("dial tcp " + address + ": invalid port");
  if (!dialed) return std::unexpected("连不上中转服务器 " + address + ": " + dialed.error());
  ConnPtr conn = std::move(*dialed);

  if (auto sent = conn->writeAll(handshakeLine(linkKey, roomId)); !sent) {
    conn->shutdown();
    return std::unexpected("发送房间信息失败: " + sent.error());
  }

  conn->setReadDeadline(Clock::now() + linkTiming().handshake);
  bool accepted = false;
  for (int i = 0; i < kHandshakeFrames && !accepted; ++i) {
    auto frame = readFrame(*conn);
    if (!frame) break;
    accepted = frame->type == kPing;
  }
  conn->setReadDeadline(std::nullopt);
  if (!accepted) {
    conn->shutdown();
    return std::unexpected(std::string(kRejected));
  }

  const std::int64_t used = localPort > 0 ? localPort : kDefaultGamePort;
  std::uint64_t gen;
  Detached replaced;
  {
    std::lock_guard lock(link.mu);
    // A StartHost running at the same time may have installed its link
    // meanwhile; this one replaces it like StopHost would.
    replaced = detachLocked(link);
    link.conn = conn;
    link.local = used;
    link.running = true;
    gen = link.generation;
  }
  replaced.close();
  dbgLink("link ready room=" + roomId + " local=" + std::to_string(used));
  link.threads.spawn([&link, conn, gen] { link.serve(conn, gen); });
  return {};
}

void StopHost() {
  HostLink& link = hostLink();
  Detached stopped;
  {
    std::lock_guard lock(link.mu);
    stopped = detachLocked(link);
  }
  stopped.close();
}

bool HostRunning() {
  HostLink& link = hostLink();
  std::lock_guard lock(link.mu);
  return link.running;
}

LinkStats linkStats() {
  HostLink& link = hostLink();
  LinkStats stats;
  stats.threads = link.threads.alive();
  std::lock_guard lock(link.mu);
  stats.streams = link.streams.size();
  stats.pendingStreams = link.pending.size();
  return stats;
}

bool waitForIdle(std::chrono::milliseconds timeout) { return hostLink().threads.waitIdle(timeout); }

}  // namespace lan
