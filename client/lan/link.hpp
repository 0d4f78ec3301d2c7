#pragma once
// The host link engine: the one relay link of the process. It answers the
// relay's frames and, for every stream the relay opens, dials the local game
// port on 127.0.0.1 and copies bytes both ways until either side ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace lan {

/// The relay's port for host links.
inline constexpr std::uint16_t kRelayLinkPort = 9102;
/// The local game port used when none (0 or negative) is given.
inline constexpr std::int64_t kDefaultGamePort = 25565;

/// Data for one stream may wait for its local connection up to this many
/// bytes; past it the stream is dropped and the relay told with a CLOSE.
inline constexpr std::size_t kPendingLimitPerStream = 4 * 1024 * 1024;

/// Time limits of the engine; the defaults are the product's. Tests shorten
/// them while no link runs.
struct LinkTiming {
  std::chrono::milliseconds relayConnect{8000};
  /// Both for sending the handshake line and for the relay's answer.
  std::chrono::milliseconds handshake{4000};
  std::chrono::milliseconds localConnect{5000};
  /// A write to the link that has not completed after this long means the
  /// relay takes nothing any more: the link is closed and counts as lost.
  std::chrono::milliseconds linkWrite{15000};
  /// The relay pings every 15 seconds; nothing at all from it for this long
  /// (not even the rest of a frame whose header came) ends the link.
  std::chrono::milliseconds relaySilence{45000};
};
LinkTiming& linkTiming();

/// Bounds on what one link may hold; the defaults are the product's. Tests
/// lower them while no link runs.
struct LinkLimits {
  /// Streams served at once (counting those still winding down); an OPEN
  /// beyond it is answered with CLOSE.
  std::size_t maxStreams = 1024;
  /// Data of all streams together waiting for their local connections; the
  /// stream whose data would go past it is dropped and closed.
  std::size_t heldBytes = 64 * 1024 * 1024;
  /// Data waiting for one game connection on a link without windows: while
  /// the game is dialled, a stream past it is dropped; once it is connected,
  /// the link's reader waits for the game instead.
  std::size_t streamQueue = kPendingLimitPerStream;
  /// Frames queued for the relay; a stream that finds it full stops reading
  /// its game connection until the link writer catches up.
  std::size_t sendQueue = 1024 * 1024;
};
LinkLimits& linkLimits();

/// Starts a thread running body, as constructing a std::thread does; throws
/// std::system_error when the system cannot start one.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
/// Replaces how the engine starts its threads; an empty function restores
/// plain std::thread. Tests use it to make a start fail or wait.
void setThreadStarter(ThreadStarter starter);

/// Replaces any current link with a new one to relayHost:relayPort. Blocks
/// while connecting and during the handshake. Errors:
/// "连不上中转服务器 HOST:PORT: CAUSE", "发送房间信息失败: CAUSE",
/// "服务器拒绝了链路（房间不存在或登录已失效，请重开房间）",
/// "无法启动链路: CAUSE" (the link's thread could not be started).
std::expected<void, std::string> StartHost(const std::string& relayHost, std::int64_t relayPort,
                                           const std::string& linkKey, const std::string& roomId,
                                           std::int64_t localPort);

/// Ends the current link, if any, and closes every relayed stream.
void StopHost();

/// Whether the current link's serve loop is alive.
bool HostRunning();

/// Diagnostics for tests and benchmarks: engine threads still alive (serve
/// loops, link writers and stream threads, finished ones not yet joined are joined first),
/// and the number of streams with data queued for a local connection.
struct LinkStats {
  std::size_t threads = 0;
  std::size_t streams = 0;
  std::size_t pendingStreams = 0;
  /// Bytes waiting for local connections, all streams together.
  std::size_t heldBytes = 0;
  /// Bytes of frames queued for the relay.
  std::size_t queuedBytes = 0;
};
LinkStats linkStats();

/// Waits until every engine thread has ended; false when timeout passed first.
bool waitForIdle(std::chrono::milliseconds timeout);

}  // namespace lan
