#pragma once
// What the TCP relay and the room registry ask of each other. The relay
// calls the Gatekeeper on its network thread; the registry calls the
// PortControl from request threads, and none of its methods waits for the
// network thread, so either side may call the other under its own lock.

#include <cstdint>
#include <expected>
#include <string>

namespace relay::net {

class Gatekeeper {
 public:
  virtual ~Gatekeeper() = default;
  /// Whether linkKey opens the relay link of roomId.
  virtual bool linkAllowed(const std::string& roomId, const std::string& linkKey) = 0;
  /// Whether a player connecting from address may use roomId's join port.
  virtual bool playerAllowed(const std::string& roomId, const std::string& address) = 0;
};

class PortControl {
 public:
  virtual ~PortControl() = default;
  /// Opens a join port for a new room, trying wanted first when it is not 0;
  /// returns the port opened.
  virtual std::expected<std::uint16_t, std::string> openRoom(const std::string& roomId, std::uint16_t wanted) = 0;
  /// Moves a room to another join port: the old port and every stream on it
  /// close; the link stays.
  virtual std::expected<std::uint16_t, std::string> moveRoom(const std::string& roomId) = 0;
  /// Closes the room's join port, its link and every stream.
  virtual void closeRoom(const std::string& roomId) = 0;
  /// Closes the room's streams of players connected from address.
  virtual void dropPlayers(const std::string& roomId, const std::string& address) = 0;
};

}  // namespace relay::net
