/*
 * Wraps SQLite with three RAII types. Database owns the connection and prepares statements.
 * Statement owns a prepared statement that binds parameters, steps through rows and reads columns.
 * Transaction holds an immediate transaction that rolls back on destruction unless commit()
 * succeeded. Bind failures are stored rather than returned, and step() reports the first one.
 * Errors are carried as text built from SQLite's code and connection message.
 */
#include "storage/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace relay::storage {
namespace {

std::string describe(sqlite3* db, int code) {
  // The generic text for the code comes first; the connection's own message is appended only when
  // it adds something different.
  std::string text = sqlite3_errstr(code);
  if (db) {
    const char* detail = sqlite3_errmsg(db);
    if (detail && text != detail) text += std::string(": ") + detail;
  }
  return text;
}

}  // namespace

// The source is left without a statement, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), bindError_(std::move(other.bindError_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement being replaced is finalized first, or it would leak when overwritten.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::bindOne(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first bind failure is kept; later binds do not overwrite it.
  if (rc != SQLITE_OK && bindError_.empty()) bindError_ = describe(db_, rc);
}

void Statement::bindOne(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindError_.empty()) bindError_ = describe(db_, rc);
}

void Statement::bindOne(int index, Blob value) {
  // A zero-length blob still needs a non-null pointer, or SQLite stores NULL.
  static const char kEmpty = 0;
  const char* data = value.bytes.empty() ? &kEmpty : value.bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindError_.empty()) bindError_ = describe(db_, rc);
}

void Statement::bindOne(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_.empty()) bindError_ = describe(db_, rc);
}

std::expected<bool, std::string> Statement::step() {
  // A statement with a failed bind never runs; every step() call returns that first bind error.
  if (!bindError_.empty()) return std::unexpected(bindError_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(describe(db_, rc));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column reads as an empty string; isNull tells the two apart.
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::string Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Database::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::expected<Database, std::string> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is wrapped before rc is checked, because SQLite may return a handle even when
  // opening fails, and the Closer then closes it.
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected("cannot open " + path + ": " + describe(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5000 ms for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // WAL lets readers of other processes (backups, sqlite3 shell) run beside
  // the service; an in-memory database silently stays in "memory" mode.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    auto stmt = db.prepare(pragma);
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::string(pragma) + ": " + row.error());
      if (!*row) break;
    }
  }
  return db;
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(describe(db_.get(), rc));
  }
  // SQL with no statement in it, such as only whitespace or a comment, succeeds in SQLite but
  // yields a null statement.
  if (!stmt) return std::unexpected(std::string("empty statement"));
  return Statement(stmt, db_.get());
}

int Database::changes() const { return sqlite3_changes(db_.get()); }

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }

std::expected<Transaction, std::string> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a later write inside the transaction cannot fail
  // for lack of it.
  if (auto begun = db.run("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  // Any failure of the rollback is ignored, since a destructor cannot report it.
  if (db_) (void)db_->run("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  auto done = db_->run("COMMIT");
  // Only a successful commit disarms the destructor; after a failed commit the transaction is
  // still rolled back.
  if (done) db_ = nullptr;
  return done;
}

}  // namespace relay::storage
