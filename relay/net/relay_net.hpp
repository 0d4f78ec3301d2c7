#pragma once
// The TCP relay: the link port where hosts hand-shake their relay link, and
// one join port per room whose connections become streams on that link.
//
// Built on standalone Asio with every socket on one network thread: a relay
// holds many mostly idle connections, and asynchronous reads and writes with
// per-stream queues keep one stalled peer from holding up the others, which
// blocking sockets with a thread per direction would not without far more
// threads and locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lan/window.hpp"
#include "net/gate.hpp"

namespace relay::net {

struct NetOptions {
  std::string bindHost = "127.0.0.1";
  /// 0 picks a free port (tests).
  std::uint16_t linkPort = 9102;
  /// The join-port range; 0–0 lets the system pick each room's port.
  std::uint16_t joinFirst = 30000;
  std::uint16_t joinLast = 30199;
  std::size_t maxConnectionsPerAddress = 32;
  std::size_t maxConnections = 4096;
  std::size_t maxStreamsPerRoom = 256;
  std::chrono::milliseconds handshakeTimeout{4000};
  std::size_t maxHandshakeLine = 4096;
  std::chrono::milliseconds pingInterval{15'000};
  std::chrono::milliseconds linkTimeout{45'000};
  /// Bytes a stream may have waiting in either direction. On a link without
  /// windows a player who does not read loses the stream; a player who sends
  /// faster than the host link carries is simply read more slowly.
  std::size_t streamQueueLimit = 1024 * 1024;
  /// The window the relay announces to every link: on a link whose host
  /// follows the window rule, each stream may have this much unacknowledged
  /// data in each direction, and a slow player only slows its own stream.
  std::uint32_t streamWindow = lan::kDefaultWindow;
  /// How long a stream the host closed may take to hand its last bytes to
  /// the player.
  std::chrono::milliseconds closeDrainTimeout{10'000};
};

class RelayNet final : public PortControl {
 public:
  /// Binds the link port and starts the network thread.
  static std::expected<std::unique_ptr<RelayNet>, std::string> start(NetOptions options, Gatekeeper& gate);
  ~RelayNet() override;
  RelayNet(const RelayNet&) = delete;
  RelayNet& operator=(const RelayNet&) = delete;

  std::uint16_t linkPort() const;
  /// Closes every port and connection and ends the network thread; called
  /// by the destructor too.
  void stop() noexcept;

  std::expected<std::uint16_t, std::string> openRoom(const std::string& roomId, std::uint16_t wanted) override;
  std::expected<std::uint16_t, std::string> moveRoom(const std::string& roomId) override;
  void closeRoom(const std::string& roomId) override;
  void dropPlayers(const std::string& roomId, const std::string& address) override;

  struct Impl;

 private:
  explicit RelayNet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay::net
