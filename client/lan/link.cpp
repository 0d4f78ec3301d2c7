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
  /// Starts body on a thread of its own; an error when the system cannot
  /// start one, and then body never runs.
  std::expected<void, std::string> spawn(std::function<void()> body) {
    std::lock_guard lock(mu_);
    reapLocked();
    const std::uint64_t id = nextId_++;
    std::function<void()> run = [this, id, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A thread never lets an exception escape.
      }
      std::lock_guard lock(mu_);
      finished_.push_back(id);
      changed_.notify_all();
    };
    // The record exists before the thread does, so that a thread that ends at
    // once always finds it.
    auto slot = threads_.emplace(id, std::thread()).first;
    try {
      slot->second = starter_ ? starter_(std::move(run)) : std::thread(std::move(run));
    } catch (const std::exception& error) {
      threads_.erase(slot);
      return std::unexpected(std::string(error.what()));
    }
    if (!slot->second.joinable()) {
      threads_.erase(slot);
      return std::unexpected(std::string("no thread was started"));
    }
    return {};
  }

  void setStarter(ThreadStarter starter) {
    std::lock_guard lock(mu_);
    starter_ = std::move(starter);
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
  ThreadStarter starter_;
};

// ---- The link --------------------------------------------------------------

struct Pending {
  std::vector<std::string> chunks;
  std::size_t bytes = 0;
};

// One relayed stream, from its OPEN until its thread is done with it. The
// relay may reuse an id once the stream has ended, so a stream is known by
// this record, not by its id: a thread acts on the link only while the id
// still maps to its own record.
struct Stream {
  enum class Phase { Dialling, HandingOver, Open };
  Phase phase = Phase::Dialling;
  /// The game connection, from the hand-over on.
  ConnPtr local;
  /// Data waiting for the local connection, in arrival order.
  Pending pending;
  /// Our CLOSE for the stream is on the wire (or the stream was dropped for
  /// a reused id): no further frame of it may follow, and no data for it is
  /// taken any more.
  bool closeSent = false;
};
using StreamPtr = std::shared_ptr<Stream>;

class HostLink {
 public:
  /// Guards every field below and serialises the frames written to conn.
  std::mutex mu;
  ConnPtr conn;
  std::int64_t local = 0;
  /// Every stream from its OPEN until its thread has finished with it.
  std::unordered_map<std::uint32_t, StreamPtr> streams;
  bool running = false;
  /// Bumped whenever the link is stopped or replaced. Every thread carries
  /// the generation of the link it was started for and changes nothing once
  /// that is no longer current, so the clean-up of an old link never touches
  /// a new one: no clearing of its running flag, no removal of its streams,
  /// no frames on its connection.
  std::uint64_t generation = 0;

  ThreadSet threads;

  void serve(const ConnPtr& link, std::uint64_t gen) noexcept;
  void openStream(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid, const StreamPtr& self);

 private:
  void serveFrames(const ConnPtr& link, std::uint64_t gen, std::string& exitReason);
  void onOpen(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid);
  void onData(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid,
              std::span<const std::string_view> payloads);
  void onClose(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid);

  // Whether the stream still speaks for its id on the current link. Needs mu.
  bool ownsLocked(std::uint64_t gen, std::uint32_t sid, const StreamPtr& stream) const {
    if (generation != gen) return false;
    const auto it = streams.find(sid);
    return it != streams.end() && it->second == stream;
  }

  // The one CLOSE of a stream: sent at most once, by whichever event ends the
  // stream first. Needs mu, which also serialises the write, and ownership.
  static void closeLocked(TcpConn& link, std::uint32_t sid, Stream& stream) {
    if (stream.closeSent) return;
    stream.closeSent = true;
    (void)writeFrame(link, nullptr, kClose, sid, {});
  }
};

HostLink& hostLink() {
  static HostLink* link = new HostLink;  // one per process, never destroyed
  return *link;
}

/// What StopHost and a replacing StartHost take out of the link; closed
/// after the lock is released.
struct Detached {
  ConnPtr conn;
  std::vector<ConnPtr> locals;

  void close() {
    for (auto& local : locals) local->shutdown();
    if (conn) conn->shutdown();
  }
};

Detached detachLocked(HostLink& link) {
  Detached out{std::move(link.conn), {}};
  for (auto& [sid, stream] : link.streams) {
    if (stream->local) out.locals.push_back(stream->local);
  }
  link.conn.reset();
  link.streams.clear();
  link.running = false;
  ++link.generation;
  return out;
}

void HostLink::serve(const ConnPtr& link, std::uint64_t gen) noexcept {
  std::string exitReason;
  try {
    serveFrames(link, gen, exitReason);
  } catch (const std::exception& error) {
    exitReason = error.what();
  } catch (...) {
    exitReason = "unknown failure";
  }
  // Whatever ended the loop, a link without its reader must not count as
  // running, or it would never be restarted.
  try {
    dbgLink("serve exit: " + exitReason);
  } catch (...) {
  }
  std::lock_guard lock(mu);
  if (generation == gen) running = false;
}

void HostLink::serveFrames(const ConnPtr& link, std::uint64_t gen, std::string& exitReason) {
  FrameReader reader(*link);
  std::vector<std::string_view> batch;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      exitReason = std::move(frame.error());
      return;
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
        onClose(link, gen, frame->streamId);
        break;
      case kPing:
        (void)writeFrame(*link, &mu, kPing, frame->streamId, {});
        break;
      default:
        break;
    }
  }
}

