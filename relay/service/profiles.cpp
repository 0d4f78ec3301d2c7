/*
 * Reads and writes a user's profile row and avatar picture in the store. Every read goes through
 * loadProfile, which joins users with the optional profiles and avatars rows and turns a stored
 * avatar version into a cache-busting path. update first validates each supplied field with
 * cleanText and decodeAvatar. Only then does it write the fields in one transaction and read the
 * profile back. Lookups by user name answer an invalid name with 404 before any query runs.
 */
#include "service/profiles.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace relay {
namespace {

using storage::Blob;
using storage::Database;

// Example: user "alice" at version 3 gives "/v1/avatar/alice?v=3". A new upload raises the
// version, which changes the path.
std::string avatarPath(std::string_view username, std::int64_t version) {
  return "/v1/avatar/" + std::string(username) + "?v=" + std::to_string(version);
}

constexpr const char* kProfileById =
    "SELECT users.username, profiles.name, profiles.bio, avatars.version FROM users "
    "LEFT JOIN profiles ON profiles.user_id = users.id LEFT JOIN avatars ON avatars.user_id = users.id "
    "WHERE users.id = ?";
constexpr const char* kProfileByName =
    "SELECT users.username, profiles.name, profiles.bio, avatars.version FROM users "
    "LEFT JOIN profiles ON profiles.user_id = users.id LEFT JOIN avatars ON avatars.user_id = users.id "
    "WHERE users.username = ?";

// Key is the user id for kProfileById or the user name for kProfileByName. When no row comes back,
// the user does not exist and the answer is 404.
template <class Key>
Result<Profile> loadProfile(Database& db, const char* sql, const Key& key) {
  auto stmt = db.prepare(sql);
  if (!stmt) return internalError(stmt.error());
  stmt->bindAll(key);
  auto row = stmt->step();
  if (!row) return internalError(row.error());
  if (!*row) return refuse(404, "用户不存在");
  Profile profile{stmt->text(0), stmt->text(1), stmt->text(2), ""};
  if (!stmt->isNull(3)) profile.avatarPath = avatarPath(profile.username, stmt->integer(3));
  return profile;
}

enum class Lines { One, Many };

Result<std::string> cleanText(const std::string& text, std::size_t limit, const char* tooLong, Lines lines) {
  std::string value = trim(text);
  // Newlines are removed only from the copy checked for control characters, so a multi-line bio
  // keeps them while a one-line name refuses them.
  std::string checked = value;
  if (lines == Lines::Many) std::erase(checked, '\n');
  if (!validUtf8(value) || hasControl(checked)) return refuse(400, "文字里有不能使用的字符");
  // Counts code points rather than bytes. A 16-character name made of three-byte characters is 48
  // bytes and still passes kMaxProfileName.
  if (codePoints(value) > limit) return refuse(400, tooLong);
  return value;
}

}  // namespace

Result<Avatar> decodeAvatar(std::string_view dataUrl) {
  const std::size_t comma = dataUrl.find(',');
  if (comma == std::string_view::npos) return refuse(400, "头像必须是 JPEG 或 PNG 图片");
  // Lower-cased first, so letter case in the header does not matter. "jpg" is accepted as another
  // spelling of JPEG.
  const std::string header = asciiLower(dataUrl.substr(0, comma));
  std::string mime;
  if (header == "data:image/jpeg;base64" || header == "data:image/jpg;base64") {
    mime = "image/jpeg";
  } else if (header == "data:image/png;base64") {
    mime = "image/png";
  } else {
    return refuse(400, "头像必须是 JPEG 或 PNG 图片");
  }
  const std::string_view payload = dataUrl.substr(comma + 1);
  // Checked before decoding: base64 is 4/3 of the bytes it carries.
  if (payload.size() > (kMaxAvatarBytes + 2) / 3 * 4) return refuse(413, "头像不能超过 1 MB");
  auto bytes = base64Decode(payload);
  if (!bytes) return refuse(400, "头像数据无法解码");
  // Still needed after the pre-check. With kMaxAvatarBytes at 1048576, the payload limit is
  // (1048578 / 3) * 4 = 1398104 characters, which can decode to 1048578 bytes, two over the limit.
  if (bytes->size() > kMaxAvatarBytes) return refuse(413, "头像不能超过 1 MB");
  // The declared type must match the data's own signature, so a PNG labelled as JPEG is also
  // refused.
  const bool jpeg = bytes->size() >= 3 && bytes->compare(0, 3, "\xFF\xD8\xFF") == 0;
  const bool png = bytes->size() >= 8 && bytes->compare(0, 8, "\x89PNG\r\n\x1A\n") == 0;
  if ((mime == "image/jpeg" && !jpeg) || (mime == "image/png" && !png)) {
    return refuse(400, "头像必须是 JPEG 或 PNG 图片");
  }
  return Avatar{mime, std::move(*bytes)};
}

