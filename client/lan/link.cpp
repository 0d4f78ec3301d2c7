#include "lan/link.hpp"

#include <array>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <span>
#include <utility>
#include <vector>

#include "lan/frame.hpp"
#include "lan/outbox.hpp"
#include "lan/window.hpp"
#include "platform/system.hpp"
#include "platform/tcp.hpp"

namespace lan {
namespace {

using platform::TcpConn;
using ConnPtr = std::shared_ptr<TcpConn>;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakeFrames = 4;
/// The link writer hands the system at most this much in one write, so that
/// one write's deadline is a fair measure of a relay that takes nothing.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::size_t kUnsentLimit = 128 * 1024;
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

// ---- Deadlines for writes -------------------------------------------------

// Shuts a connection down when a write on it has not finished by its
// deadline; the blocked write then returns with an error. Sockets here have
// read deadlines but no write deadlines, so one process-wide thread keeps
// them. It is started with the first deadline and lives as long as the
// process, like the link record.
class Watchdog {
 public:
  /// Arms a deadline for conn; an id for disarm().
  std::uint64_t arm(const ConnPtr& conn, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread(&Watchdog::run, this).detach();
        started_ = true;
      } catch (const std::exception&) {
        // Without the thread writes have no deadline; everything else works.
      }
    }
    const std::uint64_t id = nextId_++;
    entries_.emplace(id, Entry{conn, deadline});
    changed_.notify_one();
    return id;
  }

  /// False when the deadline had passed and the connection was shut down.
  bool disarm(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (entries_.erase(id) > 0) return true;
    return !fired_.erase(id);
  }

 private:
  struct Entry {
    ConnPtr conn;
    Clock::time_point deadline;
  };

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = std::ranges::min_element(entries_, {}, [](const auto& e) { return e.second.deadline; });
      // A copy: the entry may be gone by the time the wait ends.
      const Clock::time_point deadline = first->second.deadline;
      if (Clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      const ConnPtr conn = std::move(first->second.conn);
      fired_.insert(first->first);
      entries_.erase(first);
      lock.unlock();
      conn->shutdown();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool started_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::set<std::uint64_t> fired_;
};

Watchdog& watchdog() {
  static Watchdog* dog = new Watchdog;  // its thread outlives every static
  return *dog;
}

/// Writes parts to conn, shutting the connection down if that takes longer
/// than limit.
std::expected<void, std::string> writeWithin(const ConnPtr& conn, std::span<const std::string_view> parts,
                                             std::chrono::milliseconds limit) {
  const std::uint64_t guard = watchdog().arm(conn, Clock::now() + limit);
  auto written = conn->writeAll(parts);
  if (!watchdog().disarm(guard)) {
    return std::unexpected("write stalled for " + std::to_string(limit.count()) + " ms");
  }
  return written;
}

std::string frameBytes(std::uint8_t type, std::uint32_t sid, std::string_view payload = {}) {
  const auto header = encodeHeader(type, sid, static_cast<std::uint32_t>(payload.size()));
  std::string out(header.data(), header.size());
  out.append(payload);
  return out;
}

// ---- The link --------------------------------------------------------------


struct Pending {
  std::vector<std::string> chunks;
  std::size_t bytes = 0;
};

// One relayed stream, from its OPEN until its threads are done with it. The
// relay may reuse an id once the stream has ended, so a stream is known by
// this record, not by its id: a thread acts on the link only while the id
// still maps to its own record.
struct Stream {
  /// The game connection, once dialled; until then data only queues.
  ConnPtr local;
  /// Data waiting for the local connection, in arrival order. Only the
  /// stream's writer writes it out, so the link's reader never waits for a
  /// game.
  Pending pending;
  /// The writer has data, or the stream ended; or, the other way, the
  /// writer made room.
  std::condition_variable wake;
  /// The writer is writing chunks it took from the queue.
  bool writing = false;
  /// Our CLOSE for the stream is on the wire (or the stream was dropped for
  /// a reused id): no further frame of it may follow, and no data for it is
  /// taken any more.
  bool closeSent = false;
  /// On a windowed link: what may still go to the relay, and what the relay
  /// may still send.
  std::optional<SendWindow> sendWindow;
  std::optional<ReceiveWindow> receiveWindow;
};
using StreamPtr = std::shared_ptr<Stream>;

class HostLink {
 public:
  /// Guards every field below. Nothing is ever written to a connection
  /// while it is held, so HostRunning, StopHost and the threads' table
  /// updates never wait for a relay or a game that does not read.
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

