#pragma once
// The live rooms: creation, membership, heartbeats, moderation and the room
// list. Rooms live in memory only; each owns a join port and a relay link on
// the TCP relay, reached through PortControl.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "net/gate.hpp"
#include "service/accounts.hpp"
#include "service/blacklist.hpp"

namespace relay {

struct RoomOptions {
  /// The relay's host name as players reach it.
  std::string publicHost = "127.0.0.1";
  std::size_t maxMembers = 10;
  std::size_t maxRooms = 1000;
  /// Members not heard from for this long are dropped; a dropped host
  /// dissolves the room.
  std::chrono::milliseconds memberTimeout{30'000};
};

/// Who makes a room request.
struct Visitor {
  User user;
  /// The name shown in member lists.
  std::string name;
  /// The member's avatar path, empty without a picture.
  std::string avatar;
  /// The address the request came from.
  std::string address;
};

struct CreateRequest {
  std::string name;
  std::string kind;
  bool isPrivate = false;
  std::int64_t gamePort = 0;
  std::int64_t joinPort = 0;
};

struct MemberView {
  std::string user;
  std::string name;
  std::string avatar;
  bool host = false;
};

struct RoomView {
  std::string id;
  std::string name;
  std::string kind;
  bool isPrivate = false;
  std::string virtualHost;
  std::string host;
  std::string hostUser;
  std::int64_t gamePort = 0;
  std::string publicIp;
  std::uint16_t joinPort = 0;
  std::vector<MemberView> members;
};

/// A room with the link key its host presents on the relay link.
struct KeyedRoom {
  RoomView room;
  std::string linkKey;
};

struct RoomBan {
  std::string user;
  std::string name;
  /// Empty unless the caller hosts the room.
  std::string ip;
  std::int64_t at = 0;
};

class Rooms final : public net::Gatekeeper {
 public:
  Rooms(Clock& clock, Blacklist& blacklist, RoomOptions options);

  /// Connects the registry to the TCP relay; called once, before serving.
  void attach(net::PortControl& ports) { ports_ = &ports; }

  /// Creates a room hosted by the visitor, dissolving one they host already.
  Result<KeyedRoom> create(const Visitor& host, const CreateRequest& request);
  Result<RoomView> join(const Visitor& visitor, std::string_view roomId);
  /// The room as it is now, or none once it is gone.
  Result<std::optional<RoomView>> heartbeat(const Visitor& visitor, std::string_view roomId);
  /// Leaves the room; its host's leaving dissolves it.
  void leave(const User& user, std::string_view roomId);
  /// Public rooms, newest first, without those that keep the viewer out.
  Result<std::vector<RoomView>> list(const std::optional<User>& viewer);

  /// Removes the target, bars them from the room and moves it to a new join
  /// port under a new link key.
  Result<KeyedRoom> kick(const Visitor& host, std::string_view roomId, const User& target);
  /// Removes the target and bars the user and the address they joined from.
  Result<RoomView> ban(const Visitor& host, std::string_view roomId, const User& target);
  Result<void> unban(const User& host, std::string_view roomId, const User& target);
  /// The room's bars; addresses only for its host.
  Result<std::vector<RoomBan>> bans(std::string_view roomId, const std::optional<User>& viewer);

  /// Drops members not heard from within the time-out and dissolves rooms
  /// whose host was dropped.
  void sweep();
  /// How long sweep() may wait between runs without overstaying a member.
  std::chrono::milliseconds sweepInterval() const;
  /// Dissolves every room (shut-down).
  void closeAll();

  bool linkAllowed(const std::string& roomId, const std::string& linkKey) override;
  bool playerAllowed(const std::string& roomId, const std::string& address) override;

 private:
  struct Member {
    User user;
    std::string name;
    std::string avatar;
    std::string address;
    Clock::Monotonic lastSeen{};
  };
  struct Bar {
    std::int64_t userId = 0;
    std::string username;
    std::string name;
    /// Empty for a kick, which bars the user only.
    std::string address;
    std::int64_t at = 0;
  };
  struct Room {
    std::string id;
    std::uint64_t serial = 0;
    std::string name;
    std::string kind;
    bool isPrivate = false;
    std::string hostName;
    User host;
    std::int64_t gamePort = 0;
    std::uint16_t joinPort = 0;
    /// Every key handed to the host stays good for the room's life: the
    /// client re-links after a drop with the key it got at creation.
    std::vector<std::string> linkKeys;
    /// The host first, then in order of joining.
    std::vector<Member> members;
    std::vector<Bar> bars;
  };
  enum class Entry { Join, Heartbeat };

  Result<std::optional<RoomView>> enter(const Visitor& visitor, std::string_view roomId, Entry entry);
  RoomView viewLocked(const Room& room) const;
  bool barredLocked(const Room& room, const Visitor& visitor) const;
  void dissolveLocked(std::string roomId, std::string_view why);
  Result<Room*> hostedLocked(std::string_view roomId, const User& host);

  Clock& clock_;
  Blacklist& blacklist_;
  RoomOptions options_;
  net::PortControl* ports_ = nullptr;

  /// Guards rooms_, hosted_ and nextSerial_. Held for in-memory work and
  /// PortControl calls (which never wait), never across a database query.
  mutable std::mutex mu_;
  std::map<std::string, Room> rooms_;
  /// The room each account hosts.
  std::map<std::int64_t, std::string> hosted_;
  std::uint64_t nextSerial_ = 1;
};

/// The room number as the client may type it: trimmed and upper-cased.
std::string canonicalRoomId(std::string_view id);

}  // namespace relay