Result<Profile> Profiles::get(const User& user) {
  return store_.with([&](Database& db) { return loadProfile(db, kProfileById, user.id); });
}

Result<Profile> Profiles::update(const User& user, const ProfileChange& change) {
  // All validation finishes before the store is touched, so one bad field fails the whole change
  // and nothing is written.
  std::optional<std::string> name, bio;
  if (change.name) {
    auto cleaned = cleanText(*change.name, kMaxProfileName, "名字最多 16 个字", Lines::One);
    if (!cleaned) return std::unexpected(cleaned.error());
    // An empty name keeps the current one: saving only a picture sends it so.
    if (!cleaned->empty()) name = std::move(*cleaned);
  }
  if (change.bio) {
    auto cleaned = cleanText(*change.bio, kMaxBio, "简介最多 50 个字", Lines::Many);
    if (!cleaned) return std::unexpected(cleaned.error());
    bio = std::move(*cleaned);
  }
  std::optional<Avatar> picture;
  // An absent or empty avatar keeps the stored picture.
  if (change.avatar && !change.avatar->empty()) {
    auto decoded = decodeAvatar(*change.avatar);
    if (!decoded) return std::unexpected(decoded.error());
    picture = std::move(*decoded);
  }

  return store_.with([&](Database& db) -> Result<Profile> {
    auto tx = storage::Transaction::begin(db);
    if (!tx) return internalError(tx.error());
    // Makes sure the profile row exists so the UPDATEs below have a row to change. An existing row
    // is left untouched.
    if (auto made = db.run("INSERT OR IGNORE INTO profiles(user_id) VALUES(?)", user.id); !made) {
      return internalError(made.error());
    }
    if (name) {
      if (auto done = db.run("UPDATE profiles SET name = ? WHERE user_id = ?", *name, user.id); !done) {
        return internalError(done.error());
      }
    }
    if (bio) {
      if (auto done = db.run("UPDATE profiles SET bio = ? WHERE user_id = ?", *bio, user.id); !done) {
        return internalError(done.error());
      }
    }
    if (picture) {
      // A new version number gives the picture a new path, so caches never
      // show the old one.
      auto done = db.run(
          "INSERT INTO avatars(user_id, mime, data, version) VALUES(?, ?, ?, 1) "
          "ON CONFLICT(user_id) DO UPDATE SET mime = excluded.mime, data = excluded.data, version = version + 1",
          user.id, picture->mime, Blob{picture->bytes});
      if (!done) return internalError(done.error());
    }
    if (auto committed = tx->commit(); !committed) return internalError(committed.error());
    // Reads the profile back after the commit, so the reply carries the stored values, including
    // the new avatar path.
    return loadProfile(db, kProfileById, user.id);
  });
}

Result<Profile> Profiles::byUsername(std::string_view username) {
  // An invalid name gets the same 404 as an unknown user, and no query is run.
  if (!validUsername(username)) return refuse(404, "用户不存在");
  return store_.with([&](Database& db) { return loadProfile(db, kProfileByName, username); });
}

Result<Avatar> Profiles::avatar(std::string_view username) {
  if (!validUsername(username)) return refuse(404, "用户不存在");
  return store_.with([&](Database& db) -> Result<Avatar> {
    auto stmt = db.prepare(
        "SELECT avatars.mime, avatars.data FROM avatars JOIN users ON users.id = avatars.user_id "
        "WHERE users.username = ?");
    if (!stmt) return internalError(stmt.error());
    stmt->bindAll(username);
    auto row = stmt->step();
    if (!row) return internalError(row.error());
    // Also reached when the user exists but has no picture, because the join needs an avatars row.
    if (!*row) return refuse(404, "没有头像");
    return Avatar{stmt->text(0), stmt->blob(1)};
  });
}

Result<std::string> Profiles::displayName(const User& user) {
  auto profile = get(user);
  if (!profile) return std::unexpected(profile.error());
  // Uses the user name when the profile name is empty. A failed lookup passes its error on.
  return profile->name.empty() ? user.username : profile->name;
}

}  // namespace relay