  /// Frames for the relay, whole; the link writer alone writes them to conn.
  Outbox outbox;
  /// The writer has work, or the link ended.
  std::condition_variable outboxReady;
  /// The outbox has room, a stream was closed, or the link ended.
  std::condition_variable outboxRoom;
  /// The current link failed (its reader or its writer ended); frames for it
  /// are dropped and its threads wind down.
  bool lost = false;
  /// Why the writer gave the link up, for the serve loop's exit line.
  std::string lostReason;
  /// Bytes in the pending queues of the current link's streams.
  std::size_t heldBytes = 0;
  /// Stream threads alive, of any link; bounds the streams served at once.
  std::size_t streamThreads = 0;
  /// The window the relay announced for the current link; 0 when it
  /// announced none and streams are bounded as before the window rule.
  std::uint32_t window = 0;

  ThreadSet threads;

  void serve(const ConnPtr& link, std::uint64_t gen) noexcept;
  void write(const ConnPtr& link, std::uint64_t gen) noexcept;
  void openStream(std::uint64_t gen, std::uint32_t sid, const StreamPtr& self);
  void writeStream(std::uint64_t gen, std::uint32_t sid, const StreamPtr& self, const ConnPtr& game);

  // Queues a frame for the relay. Needs mu.
  void sendLocked(std::string frame) {
    if (lost) return;
    outbox.push(std::move(frame));
    outboxReady.notify_one();
  }
  // Queues a frame of a stream, behind that stream's earlier ones. Needs mu.
  void sendLocked(std::uint32_t sid, std::string frame) {
    if (lost) return;
    outbox.push(sid, std::move(frame));
    outboxReady.notify_one();
  }

  // Ends the current link for good, waking every thread that waits on it.
  // Needs mu and a current generation.
  void loseLocked() {
    lost = true;
    outbox.clear();
    outboxReady.notify_all();
    outboxRoom.notify_all();
    for (auto& [sid, stream] : streams) stream->wake.notify_all();
  }

  // Forgets a stream's queued data. Needs mu; only for current streams.
  void dropPendingLocked(Stream& stream) {
    heldBytes -= std::min(heldBytes, stream.pending.bytes);
    stream.pending = Pending{};
  }

 private:
  void serveFrames(const ConnPtr& link, std::uint64_t gen, std::string& exitReason);
  void onOpen(std::uint64_t gen, std::uint32_t sid);
  void onData(std::uint64_t gen, std::uint32_t sid,
              std::span<const std::string_view> payloads);
  void onClose(std::uint64_t gen, std::uint32_t sid);
  bool onWindow(std::uint64_t gen, std::uint32_t sid, std::string_view payload, std::string& exitReason);

  // Whether the stream still speaks for its id on the current link. Needs mu.
  bool ownsLocked(std::uint64_t gen, std::uint32_t sid, const StreamPtr& stream) const {
    if (generation != gen) return false;
    const auto it = streams.find(sid);
    return it != streams.end() && it->second == stream;
  }

  // The one CLOSE of a stream: sent at most once, by whichever event ends the
  // stream first. Needs mu and ownership; queued in order with every other
  // frame, so no DATA of the stream can follow it.
  void closeLocked(std::uint32_t sid, Stream& stream) {
    if (stream.closeSent) return;
    stream.closeSent = true;
    sendLocked(sid, frameBytes(kClose, sid));
    outboxRoom.notify_all();
    stream.wake.notify_all();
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
    stream->wake.notify_all();
  }
  link.conn.reset();
  link.streams.clear();
  link.running = false;
  link.loseLocked();
  link.lost = false;
  link.lostReason.clear();
  link.heldBytes = 0;
  link.window = 0;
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
    {
      std::lock_guard lock(mu);
      if (generation == gen && !lostReason.empty()) exitReason = lostReason;
    }
    dbgLink("serve exit: " + exitReason);
  } catch (...) {
  }
  {
    std::lock_guard lock(mu);
    if (generation == gen) {
      running = false;
      loseLocked();
    }
  }
  // A relay that broke the rules learns that the link is over.
  link->shutdown();
}

