/*
 * Converts between the app's view records and JSON: each to_json starts from an empty object and
 * writes every field under its key in declaration order, and each decode reads the keys a reply
 * uses through JsonIn::field. The srv records are only decoded, BootView, EmailCodeView,
 * MemberView, RoomView and RoomListItem are only written, and profiles and ban entries go both
 * ways.
 */
#include "app/views.hpp"

namespace marlix {

void to_json(OrderedJson& j, const BootView& v) {
  // Assigning an empty object first drops whatever j held before.
  j = OrderedJson::object();
  j["version"] = v.Version;
  j["autoOpen"] = v.AutoOpen;
  j["autoCreate"] = v.AutoCreate;
  j["nickname"] = v.Nickname;
  j["email"] = v.Email;
  j["loggedIn"] = v.LoggedIn;
  j["elevated"] = v.Elevated;
  j["online"] = v.Online;
}

void to_json(OrderedJson& j, const EmailCodeView& v) {
  j = OrderedJson::object();
  j["sent"] = v.Sent;
  j["devCode"] = v.DevCode;
  j["hint"] = v.Hint;
}

void to_json(OrderedJson& j, const ProfileView& v) {
  j = OrderedJson::object();
  j["username"] = v.Username;
  j["bio"] = v.Bio;
  j["name"] = v.Name;
  j["avatarPath"] = v.AvatarPath;
  j["avatarUrl"] = v.AvatarUrl;
  j["avatarData"] = v.AvatarData;
}

// Reads the same keys that to_json writes for ProfileView, so one record's JSON can be read back
// into the same fields.
void decode(JsonIn& in, ProfileView& v) {
  in.field("username", v.Username);
  in.field("bio", v.Bio);
  in.field("name", v.Name);
  in.field("avatarPath", v.AvatarPath);
  in.field("avatarUrl", v.AvatarUrl);
  in.field("avatarData", v.AvatarData);
}

void to_json(OrderedJson& j, const UserProfileView& v) {
  j = OrderedJson::object();
  j["username"] = v.Username;
  j["bio"] = v.Bio;
  j["name"] = v.Name;
  j["avatarUrl"] = v.AvatarUrl;
}

void decode(JsonIn& in, UserProfileView& v) {
  in.field("username", v.Username);
  in.field("bio", v.Bio);
  in.field("name", v.Name);
  in.field("avatarUrl", v.AvatarUrl);
}

void decode(JsonIn& in, srvMember& m) {
  in.field("user", m.User);
  in.field("name", m.Name);
  in.field("avatar", m.Avatar);
  in.field("host", m.Host);
}

void decode(JsonIn& in, srvRoom& r) {
  in.field("id", r.ID);
  in.field("name", r.Name);
  in.field("kind", r.Kind);
  in.field("private", r.Private);
  // virtualHost and remotePort are decoded, but toView copies neither into RoomView.
  in.field("virtualHost", r.VirtualHost);
  in.field("host", r.Host);
  in.field("hostUser", r.HostUser);
  in.field("gamePort", r.GamePort);
  in.field("publicIp", r.PublicIP);
  in.field("joinPort", r.JoinPort);
  in.field("remotePort", r.RemotePort);
  in.field("members", r.Members);
}

void to_json(OrderedJson& j, const MemberView& v) {
  j = OrderedJson::object();
  j["user"] = v.User;
  j["name"] = v.Name;
  j["host"] = v.Host;
  j["avatar"] = v.Avatar;
}

void to_json(OrderedJson& j, const RoomView& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["host"] = v.Host;
  j["private"] = v.Private;
  j["virtualAddress"] = v.VirtualAddress;
  j["gamePort"] = v.GamePort;
  j["joinPort"] = v.JoinPort;
  // The array is created first, so a room with no members still writes an empty "members" array.
  j["members"] = OrderedJson::array();
  for (const MemberView& m : v.Members) j["members"].push_back(m);
  j["isHost"] = v.IsHost;
  // note is the only key that can be left out, and only when empty; latencyMs is written even at
  // 0.
  if (!v.Note.empty()) j["note"] = v.Note;
  j["latencyMs"] = v.LatencyMs;
}

void to_json(OrderedJson& j, const RoomListItem& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  j["host"] = v.Host;
  j["count"] = v.Count;
  j["gamePort"] = v.GamePort;
  j["virtualIp"] = v.VirtualIP;
}

void to_json(OrderedJson& j, const BanItem& v) {
  j = OrderedJson::object();
  j["target"] = v.Target;
  j["targetName"] = v.TargetName;
  j["scope"] = v.Scope;
  j["roomId"] = v.RoomID;
  j["at"] = v.At;
}

void decode(JsonIn& in, BanItem& v) {
  in.field("target", v.Target);
  in.field("targetName", v.TargetName);
  in.field("scope", v.Scope);
  in.field("roomId", v.RoomID);
  in.field("at", v.At);
}

void to_json(OrderedJson& j, const RoomBanItem& v) {
  j = OrderedJson::object();
  j["user"] = v.User;
  j["name"] = v.Name;
  j["ip"] = v.IP;
  j["at"] = v.At;
}

void decode(JsonIn& in, RoomBanItem& v) {
  in.field("user", v.User);
  in.field("name", v.Name);
  in.field("ip", v.IP);
  in.field("at", v.At);
}

}  // namespace marlix
