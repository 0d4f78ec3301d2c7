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
  std::chrono::milliseconds handshake{4000};
  std::chrono::milliseconds localConnect{5000};
};
LinkTiming& linkTiming();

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
/// loops and stream threads, finished ones not yet joined are joined first),
/// and the number of streams with data queued for a local connection.
struct LinkStats {
  std::size_t threads = 0;
  std::size_t streams = 0;
  std::size_t pendingStreams = 0;
};
LinkStats linkStats();

/// Waits until every engine thread has ended; false when timeout passed first.
bool waitForIdle(std::chrono::milliseconds timeout);

}  // namespace lan