void HostLink::write(const ConnPtr& link, std::uint64_t gen) noexcept {
  std::vector<std::string> batch;
  std::vector<std::string_view> parts;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu);
      outboxReady.wait(lock, [&] { return generation != gen || lost || !outbox.empty(); });
      if (generation != gen || lost) return;
      std::size_t bytes = 0;
      while (!outbox.empty() && (batch.empty() || bytes + outbox.nextSize() <= kWriteBatch)) {
        batch.push_back(outbox.pop());
        bytes += batch.back().size();
      }
      outboxRoom.notify_all();
    }
    parts.assign(batch.begin(), batch.end());
    auto written = writeWithin(link, parts, linkTiming().linkWrite);
    if (written) continue;
    // A relay that takes nothing, or a broken connection: the link is lost.
    // Closing it ends the serve loop's read too, and the next heartbeat sees
    // the link down and starts a new one.
    {
      std::lock_guard lock(mu);
      if (generation == gen) {
        lostReason = "link write failed: " + written.error();
        loseLocked();
      }
    }
    link->shutdown();
    return;
  }
}

void HostLink::serveFrames(const ConnPtr& link, std::uint64_t gen, std::string& exitReason) {
  FrameReader reader(*link);
  reader.setIdleLimit(linkTiming().relaySilence);
  std::vector<std::string_view> batch;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      exitReason = std::move(frame.error());
      return;
    }
    if (frame->type == kOpen || frame->type == kClose || frame->type == kPing) {
      // These may each be answered with a frame. A relay that sends them
      // without reading the answers must not grow the queue without bound,
      // so the loop waits for room first; the streams' data leaves it half
      // of the room, so the answers are never starved by bulk data.
      std::unique_lock lock(mu);
      outboxRoom.wait(lock, [&] { return generation != gen || lost || outbox.bytes() < 2 * linkLimits().sendQueue; });
    }
    switch (frame->type) {
      case kOpen:
        onOpen(gen, frame->streamId);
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
        onData(gen, frame->streamId, batch);
        break;
      case kClose:
        onClose(gen, frame->streamId);
        break;
      case kPing: {
        std::lock_guard lock(mu);
        if (generation == gen) sendLocked(frameBytes(kPing, frame->streamId));
        break;
      }
      case kWindow:
        if (!onWindow(gen, frame->streamId, frame->payload, exitReason)) return;
        break;
      default:
        break;
    }
  }
}

void HostLink::onOpen(std::uint64_t gen, std::uint32_t sid) {
  dbgLink("OPEN sid=" + std::to_string(sid));
  auto stream = std::make_shared<Stream>();
  ConnPtr replaced;
  std::size_t refusedAt = 0;
  {
    std::lock_guard lock(mu);
    if (generation != gen) return;
    // An OPEN for an id still in use means the relay has reused it: the old
    // stream is dropped without a frame, since any frame of it would now end
    // or feed the new one.
    if (auto it = streams.find(sid); it != streams.end()) {
      it->second->closeSent = true;
      it->second->wake.notify_all();
      replaced = it->second->local;
      dropPendingLocked(*it->second);
      streams.erase(it);
      outboxRoom.notify_all();
    }
    if (streamThreads >= linkLimits().maxStreams) {
      // One thread and one game connection per stream: past the limit the
      // relay is told at once that this stream will not be served.
      refusedAt = streamThreads;
      sendLocked(sid, frameBytes(kClose, sid));
    } else {
      if (window > 0) {
        stream->sendWindow.emplace(window);
        stream->receiveWindow.emplace(window);
      }
      streams[sid] = stream;
      ++streamThreads;
    }
  }
  if (replaced) replaced->shutdown();
  if (refusedAt > 0) {
    dbgLink("stream " + std::to_string(sid) + " refused: " + std::to_string(refusedAt) + " streams open");
    return;
  }
  auto started = threads.spawn([this, gen, sid, stream] {
    try {
      openStream(gen, sid, stream);
    } catch (...) {
      // Out of memory at worst; the stream's entry goes with the link.
    }
    std::lock_guard lock(mu);
    --streamThreads;
  });
  if (started) return;
  // Without its thread the stream can never be served: it ends here, with
  // its one CLOSE. The link itself stays up for the streams that follow.
  dbgLink("stream " + std::to_string(sid) + " thread failed: " + started.error());
  std::lock_guard lock(mu);
  --streamThreads;
  if (!ownsLocked(gen, sid, stream)) return;
  closeLocked(sid, *stream);
  streams.erase(sid);
}

