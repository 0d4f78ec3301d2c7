#pragma once
// Profiles: display name, bio and avatar picture of each account.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "service/accounts.hpp"
#include "storage/store.hpp"

namespace relay {

inline constexpr std::size_t kMaxProfileName = 16;
inline constexpr std::size_t kMaxBio = 50;
inline constexpr std::size_t kMaxAvatarBytes = 1024 * 1024;

struct Profile {
  std::string username;
  std::string name;
  std::string bio;
  /// "/v1/avatar/<user>?v=<n>" when there is a picture, else empty.
  std::string avatarPath;
};

/// A change to a profile; absent fields stay as they are.
struct ProfileChange {
  std::optional<std::string> name;
  std::optional<std::string> bio;
  /// A "data:image/jpeg;base64,…" or "data:image/png;base64,…" URL; empty
  /// keeps the current picture.
  std::optional<std::string> avatar;
};

struct Avatar {
  std::string mime;
  std::string bytes;
};

class Profiles {
 public:
  explicit Profiles(storage::Store& store) : store_(store) {}

  Result<Profile> get(const User& user);
  Result<Profile> update(const User& user, const ProfileChange& change);
  Result<Profile> byUsername(std::string_view username);
  Result<Avatar> avatar(std::string_view username);
  /// The name others see: the profile name, or the user name without one.
  Result<std::string> displayName(const User& user);

 private:
  storage::Store& store_;
};

/// The picture in a JPEG or PNG data URL, checked by its first bytes.
Result<Avatar> decodeAvatar(std::string_view dataUrl);

}  // namespace relay
