/*
 * Stores and queries per-owner blacklist rows through the shared store. Each call runs its
 * statement inside store_.with, turns every database error into an internal error, and refuses bad
 * input with status 400. normalize maps a request's scope and room to the stored pair before add
 * and remove touch the table, so a "perm" row always carries an empty room and a "room" row a
 * checked room id. bars and barredBy read those rows back, and a "perm" row matches every room.
 */
#include "service/blacklist.hpp"

#include <algorithm>

namespace relay {
namespace {

using storage::Database;

/// The stored scope and room of a request, or why it cannot be stored.
Result<std::pair<std::string, std::string>> normalize(std::string_view scope, std::string_view roomId) {
  // "perm" ignores roomId entirely, so a room passed with it is dropped rather than refused.
  if (scope == "perm") return std::pair<std::string, std::string>{"perm", ""};
  if (scope == "room") {
    if (!validRoomId(roomId)) return refuse(400, "房间号格式不正确");
    return std::pair<std::string, std::string>{"room", std::string(roomId)};
  }
  return refuse(400, "拉黑范围只能是 perm 或 room");
}

}  // namespace

// Example: "0A9F3C" passes, but "0a9f3c" fails because lower-case letters fall outside both
// ranges, and so does an id of any other length.
bool validRoomId(std::string_view id) {
  return id.size() == 6 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

Result<void> Blacklist::add(const User& owner, const User& target, std::string_view scope, std::string_view roomId) {
  // Compared by id, so blacklisting oneself is refused before the scope is even checked.
  if (owner.id == target.id) return refuse(400, "不能拉黑自己");
  auto key = normalize(scope, roomId);
  if (!key) return std::unexpected(key.error());
  auto done = store_.with([&](Database& db) {
    // ON CONFLICT DO NOTHING makes a repeat that hits a table constraint a silent skip, and the
    // call still reports success.
    return db.run(
        "INSERT INTO blacklist(owner_id, target_id, scope, room_id, created_at) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        owner.id, target.id, key->first, key->second, clock_.unixSeconds());
  });
  if (!done) return internalError(done.error());
  return {};
}

Result<void> Blacklist::remove(const User& owner, const User& target, std::string_view scope,
                               std::string_view roomId) {
  auto key = normalize(scope, roomId);
  if (!key) return std::unexpected(key.error());
  auto done = store_.with([&](Database& db) {
    // Matches the normalized pair exactly, so removing a "room" entry never clears a "perm" one.
    // Deleting nothing still returns success.
    return db.run("DELETE FROM blacklist WHERE owner_id = ? AND target_id = ? AND scope = ? AND room_id = ?",
                  owner.id, target.id, key->first, key->second);
  });
  if (!done) return internalError(done.error());
  return {};
}

Result<std::vector<BlacklistEntry>> Blacklist::list(const User& owner) {
  return store_.with([&](Database& db) -> Result<std::vector<BlacklistEntry>> {
    auto stmt = db.prepare(
        "SELECT users.username, profiles.name, blacklist.scope, blacklist.room_id, blacklist.created_at "
        "FROM blacklist JOIN users ON users.id = blacklist.target_id "
        "LEFT JOIN profiles ON profiles.user_id = users.id "
        "WHERE blacklist.owner_id = ? ORDER BY blacklist.created_at DESC, users.username");
    if (!stmt) return internalError(stmt.error());
    stmt->bindAll(owner.id);
    std::vector<BlacklistEntry> entries;
    for (;;) {
      auto row = stmt->step();
      if (!row) return internalError(row.error());
      if (!*row) return entries;
      // An empty profile name falls back to the user name, so each entry has a name to show.
      std::string name = stmt->text(1);
      entries.push_back({stmt->text(0), name.empty() ? stmt->text(0) : name, stmt->text(2), stmt->text(3),
                         stmt->integer(4)});
    }
  });
}

Result<bool> Blacklist::bars(std::int64_t ownerId, std::int64_t targetId, std::string_view roomId) {
  auto found = store_.with([&](Database& db) -> std::expected<bool, std::string> {
    auto stmt = db.prepare(
        "SELECT 1 FROM blacklist WHERE owner_id = ? AND target_id = ? "
        "AND (scope = 'perm' OR (scope = 'room' AND room_id = ?)) LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bindAll(ownerId, targetId, roomId);
    // step yields whether a row came back. LIMIT 1 stops at the first match, and a "perm" row
    // matches whatever roomId is given.
    return stmt->step();
  });
  if (!found) return internalError(found.error());
  return *found;
}

Result<std::set<std::pair<std::int64_t, std::string>>> Blacklist::barredBy(std::int64_t targetId) {
  using Set = std::set<std::pair<std::int64_t, std::string>>;
  auto found = store_.with([&](Database& db) -> std::expected<Set, std::string> {
    auto stmt = db.prepare("SELECT owner_id, room_id FROM blacklist WHERE target_id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bindAll(targetId);
    // The set collapses repeated (owner, room) pairs and keeps them ordered by owner id, then by
    // room.
    Set owners;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return owners;
      owners.emplace(stmt->integer(0), stmt->text(1));
    }
  });
  if (!found) return internalError(found.error());
  return *found;
}

}  // namespace relay