void HostLink::onData(std::uint64_t gen, std::uint32_t sid,
                      std::span<const std::string_view> payloads) {
  std::unique_lock lock(mu);
  if (generation != gen) return;
  const auto it = streams.find(sid);
  // Data for a stream that is not open, or whose CLOSE went out, is dropped.
  if (it == streams.end() || it->second->closeSent) return;
  const StreamPtr self = it->second;
  Stream& stream = *self;
  Pending& queue = stream.pending;
  if (!stream.receiveWindow && stream.local) {
    // A relay without windows is held back the way it always was: while the
    // game is this far behind, the link is not read. A game that stops
    // reading holds up the whole link then, but nothing is lost.
    std::size_t incoming = 0;
    for (const std::string_view payload : payloads) incoming += payload.size();
    stream.wake.wait(lock, [&] {
      return !ownsLocked(gen, sid, self) || stream.closeSent || lost || queue.chunks.empty() ||
             queue.bytes + incoming <= linkLimits().streamQueue;
    });
    if (!ownsLocked(gen, sid, self) || stream.closeSent || lost) return;
  }
  std::size_t arriving = 0;
  for (const std::string_view payload : payloads) {
    // On a windowed link the relay never has more than the window in flight,
    // which bounds the queue. Without one, a stream whose game is still being
    // dialled and that falls this far behind is dropped.
    arriving += payload.size();
    const bool fits = stream.receiveWindow ? stream.receiveWindow->receive(payload.size())
                      : stream.local || queue.bytes + arriving <= linkLimits().streamQueue;
    if (!fits || heldBytes + arriving > linkLimits().heldBytes) {
      // The stream's threads close the game connection once they see it.
      dropPendingLocked(stream);
      closeLocked(sid, stream);
      return;
    }
  }
  // With nothing queued before it, the data goes straight to the game as far
  // as its socket takes it without waiting; a hand-over to the writer costs a
  // thread switch on every small packet. Only what is left is queued.
  std::size_t skip = 0;
  if (stream.local && queue.chunks.empty() && !stream.writing) {
    const ConnPtr game = stream.local;
    stream.writing = true;
    lock.unlock();
    auto written = game->writeNow(payloads);
    lock.lock();
    stream.writing = false;
    if (!ownsLocked(gen, sid, self) || stream.closeSent) return;
    if (!written) {
      closeLocked(sid, stream);
      game->shutdown();
      return;
    }
    skip = *written;
    if (stream.receiveWindow && skip > 0) {
      if (const auto grant = stream.receiveWindow->delivered(skip)) {
        sendLocked(frameBytes(kWindow, sid, windowPayload(*grant)));
      }
    }
  }
  for (std::string_view payload : payloads) {
    const std::size_t skipped = std::min(skip, payload.size());
    skip -= skipped;
    payload.remove_prefix(skipped);
    if (payload.empty()) continue;
    queue.bytes += payload.size();
    heldBytes += payload.size();
    queue.chunks.emplace_back(payload);
  }
  stream.wake.notify_all();
}

void HostLink::onClose(std::uint64_t gen, std::uint32_t sid) {
  dbgLink("CLOSE sid=" + std::to_string(sid));
  std::lock_guard lock(mu);
  if (generation != gen) return;
  const auto it = streams.find(sid);
  if (it == streams.end()) return;
  // Answered at once, before any later frame is handled, so the answer can
  // never be taken for one about a new stream with the same id. Data queued
  // before the CLOSE still reaches the game; its writer closes the game
  // connection after that.
  closeLocked(sid, *it->second);
}

