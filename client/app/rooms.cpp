// Creating, joining, keeping alive and leaving rooms.

#include <chrono>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/rooms_util.hpp"
#include "app/text.hpp"
#include "platform/tcp.hpp"

namespace marlix {

std::string hostOnly(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (url.starts_with("https://")) url.remove_prefix(8);
  return std::string(url.substr(0, url.find_first_of(":/")));
}

// Picks the first non-empty of the room's PublicIP, the reply's Public and the host of the service
// base URL; CreateRoom, JoinRoom and RoomState build the join address from it.
std::string relayHostOf(const srvRoom& room, const srvResp& reply) {
  if (!room.PublicIP.empty()) return room.PublicIP;
  if (!reply.Public.empty()) return reply.Public;
  return hostOnly(relayURL());
}

Status probeTCP(const std::string& address, std::chrono::milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  const std::size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  int port = 0;
  if (colon != std::string::npos) {
    try {
      port = std::stoi(address.substr(colon + 1));
    } catch (...) {
      port = 0;
    }
  }
  for (;;) {
    auto conn = port > 0 && port <= 65535
                    ? platform::TcpConn::connect(host, static_cast<std::uint16_t>(port), kProbeConnectLimit)
                    : std::unexpected("dial tcp " + address + ": invalid port");
    if (conn) {
      (*conn)->shutdown();
      return {};
    }
    // The deadline is checked only after a failed try, and one try may itself last
    // kProbeConnectLimit, so the probe can run past total.
    if (std::chrono::steady_clock::now() >= deadline) return fail(conn.error());
    std::this_thread::sleep_for(kProbeRetryWait);
  }
}

bool App::hostOf(const srvRoom* r) const {
  // An empty username never matches, even a room whose HostUser is empty.
  if (!r) return false;
  std::lock_guard lock(mu);
  return !username.empty() && username == r->HostUser;
}

// VirtualAddress, Note and LatencyMs are left empty or zero for the caller to fill; each member's
// avatar goes through AvatarURL.
RoomView App::toView(const srvRoom& r, bool isHost) {
  RoomView view;
  view.ID = r.ID;
  view.Name = r.Name;
  view.Kind = r.Kind;
  view.Host = r.Host;
  view.Private = r.Private;
  view.GamePort = r.GamePort;
  view.JoinPort = r.JoinPort;
  for (const srvMember& m : r.Members) view.Members.push_back({m.User, m.Name, m.Host, AvatarURL(m.Avatar)});
  view.IsHost = isHost;
  return view;
}

Result<RoomView> App::CreateRoom(std::string name, std::string kind, bool isPrivate, std::int64_t gamePort,
                                 std::int64_t joinPort) {
  std::string nickname;
  {
    std::lock_guard lock(mu);
    nickname = cfg.Nickname;
  }
  if (nickname.empty()) return fail("请先填写昵称");

  // Ports outside 0…65535 are sent as 0; kind is sent as "mc" only when it is exactly "mc",
  // anything else as "generic".
  const auto portOrZero = [](std::int64_t port) { return port >= 0 && port <= 65535 ? port : 0; };
  const std::int64_t sentGamePort = portOrZero(gamePort);
  OrderedJson body{{"name", name},
                   {"kind", kind == "mc" ? "mc" : "generic"},
                   {"private", isPrivate},
                   {"host", nickname},
                   {"gamePort", sentGamePort},
                   {"joinPort", portOrZero(joinPort)},
                   {"token", token()}};
  // Retry::ifUnsent, since a repeated create could make a second room.
  auto reply = postJSON<srvResp>(relayURL() + "/v1/room/create", body, timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  if (!reply->Room) return fail("服务端未返回房间信息");
  const srvRoom& created = *reply->Room;

  // Worked case: gamePort 70000 is sent as 0; if the service also answers 0, the room uses
  // lan::kDefaultGamePort.
  std::int64_t effectivePort = created.GamePort > 0 ? created.GamePort : sentGamePort;
  if (effectivePort == 0) effectivePort = lan::kDefaultGamePort;
  // The link's host comes only from the reply's public field, not from the room's PublicIP that
  // the shown address prefers.
  std::string host = trimSpace(reply->Public);
  if (host.empty()) host = hostOnly(relayURL());

  std::string note;
  // Neither failure undoes the room, which the service already made; it is only reported in Note,
  // and the local probe runs only when the link started.
  if (auto started = lan::StartHost(host, linkPort, reply->LinkKey, created.ID, effectivePort); !started) {
    note = "连不上中转服务器：" + started.error();
  } else if (!probeTCP("127.0.0.1:" + std::to_string(effectivePort), timing.createProbe)) {
    note = "本机游戏端口 " + std::to_string(effectivePort) + " 没有在监听：先在游戏里开好房间（或改成游戏实际端口）";
  }

  {
    std::lock_guard lock(mu);
    // Kept so RoomState can restart the host link for this room when it is found stopped.
    linkHost = host;
    linkKey = reply->LinkKey;
    linkLocal = effectivePort;
    linkRoomID = created.ID;
  }
  RoomView view = toView(created, true);
  view.GamePort = effectivePort;
  view.VirtualAddress = relayHostOf(created, *reply) + ":" + std::to_string(created.JoinPort);
  view.Note = std::move(note);

  // Replacing the room and bumping roomEpoch together under mu makes a heartbeat still under way
  // for the previous room drop its answer.
  std::lock_guard lock(mu);
  room = std::make_shared<const RoomView>(view);
  ++roomEpoch;
  vipAt = view.VirtualAddress;
  return view;
}

Result<RoomView> App::JoinRoom(std::string roomId) {
  std::string nickname;
  {
    std::lock_guard lock(mu);
    nickname = cfg.Nickname;
  }
  if (nickname.empty()) return fail("请先填写昵称");
  // Trimmed and upper-cased in ASCII only, so " ab12 " is sent as "AB12"; the emptiness check
  // follows the trim, so an all-blank input is refused.
  std::string id = trimSpace(roomId);
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (id.empty()) return fail("请输入房间号");

  OrderedJson body{{"roomId", id}, {"name", nickname}, {"token", token()}};
  auto reply = postJSON<srvResp>(relayURL() + "/v1/room/join", body, timing, Retry::ifUnsent);
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  if (!reply->Room) return fail("服务端未返回房间信息");
  const srvRoom& joined = *reply->Room;

  const std::string address = relayHostOf(joined, *reply) + ":" + std::to_string(joined.JoinPort);
  // An unreachable join port still completes the join; only the Note differs.
  const std::string note = probeTCP(address, timing.joinProbe)
                               ? "联机端口可达：" + address
                               : "连不上联机端口 " + address + "：检查服务器端口是否放行、房主客户端是否在线";

  // hostOf takes mu itself, so it runs before the lock at the end is held.
  RoomView view = toView(joined, hostOf(&joined));
  view.VirtualAddress = address;
  view.Note = note;

  std::lock_guard lock(mu);
  room = std::make_shared<const RoomView>(view);
  ++roomEpoch;
  target = address;
  vipAt = address;
  return view;
}

Result<RoomView> App::RoomState() {
  std::string id, nickname, storedAddress;
  std::uint64_t epoch = 0;
  {
    // The room, epoch and stored address are copied under mu so the network call runs without the
    // lock.
    std::lock_guard lock(mu);
    if (!room) return fail("没有在房间里");
    id = room->ID;
    epoch = roomEpoch;
    nickname = cfg.Nickname;
    storedAddress = vipAt;
  }
  // An answer for a room that was left or replaced while the heartbeat was
  // under way belongs to no room held now: it neither changes nor reports on
  // the current one, whatever it says. The caller gets the room it holds now.
  const auto stale = [this, epoch]() -> std::optional<Result<RoomView>> {
    std::lock_guard lock(mu);
    if (roomEpoch == epoch) return std::nullopt;
    if (!room) return Result<RoomView>(fail("没有在房间里"));
    return Result<RoomView>(*room);
  };

  OrderedJson body{{"roomId", id}, {"name", nickname}, {"token", token()}};
  // Retry::safe: a repeated heartbeat changes nothing, so each unanswered attempt is tried again.
  auto reply = postJSON<srvResp>(relayURL() + "/v1/room/heartbeat", body, timing, Retry::safe);
  if (auto current = stale()) return std::move(*current);
  if (!reply) return fail(reply.error());
  if (auto refused = reply->err(); !refused) return fail(refused.error());
  // An accepted reply without a room means it is gone; the stored room is left as it is.
  if (!reply->Room) return fail("房间已解散");
  const srvRoom& current = *reply->Room;

  RoomView view = toView(current, hostOf(&current));
  const std::string portSuffix = ":" + std::to_string(current.JoinPort);
  // The stored address stays while it ends in ":" plus the current JoinPort: with JoinPort 30001 a
  // stored "h:30001" is kept, while a change to 30002 rebuilds it through relayHostOf.
  view.VirtualAddress = !storedAddress.empty() && storedAddress.ends_with(portSuffix)
                            ? storedAddress
                            : relayHostOf(current, *reply) + portSuffix;

  std::string host, key, linkRoom;
  std::int64_t local = 0;
  {
    std::lock_guard lock(mu);
    // Checked again: the room may have changed while the view was built.
    if (roomEpoch != epoch) {
      if (!room) return fail("没有在房间里");
      return *room;
    }
    // roomEpoch is not bumped: this is the same room refreshed, so other heartbeats for it stay
    // valid.
    room = std::make_shared<const RoomView>(view);
    host = linkHost;
    key = linkKey;
    local = linkLocal;
    linkRoom = linkRoomID;
  }

  // Restarts only when this client hosts this very room, has the link's host and key from
  // CreateRoom and the link is not running; a failure is only logged and the view is still
  // returned.
  if (view.IsHost && linkRoom == view.ID && !host.empty() && !key.empty() && !lan::HostRunning()) {
    if (auto restarted = lan::StartHost(host, linkPort, key, linkRoom, local); !restarted) {
      logLine("房主链路重连失败: " + restarted.error());
    } else {
      logLine("房主链路已自动重连");
    }
  }
  return view;
}

Status App::LeaveRoom() {
  std::optional<std::string> leftId;
  std::string nickname;
  {
    // State is cleared under mu first, so heartbeats under way see the epoch change and drop their
    // answers.
    std::lock_guard lock(mu);
    if (room) {
      leftId = room->ID;
      nickname = cfg.Nickname;
      room.reset();
      ++roomEpoch;
      target.clear();
      vipAt.clear();
    }
  }
  // Called even when no room was held.
  lan::StopHost();
  if (leftId) {
    OrderedJson body{{"roomId", *leftId}, {"name", nickname}, {"token", token()}};
    (void)postRaw(relayURL() + "/v1/room/leave", body, timing, Retry::safe);
  }
  return {};
}

}  // namespace marlix
