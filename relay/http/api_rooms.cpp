// Rooms, moderation and the personal blacklist: /v1/room/*, /v1/rooms and
// /v1/blacklist*.

#include "core/text.hpp"
#include "http/api_internal.hpp"

namespace relay::http {
namespace {

/// The signed-in caller as a room member: shown under the name they send,
/// or their profile's name without one.
Result<Visitor> visitorOf(Services& services, const httplib::Request& request, const std::string& token,
                          const std::string& name) {
  // A token that names no user fails here. Its error becomes the handler's reply unchanged.
  auto user = services.accounts.userByToken(token);
  if (!user) return std::unexpected(user.error());
  auto profile = services.profiles.get(*user);
  if (!profile) return std::unexpected(profile.error());
  // Example: a name of "  Ann " is shown as "Ann". A name of "   " trims to empty, so the profile
  // name is used, or the username when the profile name is empty.
  std::string shown = trim(name);
  if (shown.empty()) shown = profile->name.empty() ? user->username : profile->name;
  // The member's address is taken from the request here, so every room call that builds a Visitor
  // records where the caller connects from.
  return Visitor{*user, shown, profile->avatarPath, callerAddress(request)};
}

Result<User> targetOf(Services& services, const std::string& username) {
  // The lookup yields an error for a failed lookup, and an empty optional for a name nobody has,
  // which is answered 404. The name is trimmed first, so " bob" finds "bob".
  auto target = services.accounts.userByName(trim(username));
  if (!target) return std::unexpected(target.error());
  if (!*target) return refuse(404, "用户不存在");
  return **target;
}

/// The optional viewer of a public listing: a bad token just means nobody.
std::optional<User> viewerOf(Services& services, const std::string& token) {
  // An absent token skips the lookup. A token that fails lookup also gives nobody instead of an
  // error, so a public listing never fails over its token.
  if (token.empty()) return std::nullopt;
  auto user = services.accounts.userByToken(token);
  return user ? std::optional<User>(*user) : std::nullopt;
}

/// Reads the body and the fields every room request shares.
struct RoomRequest {
  std::string roomId;
  std::string name;
  std::string target;
  std::string token;
};

Result<RoomRequest> roomRequest(const httplib::Request& request) {
  auto fields = Fields::parse(request.body);
  if (!fields) return std::unexpected(fields.error());
  // All four fields are read before fault() is checked, so only the first wrongly typed one is
  // reported. Absent or null fields come back empty, and services decide whether empty is allowed.
  RoomRequest out{fields->text("roomId"), fields->text("name"), fields->text("target"), fields->text("token")};
  if (auto fault = fields->fault()) return std::unexpected(*fault);
  return out;
}

/// A host's request to act on a member of their room: the body, the host
/// and the member.
struct Moderation {
  RoomRequest body;
  Visitor host;
  User target;
};

Result<Moderation> moderationOf(Services& services, const httplib::Request& request) {
  auto body = roomRequest(request);
  if (!body) return std::unexpected(body.error());
  // The host is resolved with an empty name, so their shown name always comes from the profile or
  // the username.
  auto host = visitorOf(services, request, body->token, "");
  if (!host) return std::unexpected(host.error());
  // The host is checked before the target, so a bad token is reported even when the target name is
  // also unknown.
  auto target = targetOf(services, body->target);
  if (!target) return std::unexpected(target.error());
  return Moderation{std::move(*body), std::move(*host), std::move(*target)};
}

}  // namespace

void installRoomRoutes(httplib::Server& server, Services& services, const std::function<Handler(Handler)>& guard) {
  route(server, "POST", "/v1/room/create", guard([&services](const httplib::Request& request) {
          auto fields = Fields::parse(request.body);
          if (!fields) return errorReply(fields.error());
          // Every field, including "host" and "token" below, is read before the single fault
          // check. Absent ports arrive as 0, and "private" arrives as false.
          CreateRequest create{fields->text("name"), fields->text("kind"), fields->flag("private"),
                               fields->integer("gamePort"), fields->integer("joinPort")};
          const std::string host = fields->text("host");
          const std::string token = fields->text("token");
          if (auto fault = fields->fault()) return errorReply(*fault);
          // The "host" field is passed as the shown name, so the creator can appear under a name
          // other than the profile's.
          auto visitor = visitorOf(services, request, token, host);
          if (!visitor) return errorReply(visitor.error());
          auto created = services.rooms.create(*visitor, create);
          if (!created) return errorReply(created.error());
          // Only create and kick return a linkKey. Join, heartbeat and ban return just the room
          // view and the public host.
          return okReply(
              {{"room", roomJson(created->room)}, {"linkKey", created->linkKey}, {"public", services.publicHost}});
        }));

  route(server, "POST", "/v1/room/join", guard([&services](const httplib::Request& request) {
          auto body = roomRequest(request);
          if (!body) return errorReply(body.error());
          // Join and heartbeat resolve the caller each time with the name they send, so a later
          // request can change the shown name.
          auto visitor = visitorOf(services, request, body->token, body->name);
          if (!visitor) return errorReply(visitor.error());
          auto room = services.rooms.join(*visitor, body->roomId);
          if (!room) return errorReply(room.error());
          return okReply({{"room", roomJson(*room)}, {"public", services.publicHost}});
        }));

  route(server, "POST", "/v1/room/heartbeat", guard([&services](const httplib::Request& request) {
          auto body = roomRequest(request);
          if (!body) return errorReply(body.error());
          auto visitor = visitorOf(services, request, body->token, body->name);
          if (!visitor) return errorReply(visitor.error());
          // The result wraps an optional. An error is a refusal, while an empty optional is a room
          // that no longer exists, handled below.
          auto room = services.rooms.heartbeat(*visitor, body->roomId);
          if (!room) return errorReply(room.error());
          // Without "room" the client knows the room is gone.
          if (!*room) return okReply({{"public", services.publicHost}});
          return okReply({{"room", roomJson(**room)}, {"public", services.publicHost}});
        }));

  route(server, "POST", "/v1/room/leave", guard([&services](const httplib::Request& request) {
          auto body = roomRequest(request);
          if (!body) return errorReply(body.error());
          // Leave needs only the account, not a Visitor, so no profile is read. The result of
          // leave is not checked, so a valid token always gets ok.
          auto user = services.accounts.userByToken(body->token);
          if (!user) return errorReply(user.error());
          services.rooms.leave(*user, body->roomId);
          return okReply();
        }));

  route(server, "GET", "/v1/rooms", guard([&services](const httplib::Request& request) {
          // The token comes from the query string, not a body. An absent or bad token lists rooms
          // as seen by nobody.
          auto rooms = services.rooms.list(viewerOf(services, request.get_param_value("token")));
          if (!rooms) return errorReply(rooms.error());
          Json list = Json::array();
          for (const RoomView& room : *rooms) list.push_back(roomJson(room));
          return okReply({{"rooms", std::move(list)}});
        }));

  route(server, "POST", "/v1/room/kick", guard([&services](const httplib::Request& request) {
          auto act = moderationOf(services, request);
          if (!act) return errorReply(act.error());
          // The host acts as a Visitor built from their token. The target is any existing account,
          // and whether it is a member is left to services.rooms.
          auto kicked = services.rooms.kick(act->host, act->body.roomId, act->target);
          if (!kicked) return errorReply(kicked.error());
          return okReply(
              {{"room", roomJson(kicked->room)}, {"linkKey", kicked->linkKey}, {"public", services.publicHost}});
        }));

  route(server, "POST", "/v1/room/ban", guard([&services](const httplib::Request& request) {
          auto act = moderationOf(services, request);
          if (!act) return errorReply(act.error());
          auto room = services.rooms.ban(act->host, act->body.roomId, act->target);
          if (!room) return errorReply(room.error());
          return okReply({{"room", roomJson(*room)}, {"public", services.publicHost}});
        }));

  route(server, "POST", "/v1/room/unban", guard([&services](const httplib::Request& request) {
          auto body = roomRequest(request);
          if (!body) return errorReply(body.error());
          // Unban passes the plain account of the host, unlike kick and ban, which pass a Visitor
          // with name and address.
          auto host = services.accounts.userByToken(body->token);
          if (!host) return errorReply(host.error());
          auto target = targetOf(services, body->target);
          if (!target) return errorReply(target.error());
          auto lifted = services.rooms.unban(*host, body->roomId, *target);
          if (!lifted) return errorReply(lifted.error());
          return okReply();
        }));

  route(server, "GET", "/v1/room/bans", guard([&services](const httplib::Request& request) {
          // Both values come from the query string. Whether this viewer may see the room's bans is
          // decided by services.rooms.bans.
          auto bans = services.rooms.bans(request.get_param_value("roomId"),
                                          viewerOf(services, request.get_param_value("token")));
          if (!bans) return errorReply(bans.error());
          Json list = Json::array();
          // Each ban becomes a JSON object with the banned user, their name, their IP and the
          // time.
          for (const RoomBan& ban : *bans) {
            list.push_back(Json{{"user", ban.user}, {"name", ban.name}, {"ip", ban.ip}, {"at", ban.at}});
          }
          return okReply({{"bans", std::move(list)}});
        }));

  // Add and remove share this parse and lookup path, differing only in the final call. Each route
  // holds its own copy of the lambda, and that copy holds services by reference.
  const auto blacklistChange = [&services](const httplib::Request& request, bool add) {
    auto fields = Fields::parse(request.body);
    if (!fields) return errorReply(fields.error());
    const std::string target = fields->text("target");
    const std::string scope = fields->text("scope");
    // The room id is canonicalized here, while the room routes pass roomId to services as sent.
    const std::string roomId = canonicalRoomId(fields->text("roomId"));
    const std::string token = fields->text("token");
    if (auto fault = fields->fault()) return errorReply(*fault);
    auto owner = services.accounts.userByToken(token);
    if (!owner) return errorReply(owner.error());
    auto targetUser = targetOf(services, target);
    if (!targetUser) return errorReply(targetUser.error());
    auto done = add ? services.blacklist.add(*owner, *targetUser, scope, roomId)
                    : services.blacklist.remove(*owner, *targetUser, scope, roomId);
    if (!done) return errorReply(done.error());
    return okReply();
  };
  route(server, "POST", "/v1/blacklist/add",
        guard([blacklistChange](const httplib::Request& request) { return blacklistChange(request, true); }));
  route(server, "POST", "/v1/blacklist/remove",
        guard([blacklistChange](const httplib::Request& request) { return blacklistChange(request, false); }));

  route(server, "GET", "/v1/blacklist", guard([&services](const httplib::Request& request) {
          // An absent token parameter is passed to userByToken as an empty string, and its failure
          // is the reply.
          auto owner = services.accounts.userByToken(request.get_param_value("token"));
          if (!owner) return errorReply(owner.error());
          auto entries = services.blacklist.list(*owner);
          if (!entries) return errorReply(entries.error());
          Json list = Json::array();
          for (const BlacklistEntry& e : *entries) {
            list.push_back(Json{{"target", e.target},
                                {"targetName", e.targetName},
                                {"scope", e.scope},
                                {"roomId", e.roomId},
                                {"at", e.at}});
          }
          return okReply({{"list", std::move(list)}});
        }));
}

}  // namespace relay::http