bool HostLink::onWindow(std::uint64_t gen, std::uint32_t sid, std::string_view payload, std::string& exitReason) {
  const auto count = windowCount(payload);
  if (!count) {
    exitReason = "malformed WINDOW frame";
    return false;
  }
  std::lock_guard lock(mu);
  if (generation != gen) return true;
  if (sid == 0) {
    // The relay's announcement comes with the handshake; one arriving later
    // would change the rule under running streams and is ignored.
    return true;
  }
  const auto it = streams.find(sid);
  // A grant for a stream that has ended, or on a link without windows.
  if (it == streams.end() || !it->second->sendWindow) return true;
  if (!it->second->sendWindow->grant(*count)) {
    exitReason = "window over the limit";
    return false;
  }
  outboxRoom.notify_all();
  return true;
}

void HostLink::openStream(std::uint64_t gen, std::uint32_t sid, const StreamPtr& self) {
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
      closeLocked(sid, *self);
      dropPendingLocked(*self);  // nobody will ever take it
      streams.erase(sid);
    }
    return;
  }
  const ConnPtr game = std::move(*dialed);
  {
    std::lock_guard lock(mu);
    if (!ownsLocked(gen, sid, self) || self->closeSent) {
      if (ownsLocked(gen, sid, self)) {
        dropPendingLocked(*self);
        streams.erase(sid);
      }
      game->shutdown();
      return;
    }
    // Kept in the record from now on, so that stopping the link can wake a
    // writer blocked on a game that does not read.
    self->local = game;
  }
  // The game's data goes out through a writer of the stream's own; queued
  // data, and whatever arrives later, goes in order.
  auto writer = threads.spawn([this, gen, sid, self, game] { writeStream(gen, sid, self, game); });
  if (!writer) {
    dbgLink("stream " + std::to_string(sid) + " writer failed: " + writer.error());
    std::lock_guard lock(mu);
    if (ownsLocked(gen, sid, self)) {
      closeLocked(sid, *self);
      dropPendingLocked(*self);
      streams.erase(sid);
    }
    game->shutdown();
    return;
  }
  dbgLink("stream " + std::to_string(sid) + " ready");

  for (;;) {
    // What may be read now: on a windowed link no more than the relay has
    // room for. With none left, the game is not read, so TCP holds it back.
    std::size_t allowed = kMaxDataChunk;
    {
      std::unique_lock lock(mu);
      const auto done = [&] { return !ownsLocked(gen, sid, self) || self->closeSent || lost; };
      outboxRoom.wait(lock, [&] {
        return done() || !self->sendWindow || self->sendWindow->available() > 0;
      });
      if (done()) break;
      if (self->sendWindow) allowed = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, self->sendWindow->available()));
    }
    // Read straight into the frame that goes to the link writer.
    std::string frame(kHeaderSize + allowed, '\0');
    auto got = game->readSome({frame.data() + kHeaderSize, allowed});
    if (!got || *got == 0) break;
    frame.resize(kHeaderSize + *got);
    const auto header = encodeHeader(kData, sid, static_cast<std::uint32_t>(*got));
    std::copy(header.begin(), header.end(), frame.begin());
    std::unique_lock lock(mu);
    // A full outbox means the relay takes data slower than the games send
    // it: the stream stops reading its game until there is room, so TCP
    // holds the game back. Once the stream has been closed, its id reused or
    // the link lost, nothing more of it goes to the relay.
    const auto done = [&] { return !ownsLocked(gen, sid, self) || self->closeSent || lost; };
    outboxRoom.wait(lock, [&] { return done() || outbox.bytes() < linkLimits().sendQueue; });
    if (done()) break;
    if (self->sendWindow) self->sendWindow->take(*got);
    sendLocked(sid, std::move(frame));
  }

  {
    std::lock_guard lock(mu);
    if (ownsLocked(gen, sid, self)) {
      closeLocked(sid, *self);
      // The writer still hands queued data to the game and then ends the
      // stream's record.
    }
  }
}

