/*
 * Holds every live room in memory under one mutex, keyed by a six-character hex id, with hosted_
 * mapping each host account to its single room. Creation, kicks and dissolving also drive the TCP
 * relay through ports_, which attach() must set before any room is created. The join path splits
 * into two locked phases around the unlocked blacklist query, and the room's serial shows whether
 * the room was replaced in between. Bars in each room and the database blacklist both keep
 * visitors out of joins, heartbeats and the public list. linkAllowed and playerAllowed answer the
 * relay's admission questions from the same state.
 */
#include "service/rooms.hpp"

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "service/secrets.hpp"

namespace relay {
namespace {

constexpr std::size_t kMaxRoomName = 32;
constexpr std::size_t kMaxMemberName = 16;
constexpr std::size_t kLinkKeyBytes = 32;
// The creation key and the latest few: enough for any client, bounded for a
// host that kicks all day.
constexpr std::size_t kMaxLinkKeys = 8;

const char* const kNoRoom = "房间不存在或已解散";
const char* const kNotHost = "只有房主可以这样做";
const char* const kBarred = "你已被禁止进入这个房间";

// Writes the low 24 bits as six upper-case hex digits, most significant first; for example 0xABC
// gives "000ABC".
std::string roomIdFrom(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id(6, '0');
  for (int i = 5; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return id;
}

/// The first limit code points of well-formed UTF-8 text.
std::string firstCodePoints(const std::string& text, std::size_t limit) {
  // Counts only lead bytes, so continuation bytes never end a cut. With limit 2 and "aéb", the cut
  // falls at the lead byte of "b", index 3, and returns "aé".
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

/// A name as members see it: trimmed, without control characters, at most
/// limit code points; fallback when nothing is left.
std::string shownName(const std::string& text, std::size_t limit, const std::string& fallback) {
  std::string name = trim(text);
  // Control bytes are removed before the UTF-8 check. Text that is still not well-formed is
  // dropped whole, so the fallback is shown instead.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (!validUtf8(name)) name.clear();
  name = firstCodePoints(name, limit);
  return name.empty() ? fallback : name;
}

Result<std::uint16_t> portArgument(std::int64_t port, const char* what) {
  // Zero passes, so callers may send 0; the join port is handed on to openRoom as is.
  if (port < 0 || port > 65535) return refuse(400, std::string(what) + "应在 0 到 65535 之间");
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::string canonicalRoomId(std::string_view id) { return asciiUpper(trim(id)); }

Rooms::Rooms(Clock& clock, Blacklist& blacklist, RoomOptions options)
    : clock_(clock), blacklist_(blacklist), options_(std::move(options)) {}

Result<KeyedRoom> Rooms::create(const Visitor& host, const CreateRequest& request) {
  // An unusable display name falls back to the account's username. An unusable room name then
  // falls back to one built from that host name.
  const std::string hostName = shownName(host.name, kMaxMemberName, host.user.username);
  const std::string name = shownName(request.name, kMaxRoomName, hostName + "的房间");
  auto gamePort = portArgument(request.gamePort, "游戏端口");
  if (!gamePort) return std::unexpected(gamePort.error());
  auto joinPort = portArgument(request.joinPort, "联机端口");
  if (!joinPort) return std::unexpected(joinPort.error());
  // The key is drawn before taking the lock, so no random source is read while the mutex is held.
  auto keyBytes = randomBytes(kLinkKeyBytes);
  if (!keyBytes) return internalError(keyBytes.error());
  const std::string linkKey = hexEncode(*keyBytes);

  std::lock_guard lock(mu_);
  if (const auto old = hosted_.find(host.user.id); old != hosted_.end()) {
    // The host's previous room is dissolved before the capacity check, so recreating a room never
    // fails for lack of the slot it frees.
    dissolveLocked(old->second, "its host created another");
  }
  if (rooms_.size() >= options_.maxRooms) return refuse(503, "服务器上的房间已满，请稍后再试");
  std::string id;
  // Draws from the 16^6 possible ids until one is free; the loop only ends once rooms_ lacks the
  // id.
  do {
    auto value = randomBelow(1u << 24);
    if (!value) return internalError(value.error());
    id = roomIdFrom(*value);
  } while (rooms_.contains(id));
  // Needs ports_ set by attach(). If no port is free, nothing has been stored yet, so the registry
  // is unchanged apart from a dissolved earlier room.
  auto port = ports_->openRoom(id, *joinPort);
  if (!port) {
    logLine("no join port for a new room: " + port.error());
    return refuse(503, "服务器没有空闲的联机端口，请稍后再试");
  }

  Room room;
  room.id = id;
  // The serial is unique per created room. It lets enter() tell a room from a newer one reusing
  // the same id, and orders the public list.
  room.serial = nextSerial_++;
  room.name = name;
  room.kind = request.kind == "mc" ? "mc" : "generic";
  room.isPrivate = request.isPrivate;
  room.hostName = hostName;
  room.host = host.user;
  room.gamePort = *gamePort;
  room.joinPort = *port;
  room.linkKeys.push_back(linkKey);
  // The host becomes the first member; sweep, kick and ban rely on members.front() being the host.
  room.members.push_back({host.user, hostName, host.avatar, host.address, clock_.monotonic()});
  auto& stored = rooms_[id] = std::move(room);
  hosted_[host.user.id] = id;
  logLine("room " + id + " created by " + host.user.username + " on join port " + std::to_string(*port));
  return KeyedRoom{viewLocked(stored), linkKey};
}

Result<RoomView> Rooms::join(const Visitor& visitor, std::string_view roomId) {
  auto entered = enter(visitor, roomId, Entry::Join);
  if (!entered) return std::unexpected(entered.error());
  // For a join, enter() reports a vanished room as a 404 error and never as an empty optional, so
  // the dereference always finds a view.
  return std::move(**entered);
}

Result<std::optional<RoomView>> Rooms::heartbeat(const Visitor& visitor, std::string_view roomId) {
  // A heartbeat shares the join path: it refreshes the member entry, or re-adds the member if a
  // sweep had dropped them.
  return enter(visitor, roomId, Entry::Heartbeat);
}

Result<std::optional<RoomView>> Rooms::enter(const Visitor& visitor, std::string_view roomIdIn, Entry entry) {
  const std::string id = canonicalRoomId(roomIdIn);
  if (!validRoomId(id)) return refuse(400, "房间号格式不正确");
  const auto gone = [&]() -> Result<std::optional<RoomView>> {
    // A heartbeat learns that its room is gone through an empty view rather than an error; a join
    // gets a 404.
    if (entry == Entry::Heartbeat) return std::optional<RoomView>();
    return refuse(404, kNoRoom);
  };

  std::uint64_t serial = 0;
  std::int64_t hostId = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = rooms_.find(id);
    if (it == rooms_.end()) return gone();
    Room& room = it->second;
    if (barredLocked(room, visitor)) {
      // A barred visitor still listed as a member is removed while refused, so a bar added after
      // they joined takes effect at their next heartbeat.
      std::erase_if(room.members, [&](const Member& m) { return m.user.id == visitor.user.id; });
      return refuse(403, kBarred);
    }
    serial = room.serial;
    hostId = room.host.id;
  }

  // The blacklist lives in the database: asked without the lock, then the
  // room is looked up again in case it changed meanwhile.
  if (hostId != visitor.user.id) {
    auto barred = blacklist_.bars(hostId, visitor.user.id, id);
    if (!barred) return std::unexpected(barred.error());
    if (*barred) {
      std::lock_guard lock(mu_);
      if (const auto it = rooms_.find(id); it != rooms_.end()) {
        std::erase_if(it->second.members, [&](const Member& m) { return m.user.id == visitor.user.id; });
      }
      return refuse(403, kBarred);
    }
  }

  std::lock_guard lock(mu_);
  const auto it = rooms_.find(id);
  // A different serial means the room was dissolved and a new one took its id during the query; it
  // is treated as gone.
  if (it == rooms_.end() || it->second.serial != serial) return gone();
  Room& room = it->second;
  // Bars are checked again because a kick or ban may have landed while the lock was released.
  if (barredLocked(room, visitor)) return refuse(403, kBarred);
  const auto member = std::find_if(room.members.begin(), room.members.end(),
                                   [&](const Member& m) { return m.user.id == visitor.user.id; });
  const std::string name = shownName(visitor.name, kMaxMemberName, visitor.user.username);
  // An existing member is refreshed in place and keeps their position. Only a newcomer counts
  // against maxMembers, so a full room still takes heartbeats.
  if (member != room.members.end()) {
    member->name = name;
    member->avatar = visitor.avatar;
    member->address = visitor.address;
    member->lastSeen = clock_.monotonic();
  } else {
    if (room.members.size() >= options_.maxMembers) {
      return refuse(403, "房间已满（最多 " + std::to_string(options_.maxMembers) + " 人）");
    }
    room.members.push_back({visitor.user, name, visitor.avatar, visitor.address, clock_.monotonic()});
  }
  return std::optional<RoomView>(viewLocked(room));
}

void Rooms::leave(const User& user, std::string_view roomIdIn) {
  // The id is canonicalized but not validated; an unknown or malformed id simply matches no room.
  const std::string id = canonicalRoomId(roomIdIn);
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(id);
  if (it == rooms_.end()) return;
  if (it->second.host.id == user.id) {
    dissolveLocked(id, "its host left");
    return;
  }
  std::erase_if(it->second.members, [&](const Member& m) { return m.user.id == user.id; });
}

Result<std::vector<RoomView>> Rooms::list(const std::optional<User>& viewer) {
  // Pairs of owner id and room id. An empty room id stands for every room of that owner, as the
  // two contains checks below show.
  std::set<std::pair<std::int64_t, std::string>> barredBy;
  if (viewer) {
    // The blacklist query runs before the lock is taken, following the rule that mu_ is never held
    // across a database query.
    auto owners = blacklist_.barredBy(viewer->id);
    if (!owners) return std::unexpected(owners.error());
    barredBy = std::move(*owners);
  }
  std::lock_guard lock(mu_);
  std::vector<const Room*> shown;
  for (const auto& [id, room] : rooms_) {
    if (room.isPrivate) continue;
    if (viewer) {
      // A room is left out when it bars the viewer, or when its host has blacklisted the viewer
      // for all rooms or for this room.
      const bool kept = std::any_of(room.bars.begin(), room.bars.end(),
                                    [&](const Bar& b) { return b.userId == viewer->id; }) ||
                        barredBy.contains({room.host.id, ""}) || barredBy.contains({room.host.id, room.id});
      if (kept) continue;
    }
    shown.push_back(&room);
  }
  // Sorting by descending serial puts the most recently created rooms first.
  std::sort(shown.begin(), shown.end(), [](const Room* a, const Room* b) { return a->serial > b->serial; });
  std::vector<RoomView> views;
  views.reserve(shown.size());
  for (const Room* room : shown) views.push_back(viewLocked(*room));
  return views;
}

// The caller must hold mu_; the returned pointer into rooms_ is valid only while the lock stays
// held.
Result<Rooms::Room*> Rooms::hostedLocked(std::string_view roomIdIn, const User& host) {
  const std::string id = canonicalRoomId(roomIdIn);
  if (!validRoomId(id)) return refuse(400, "房间号格式不正确");
  const auto it = rooms_.find(id);
  if (it == rooms_.end()) return refuse(404, kNoRoom);
  if (it->second.host.id != host.id) return refuse(403, kNotHost);
  return &it->second;
}

Result<KeyedRoom> Rooms::kick(const Visitor& host, std::string_view roomId, const User& target) {
  // The replacement link key is drawn before locking, as in create().
  auto keyBytes = randomBytes(kLinkKeyBytes);
  if (!keyBytes) return internalError(keyBytes.error());
  const std::string linkKey = hexEncode(*keyBytes);

  std::lock_guard lock(mu_);
  auto found = hostedLocked(roomId, host.user);
  if (!found) return std::unexpected(found.error());
  Room& room = **found;
  if (target.id == host.user.id) return refuse(400, "不能把自己请出房间");
  const auto member = std::find_if(room.members.begin(), room.members.end(),
                                   [&](const Member& m) { return m.user.id == target.id; });
  if (member == room.members.end()) return refuse(404, "对方不在房间里");
  // The port is moved before any state changes, so a failure here leaves members, bars and keys
  // untouched.
  auto port = ports_->moveRoom(room.id);
  if (!port) {
    logLine("no join port to move room " + room.id + " to: " + port.error());
    return refuse(503, "服务器没有空闲的联机端口，请稍后再试");
  }
  // Any earlier bar for the target is replaced, so each user has at most one bar per room.
  std::erase_if(room.bars, [&](const Bar& b) { return b.userId == target.id; });
  // A kick bar has an empty address: it keeps the account out, but not other accounts at the same
  // address.
  room.bars.push_back({target.id, target.username, member->name, "", clock_.unixSeconds()});
  room.members.erase(member);
  room.joinPort = *port;
  // Index 0, the creation key, is never removed. With eight keys [k0..k7], k1 is dropped and the
  // new key appended, giving [k0, k2..k7, k8].
  if (room.linkKeys.size() >= kMaxLinkKeys) room.linkKeys.erase(room.linkKeys.begin() + 1);
  room.linkKeys.push_back(linkKey);
  // members.front() is still the host, since kicking oneself was refused above; the host's
  // activity counts as a sign of life.
  room.members.front().lastSeen = clock_.monotonic();
  logLine("room " + room.id + ": " + target.username + " kicked, join port now " + std::to_string(*port));
  return KeyedRoom{viewLocked(room), linkKey};
}

Result<RoomView> Rooms::ban(const Visitor& host, std::string_view roomId, const User& target) {
  std::lock_guard lock(mu_);
  auto found = hostedLocked(roomId, host.user);
  if (!found) return std::unexpected(found.error());
  Room& room = **found;
  if (target.id == host.user.id) return refuse(400, "不能封禁自己");
  // A target who is not in the room is barred by account only, with their username as the shown
  // name and no address.
  std::string name = target.username;
  std::string address;
  const auto member = std::find_if(room.members.begin(), room.members.end(),
                                   [&](const Member& m) { return m.user.id == target.id; });
  if (member != room.members.end()) {
    name = member->name;
    address = member->address;
    room.members.erase(member);
  }
  std::erase_if(room.bars, [&](const Bar& b) { return b.userId == target.id; });
  room.bars.push_back({target.id, target.username, name, address, clock_.unixSeconds()});
  // Players already connected from that address are dropped from the relay. playerAllowed then
  // refuses new connections from it.
  if (!address.empty()) ports_->dropPlayers(room.id, address);
  room.members.front().lastSeen = clock_.monotonic();
  logLine("room " + room.id + ": " + target.username + " banned");
  return viewLocked(room);
}

Result<void> Rooms::unban(const User& host, std::string_view roomId, const User& target) {
  std::lock_guard lock(mu_);
  auto found = hostedLocked(roomId, host);
  if (!found) return std::unexpected(found.error());
  // Unbanning someone without a bar succeeds and changes nothing.
  std::erase_if((*found)->bars, [&](const Bar& b) { return b.userId == target.id; });
  return {};
}

Result<std::vector<RoomBan>> Rooms::bans(std::string_view roomIdIn, const std::optional<User>& viewer) {
  const std::string id = canonicalRoomId(roomIdIn);
  if (!validRoomId(id)) return refuse(400, "房间号格式不正确");
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(id);
  if (it == rooms_.end()) return refuse(404, kNoRoom);
  const bool isHost = viewer && viewer->id == it->second.host.id;
  std::vector<RoomBan> rows;
  // Every viewer sees the names and times; a viewer who is not the host gets an empty address.
  for (const Bar& bar : it->second.bars) rows.push_back({bar.username, bar.name, isHost ? bar.address : "", bar.at});
  return rows;
}

void Rooms::sweep() {
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonic();
  // A member counts as silent only once the time since they were last seen exceeds memberTimeout.
  const auto silent = [&](const Member& m) { return now - m.lastSeen > options_.memberTimeout; };
  std::vector<std::string> hostsGone;
  for (auto& [id, room] : rooms_) {
    // A silent host dissolves the whole room. The ids are collected first because dissolving
    // erases from rooms_, which the loop is still walking.
    if (silent(room.members.front())) {
      hostsGone.push_back(id);
      continue;
    }
    std::erase_if(room.members, silent);
  }
  for (const std::string& id : hostsGone) dissolveLocked(id, "its host went silent");
}

std::chrono::milliseconds Rooms::sweepInterval() const {
  // A tenth of the time-out, kept between 10 ms and 1 s. The default 30 s gives 1 s, and a 50 ms
  // time-out gives 10 ms.
  return std::clamp(options_.memberTimeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void Rooms::closeAll() {
  std::lock_guard lock(mu_);
  while (!rooms_.empty()) dissolveLocked(rooms_.begin()->first, "the relay stops");
}

bool Rooms::linkAllowed(const std::string& roomId, const std::string& linkKey) {
  std::lock_guard lock(mu_);
  // The id must already be in canonical form here; it is used as the map key without trimming or
  // upper-casing.
  const auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return false;
  bool match = false;
  // Every stored key is compared, with no early exit. Any one of them admits the link, including
  // the creation key.
  for (const std::string& key : it->second.linkKeys) match |= sameSecret(key, linkKey);
  return match;
}

bool Rooms::playerAllowed(const std::string& roomId, const std::string& address) {
  std::lock_guard lock(mu_);
  const auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return false;
  // Only bars with an address refuse a player, so kicks never block a relay connection by address.
  return std::none_of(it->second.bars.begin(), it->second.bars.end(),
                      [&](const Bar& b) { return !b.address.empty() && b.address == address; });
}

RoomView Rooms::viewLocked(const Room& room) const {
  RoomView view;
  view.id = room.id;
  view.name = room.name;
  view.kind = room.kind;
  view.isPrivate = room.isPrivate;
  // Built as publicHost followed by ":" and the current join port, so it changes after every kick.
  view.virtualHost = options_.publicHost + ":" + std::to_string(room.joinPort);
  view.host = room.hostName;
  view.hostUser = room.host.username;
  view.gamePort = room.gamePort;
  view.publicIp = options_.publicHost;
  view.joinPort = room.joinPort;
  for (const Member& m : room.members) {
    view.members.push_back({m.user.username, m.name, m.avatar, m.user.id == room.host.id});
  }
  return view;
}

bool Rooms::barredLocked(const Room& room, const Visitor& visitor) const {
  // The host is never barred from their own room.
  if (visitor.user.id == room.host.id) return false;
  return std::any_of(room.bars.begin(), room.bars.end(), [&](const Bar& b) {
    return b.userId == visitor.user.id || (!b.address.empty() && b.address == visitor.address);
  });
}

void Rooms::dissolveLocked(std::string roomId, std::string_view why) {
  // roomId is a copy: callers pass keys of the maps this erases from.
  const auto it = rooms_.find(roomId);
  if (it == rooms_.end()) return;
  // The hosted_ entry is erased while the iterator is still valid, since it is read from the room
  // before the room is erased.
  hosted_.erase(it->second.host.id);
  rooms_.erase(it);
  // The relay is told after the registry no longer holds the room.
  ports_->closeRoom(roomId);
  logLine("room " + roomId + " dissolved: " + std::string(why));
}

}  // namespace relay
