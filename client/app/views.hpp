#pragma once
// Records handed to the page (and the service's own shapes of them). Each is
// written with its keys in its own field order, every key present.

#include <cstdint>
#include <string>
#include <vector>

#include "app/json_io.hpp"

namespace marlix {

/// The version of this client.
inline constexpr std::string_view kVersion = "4.6.4";

struct BootView {
  std::string Version;
  std::string AutoOpen;
  std::string AutoCreate;
  std::string Nickname;
  std::string Email;
  bool LoggedIn = false;
  bool Elevated = false;
  bool Online = false;
};
void to_json(OrderedJson& j, const BootView& v);

struct EmailCodeView {
  bool Sent = false;
  std::string DevCode;
  std::string Hint;
};
void to_json(OrderedJson& j, const EmailCodeView& v);

struct ProfileView {
  std::string Username;
  std::string Bio;
  std::string Name;
  std::string AvatarPath;
  std::string AvatarUrl;
  std::string AvatarData;
};
void to_json(OrderedJson& j, const ProfileView& v);
void decode(JsonIn& in, ProfileView& v);

struct UserProfileView {
  std::string Username;
  std::string Bio;
  std::string Name;
  std::string AvatarUrl;
};
void to_json(OrderedJson& j, const UserProfileView& v);
void decode(JsonIn& in, UserProfileView& v);

/// A room member as the service sends it.
struct srvMember {
  std::string User;
  std::string Name;
  std::string Avatar;
  bool Host = false;
};
void decode(JsonIn& in, srvMember& m);

/// A room as the service sends it.
struct srvRoom {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool Private = false;
  std::string VirtualHost;
  std::string Host;
  std::string HostUser;
  std::int64_t GamePort = 0;
  std::string PublicIP;
  std::int64_t JoinPort = 0;
  std::int64_t RemotePort = 0;
  std::vector<srvMember> Members;
};
void decode(JsonIn& in, srvRoom& r);

struct MemberView {
  std::string User;
  std::string Name;
  bool Host = false;
  std::string Avatar;
};
void to_json(OrderedJson& j, const MemberView& v);

/// The room as the page sees it. Once stored in App it is never changed:
/// operations build a new one and replace the stored reference.
struct RoomView {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Host;
  bool Private = false;
  std::string VirtualAddress;
  std::int64_t GamePort = 0;
  std::int64_t JoinPort = 0;
  std::vector<MemberView> Members;
  bool IsHost = false;
  /// Left out of the JSON when empty.
  std::string Note;
  std::int64_t LatencyMs = 0;
};
void to_json(OrderedJson& j, const RoomView& v);

struct RoomListItem {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Host;
  std::int64_t Count = 0;
  std::int64_t GamePort = 0;
  std::string VirtualIP;
};
void to_json(OrderedJson& j, const RoomListItem& v);

/// An entry of the personal blacklist.
struct BanItem {
  std::string Target;
  std::string TargetName;
  std::string Scope;
  std::string RoomID;
  std::int64_t At = 0;
};
void to_json(OrderedJson& j, const BanItem& v);
void decode(JsonIn& in, BanItem& v);

/// An entry of a room's ban list.
struct RoomBanItem {
  std::string User;
  std::string Name;
  std::string IP;
  std::int64_t At = 0;
};
void to_json(OrderedJson& j, const RoomBanItem& v);
void decode(JsonIn& in, RoomBanItem& v);

}  // namespace marlix
