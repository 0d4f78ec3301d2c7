#pragma once
// Records handed to the page (and the service's own shapes of them). Each is
// written with its keys in its own field order, every key present.

#include <string>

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

}  // namespace marlix