void HostLink::onOpen(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid) {
  dbgLink("OPEN sid=" + std::to_string(sid));
  auto stream = std::make_shared<Stream>();
  ConnPtr replaced;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    // An OPEN for an id still in use means the relay has reused it: the old
    // stream is dropped without a frame, since any frame of it would now end
    // or feed the new one.
    if (auto it = streams.find(sid); it != streams.end()) {
      it->second->closeSent = true;
      replaced = it->second->local;
    }
    streams[sid] = stream;
  }
  if (replaced) replaced->shutdown();
  auto started = threads.spawn([this, link, gen, sid, stream] { openStream(link, gen, sid, stream); });
  if (started) return;
  // Without its thread the stream can never be served: it ends here, with
  // its one CLOSE. The link itself stays up for the streams that follow.
  dbgLink("stream " + std::to_string(sid) + " thread failed: " + started.error());
  std::lock_guard lock(mu);
  if (!ownsLocked(gen, sid, stream)) return;
  closeLocked(*link, sid, *stream);
  streams.erase(sid);
}

void HostLink::onData(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid,
                      std::span<const std::string_view> payloads) {
  ConnPtr local;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    const auto it = streams.find(sid);
    // Data for a stream that is not open, or whose CLOSE went out, is dropped.
    if (it == streams.end() || it->second->closeSent) return;
    Stream& stream = *it->second;
    if (stream.phase == Stream::Phase::Open) {
      local = stream.local;
    } else {
      Pending& queue = stream.pending;
      for (const std::string_view payload : payloads) {
        if (queue.bytes + payload.size() > kPendingLimitPerStream) {
          // The stream is dropped; its thread closes the game connection
          // once it gets that far.
          stream.pending = Pending{};
          closeLocked(*link, sid, stream);
          return;
        }
        queue.bytes += payload.size();
        queue.chunks.emplace_back(payload);
      }
    }
  }
  if (local && !local->writeAll(payloads)) local->shutdown();  // the stream thread ends the stream
}

void HostLink::onClose(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid) {
  dbgLink("CLOSE sid=" + std::to_string(sid));
  ConnPtr local;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    const auto it = streams.find(sid);
    if (it == streams.end()) return;
    Stream& stream = *it->second;
    // Answered at once, before any later frame is handled, so the answer can
    // never be taken for one about a new stream with the same id. Data queued
    // before the CLOSE still reaches the game; the game connection closes
    // after that.
    closeLocked(*link, sid, stream);
    if (stream.phase == Stream::Phase::Open) local = stream.local;
  }
  if (local) local->shutdown();
}

void HostLink::openStream(const ConnPtr& link, std::uint64_t gen, std::uint32_t sid, const StreamPtr& self) {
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
    std::lock_guard lock(mu);
    if (ownsLocked(gen, sid, self)) {
      closeLocked(*link, sid, *self);
      streams.erase(sid);  // its queue with it: nobody will ever take it
    }
    return;
  }
  const ConnPtr game = std::move(*dialed);

  // Hand-over of the queue. Chunks are written without the lock, and the
  // stream turns Open, which lets the serve loop write to the game itself,
  // only in the same critical section that finds its queue empty. Until then
  // the serve loop keeps queueing, so data that arrives later can never
  // overtake queued data.
  bool serving = false;
  bool writeFailed = false;
  for (;;) {
    std::vector<std::string> chunks;
    {
      std::lock_guard lock(mu);
      if (!ownsLocked(gen, sid, self)) break;
      // Kept in the record from now on, so that stopping the link can wake a
      // writer blocked on a game that does not read.
      self->local = game;
      if (self->pending.chunks.empty()) {
        if (self->closeSent) {
          streams.erase(sid);
        } else {
          self->phase = Stream::Phase::Open;
          serving = true;
        }
        self->pending = Pending{};
        break;
      }
      chunks = std::move(self->pending.chunks);
      self->pending = Pending{};
      self->phase = Stream::Phase::HandingOver;
    }
    for (const std::string& chunk : chunks) {
      if (!writeFailed && !game->writeAll(chunk)) writeFailed = true;  // the rest is dropped
    }
  }
  dbgLink("stream " + std::to_string(sid) + " ready");
  if (!serving) {
    game->shutdown();
    dbgLink("stream " + std::to_string(sid) + " closed");
    return;
  }

  std::array<char, kMaxDataChunk> buffer;
  for (;;) {
    auto got = game->readSome(buffer);
    if (!got || *got == 0) break;
    std::lock_guard lock(mu);
    // Once the stream has been closed or its id reused, nothing more of it
    // goes to the relay.
    if (!ownsLocked(gen, sid, self) || self->closeSent) break;
    if (!writeFrame(*link, nullptr, kData, sid, {buffer.data(), *got})) break;
  }

  {
    std::lock_guard lock(mu);
    if (ownsLocked(gen, sid, self)) {
      closeLocked(*link, sid, *self);
      streams.erase(sid);
    }
  }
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
  auto started = link.threads.spawn([&link, conn, gen] { link.serve(conn, gen); });
  if (started) return {};
  // A link nobody reads must not stay marked running, or it would never be
  // restarted: it ends here, and the caller learns why.
  Detached failed;
  {
    std::lock_guard lock(link.mu);
    if (link.generation == gen) failed = detachLocked(link);
  }
  failed.close();
  conn->shutdown();
  return std::unexpected("无法启动链路: " + started.error());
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
  for (const auto& [sid, stream] : link.streams) {
    if (stream->phase == Stream::Phase::Open) ++stats.streams;
    if (!stream->pending.chunks.empty()) ++stats.pendingStreams;
  }
  return stats;
}

void setThreadStarter(ThreadStarter starter) { hostLink().threads.setStarter(std::move(starter)); }

bool waitForIdle(std::chrono::milliseconds timeout) { return hostLink().threads.waitIdle(timeout); }

}  // namespace lan
