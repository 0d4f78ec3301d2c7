#pragma once
// A thin RAII layer over SQLite: a connection, prepared statements with
// bound parameters, and transactions. Values only ever reach SQL as bound
// parameters; statement texts are constants of the code.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace relay::storage {

/// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  /// Binds parameters 1..n in order.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int index = 0;
    (bindOne(++index, args), ...);
    return *this;
  }

  /// Runs one step: true when a row is ready, false when the statement is
  /// done.
  std::expected<bool, std::string> step();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;
  bool isNull(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

  void bindOne(int index, std::int64_t value);
  void bindOne(int index, int value) { bindOne(index, static_cast<std::int64_t>(value)); }
  void bindOne(int index, bool value) { bindOne(index, static_cast<std::int64_t>(value)); }
  void bindOne(int index, std::string_view value);
  void bindOne(int index, const std::string& value) { bindOne(index, std::string_view(value)); }
  void bindOne(int index, const char* value) { bindOne(index, std::string_view(value)); }
  void bindOne(int index, Blob value);
  void bindOne(int index, std::nullptr_t);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  /// The first failed bind, reported by step().
  std::string bindError_;
};

class Database {
 public:
  /// Opens (creating it when missing) the file at path, or an in-memory
  /// database for ":memory:", with WAL journaling, foreign keys and a busy
  /// time-out.
  static std::expected<Database, std::string> open(const std::string& path);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  std::expected<Statement, std::string> prepare(std::string_view sql);

  /// Prepares, binds and runs a statement to its end, ignoring rows.
  template <class... Args>
  std::expected<void, std::string> run(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bindAll(args...);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
    }
  }

  /// Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  std::int64_t lastInsertId() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

/// BEGIN IMMEDIATE on construction; rolls back on destruction unless
/// committed.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  std::expected<void, std::string> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace relay::storage
