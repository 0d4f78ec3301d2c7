#pragma once
// The records that some service calls read their replies into, beside the
// common envelope srvResp.

#include <optional>
#include <string>
#include <vector>

#include "app/json_io.hpp"
#include "app/views.hpp"

namespace marlix {

/// The reply of GET /v1/profile as far as start-up reads it.
struct ProfileNameReply {
  bool OK = false;
  std::optional<ProfileView> Profile;
};
void decode(JsonIn& in, ProfileNameReply& r);

struct EmailCodeReply {
  bool OK = false;
  std::string Error;
  bool Sent = false;
  std::string DevCode;
  std::string Hint;
};
void decode(JsonIn& in, EmailCodeReply& r);

struct OwnProfileReply {
  bool OK = false;
  std::string Error;
  std::optional<ProfileView> Profile;
};
void decode(JsonIn& in, OwnProfileReply& r);

struct UserProfileReply {
  bool OK = false;
  std::string Error;
  std::optional<UserProfileView> Profile;
};
void decode(JsonIn& in, UserProfileReply& r);

struct BlacklistReply {
  bool OK = false;
  std::optional<std::vector<BanItem>> List;
};
void decode(JsonIn& in, BlacklistReply& r);

struct RoomBansReply {
  bool OK = false;
  std::string Error;
  std::optional<std::vector<RoomBanItem>> Bans;
};
void decode(JsonIn& in, RoomBansReply& r);

}  // namespace marlix