void HostLink::writeStream(std::uint64_t gen, std::uint32_t sid, const StreamPtr& self, const ConnPtr& game) {
  std::vector<std::string> chunks;
  std::vector<std::string_view> parts;
  for (;;) {
    bool closing;
    {
      std::unique_lock lock(mu);
      const auto owned = [&] { return ownsLocked(gen, sid, self) && !lost; };
      self->wake.wait(lock, [&] { return !owned() || self->closeSent || !self->pending.chunks.empty(); });
      if (!owned() || self->pending.chunks.empty()) {
        // Closed with nothing left to hand over, or the link is gone.
        if (ownsLocked(gen, sid, self)) {
          dropPendingLocked(*self);
          streams.erase(sid);
        }
        break;
      }
      chunks = std::move(self->pending.chunks);
      dropPendingLocked(*self);
      closing = self->closeSent;
      self->writing = true;
      self->wake.notify_all();  // room for the link's reader
    }
    parts.assign(chunks.begin(), chunks.end());
    std::size_t bytes = 0;
    for (const auto& chunk : chunks) bytes += chunk.size();
    // Once the stream is closed, its last data gets the link's write limit:
    // a game that takes nothing more must not keep the stream's threads.
    const auto written = closing ? writeWithin(game, parts, linkTiming().linkWrite) : game->writeAll(parts);
    std::lock_guard lock(mu);
    self->writing = false;
    if (!written) {
      if (ownsLocked(gen, sid, self)) {
        closeLocked(sid, *self);
        streams.erase(sid);
      }
      break;
    }
    if (!ownsLocked(gen, sid, self) || self->closeSent || !self->receiveWindow) continue;
    if (const auto grant = self->receiveWindow->delivered(bytes)) {
      sendLocked(frameBytes(kWindow, sid, windowPayload(*grant)));
    }
  }
  // Ends the game connection both ways, which also ends the stream's reader.
  game->shutdown();
  dbgLink("stream " + std::to_string(sid) + " closed");
}

}  // namespace

LinkTiming& linkTiming() {
  static LinkTiming timing;
  return timing;
}

LinkLimits& linkLimits() {
  static LinkLimits limits;
  return limits;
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

  const std::string line = handshakeLine(linkKey, roomId);
  const std::string_view lineParts[1] = {line};
  if (auto sent = writeWithin(conn, lineParts, linkTiming().handshake); !sent) {
    conn->shutdown();
    return std::unexpected("发送房间信息失败: " + sent.error());
  }

  conn->setReadDeadline(Clock::now() + linkTiming().handshake);
  bool accepted = false;
  // A relay that knows the window rule announces its window before it
  // accepts; the link is windowed from the start then.
  std::uint32_t window = 0;
  for (int i = 0; i < kHandshakeFrames && !accepted; ++i) {
    auto frame = readFrame(*conn);
    if (!frame) break;
    accepted = frame->type == kPing;
    if (frame->type == kWindow && frame->streamId == 0 && window == 0) {
      const auto count = windowCount(frame->payload);
      if (count && *count >= kMinWindow) window = *count;
    }
  }
  conn->setReadDeadline(std::nullopt);
  if (!accepted) {
    conn->shutdown();
    return std::unexpected(std::string(kRejected));
  }
  // What the kernel holds unsent is beyond reordering; kept small, a small
  // packet queued behind bulk waits for little more than one turn.
  conn->limitUnsent(kUnsentLimit);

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
    link.window = window;
    // The answer is the link's first frame, which is how the relay tells a
    // host that knows the rule from one that does not.
    if (window > 0) link.sendLocked(frameBytes(kWindow, 0, windowPayload(window)));
  }
  replaced.close();
  dbgLink("link ready room=" + roomId + " local=" + std::to_string(used));
  auto started = link.threads.spawn([&link, conn, gen] { link.write(conn, gen); });
  if (started) started = link.threads.spawn([&link, conn, gen] { link.serve(conn, gen); });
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
    if (stream->local) ++stats.streams;
    if (!stream->pending.chunks.empty()) ++stats.pendingStreams;
  }
  stats.heldBytes = link.heldBytes;
  stats.queuedBytes = link.outbox.bytes();
  return stats;
}

void setThreadStarter(ThreadStarter starter) { hostLink().threads.setStarter(std::move(starter)); }

bool waitForIdle(std::chrono::milliseconds timeout) { return hostLink().threads.waitIdle(timeout); }

}  // namespace lan
