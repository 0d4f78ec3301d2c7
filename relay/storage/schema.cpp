/*
 * Holds the service's schema as a list of migrations and brings a database forward to it. migrate
 * reads the stored version through currentVersion, which creates the meta table on first use so
 * that a fresh file reads as version 0. It refuses a database whose version is above the last
 * listed migration. It then runs each newer migration's statements, together with its version
 * update, inside one Transaction and commits before moving to the next. openServiceDatabase chains
 * open and migrate, so a caller only gets a connection whose schema is current.
 */
#include "storage/schema.hpp"

namespace relay::storage {
namespace {

// Kept oldest first: migrate takes the last entry as the newest known version and skips every
// entry at or below the stored one. A database already at version 1 never runs these statements
// again, so a later change belongs in a new entry with a higher number, appended at the end. The
// NOCASE collations make username and email unique regardless of letter case.
const std::vector<Migration> kMigrations = {
    {1,
     {
         "CREATE TABLE users("
         " id INTEGER PRIMARY KEY,"
         " username TEXT NOT NULL UNIQUE COLLATE NOCASE,"
         " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
         " password_hash TEXT NOT NULL,"
         " created_at INTEGER NOT NULL)",
         // Only the SHA-256 of a token is kept: a copy of the database signs
         // nobody in.
         "CREATE TABLE tokens("
         " hash BLOB PRIMARY KEY,"
         " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
         " created_at INTEGER NOT NULL,"
         " last_used INTEGER NOT NULL)",
         "CREATE INDEX tokens_by_user ON tokens(user_id)",
         "CREATE TABLE email_codes("
         " email TEXT PRIMARY KEY COLLATE NOCASE,"
         " code_hash BLOB NOT NULL,"
         " sent_at INTEGER NOT NULL,"
         " tries INTEGER NOT NULL DEFAULT 0)",
         "CREATE TABLE profiles("
         " user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,"
         " name TEXT NOT NULL DEFAULT '',"
         " bio TEXT NOT NULL DEFAULT '')",
         "CREATE TABLE avatars("
         " user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,"
         " mime TEXT NOT NULL,"
         " data BLOB NOT NULL,"
         " version INTEGER NOT NULL)",
         "CREATE TABLE blacklist("
         " owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
         " target_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
         " scope TEXT NOT NULL,"
         " room_id TEXT NOT NULL DEFAULT '',"
         " created_at INTEGER NOT NULL,"
         " PRIMARY KEY(owner_id, target_id, scope, room_id))",
     }},
};

// Creating meta with IF NOT EXISTS first means a brand new database reaches the SELECT and finds
// no row instead of failing on a missing table.
std::expected<int, std::string> currentVersion(Database& db) {
  if (auto made = db.run("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"); !made) {
    return std::unexpected(made.error());
  }
  auto stmt = db.prepare("SELECT value FROM meta WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindAll("schema");
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No schema row is the fresh-database case and reads as version 0; otherwise the stored integer
  // is the version.
  return *row ? static_cast<int>(stmt->integer(0)) : 0;
}

}  // namespace

std::span<const Migration> serviceSchema() { return kMigrations; }

std::expected<int, std::string> migrate(Database& db, std::span<const Migration> migrations) {
  auto version = currentVersion(db);
  if (!version) return version;
  // With an empty list newest is 0, so any stored version above 0 is refused and nothing runs.
  const int newest = migrations.empty() ? 0 : migrations.back().version;
  // For example, stored 2 with newest 1 returns an error naming both numbers, and no migration
  // runs against tables this code does not know.
  if (*version > newest) {
    return std::unexpected("the database has schema version " + std::to_string(*version) +
                           ", newer than this marlix-relay knows (" + std::to_string(newest) + ")");
  }
  // For example, with stored 0 and migrations 1 and 2, both run, each in its own transaction; with
  // stored 1, only 2 runs.
  for (const Migration& migration : migrations) {
    if (migration.version <= *version) continue;
    // Any early return below drops tx without commit, and its destructor rolls back. A failing
    // statement therefore leaves both the tables and the meta row at the previous version.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (std::string_view sql : migration.statements) {
      if (auto done = db.run(sql); !done) {
        return std::unexpected("migration " + std::to_string(migration.version) + ": " + done.error());
      }
    }
    // The version is written inside the same transaction as the statements, so the tables and the
    // recorded number commit or vanish together. The upsert covers both the first write and later
    // ones.
    if (auto stored = db.run("INSERT INTO meta(key, value) VALUES('schema', ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             migration.version);
        !stored) {
      return std::unexpected(stored.error());
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    *version = migration.version;
  }
  // Equals the stored version when no migration was newer.
  return *version;
}

std::expected<Database, std::string> openServiceDatabase(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return db;
  // On a migration error the opened connection is dropped with db, so no caller receives a
  // database at an older schema.
  if (auto migrated = migrate(*db, serviceSchema()); !migrated) return std::unexpected(migrated.error());
  return db;
}

}  // namespace relay::storage
