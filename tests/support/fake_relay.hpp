#pragma once
// A fake relay and a fake local game for the link engine's tests, both on
// 127.0.0.1 and ephemeral ports and built on the platform's blocking sockets
// so that they run wherever the engine does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp.hpp"

namespace testing_support {

/// The longest a test waits for something that should happen at once.
inline constexpr std::chrono::milliseconds kWait{10'000};

struct RelayFrame {
  std::uint8_t type = 0;
  std::uint32_t streamId = 0;
  std::string payload;
  bool operator==(const RelayFrame&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RelayFrame& frame) {
  return out << "{type " << int(frame.type) << ", stream " << frame.streamId << ", " << frame.payload.size()
             << " payload bytes}";
}

/// The bytes of one frame, encoded here rather than by the code under test.
std::string encodeFrame(std::uint8_t type, std::uint32_t streamId, std::string_view payload = {});

/// n bytes from a generator seeded with seed.
std::string randomBytes(std::size_t n, unsigned seed);

/// Checks pred every few milliseconds until it holds; false once timeout passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait);

/// Two connected loopback ends: {dialled, accepted}.
std::pair<std::shared_ptr<platform::TcpConn>, std::shared_ptr<platform::TcpConn>> loopbackPair();

struct ReadResult {
  std::string bytes;
  bool eof = false;  // the peer ended the stream (as opposed to a time-out or error)
};
/// Reads until `want` bytes arrived, end of stream, an error or the timeout.
ReadResult readFor(platform::TcpConn& conn, std::size_t want, std::chrono::milliseconds timeout = kWait);

/// Sets the listen backlog of this process's listening socket on port, so a
/// test can fill its accept queue. False where the platform cannot.
bool setListenBacklog(std::uint16_t port, int backlog);

/// Open file descriptors of this process; nullopt where they cannot be counted.
std::optional<std::size_t> openFdCount();

/// The relay side of one host link. The first connection to its port is the
/// link: the relay reads the handshake line, sends `reply`, then either keeps
/// collecting the host's frames or closes the link.
class FakeRelay {
 public:
  enum class AfterReply { Serve, Close };

  explicit FakeRelay(std::string reply = encodeFrame(4, 0), AfterReply after = AfterReply::Serve);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const { return listener_->port(); }

  /// The handshake line as received, line feed included; nullopt if none came.
  std::optional<std::string> waitForLine(std::chrono::milliseconds timeout = kWait);

  void send(std::uint8_t type, std::uint32_t streamId, std::string_view payload = {});
  void sendRaw(std::string_view bytes);
  /// Ends the link from the relay's side.
  void closeLink();
  /// Stops taking the host's bytes, as a relay that hangs does, so the host's
  /// writes fill the connection and then block; resumeReading() goes on.
  void stopReading();
  void resumeReading();

  /// Sends a PING on a stream id of its own and waits for the answer, which
  /// shows that the host has handled every frame sent before it.
  bool sync(std::chrono::milliseconds timeout = kWait);

  /// The host's frames so far, in arrival order.
  std::vector<RelayFrame> frames() const;
  std::vector<RelayFrame> framesFor(std::uint32_t streamId) const;
  /// The DATA payloads of a stream, joined.
  std::string dataFor(std::uint32_t streamId) const;

  bool waitUntil(const std::function<bool(const std::vector<RelayFrame>&)>& pred,
                 std::chrono::milliseconds timeout = kWait);
  bool waitForFrame(std::uint8_t type, std::uint32_t streamId, std::chrono::milliseconds timeout = kWait);
  bool waitForData(std::uint32_t streamId, std::size_t size, std::chrono::milliseconds timeout = kWait);
  /// Whether the host ended the link: end of stream or an error on it.
  bool waitForLinkEnd(std::chrono::milliseconds timeout = kWait);

 private:
  void run();

  std::string reply_;
  AfterReply after_;
  std::unique_ptr<platform::TcpListener> listener_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::shared_ptr<platform::TcpConn> link_;
  std::optional<std::string> line_;
  std::vector<RelayFrame> frames_;
  bool linkEnded_ = false;
  bool stopping_ = false;
  bool paused_ = false;

  std::mutex writeMu_;  // keeps the test's frames whole on the link
  std::uint32_t nextSyncId_ = 0xF000'0000;
  std::thread thread_;
};

/// A local game server. Echo answers every connection with what it reads;
/// Keep hands connections to the test instead.
class FakeGame {
 public:
  enum class Mode { Echo, Keep };
  enum class Begin { Now, Later };

  explicit FakeGame(Mode mode, Begin begin = Begin::Now);
  ~FakeGame();
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  std::uint16_t port() const { return listener_->port(); }

  /// With Begin::Later, before start(): makes connection attempts hang by
  /// filling the accept queue, so the kernel drops their SYNs; after start()
  /// they complete at their next retry, about a second later. False where
  /// the platform cannot do this.
  bool holdConnects();
  /// Starts accepting (Begin::Later).
  void start();

  /// Keep mode: the next connection not yet taken.
  std::shared_ptr<platform::TcpConn> next(std::chrono::milliseconds timeout = kWait);
  /// Keep mode: whether a connection arrives within timeout (and is left for next()).
  bool connectionArrives(std::chrono::milliseconds timeout);

 private:
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::weak_ptr<platform::TcpConn> conn;
  };

  void acceptLoop();
  void reapFinished();

  Mode mode_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::shared_ptr<platform::TcpConn> filler_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex mu_;  // guards kept_ and handlers_
  std::condition_variable arrived_;
  std::deque<std::shared_ptr<platform::TcpConn>> kept_;
  std::vector<Handler> handlers_;
};

}  // namespace testing_support
