// The SQLite layer and the schema migrations.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "storage/database.hpp"
#include "storage/schema.hpp"

namespace relay::storage {
namespace {

// ":memory:" gives each call its own empty in-memory SQLite database.
Database memory() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// Returns column 0 of the first row as text, so count(*) reads as "0" and journal_mode as "wal".
std::string single(Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->text(0);
}

TEST(Database, BoundTextAndBlobsRoundTripUnchanged) {
  Database db = memory();
  ASSERT_TRUE(db.run("CREATE TABLE t(a TEXT, b BLOB)"));
  // Quotes, a statement terminator and an embedded NUL must stay data.
  const std::string hostile = "x'); DROP TABLE t; --";
  // The length argument is needed because the literal starts with NUL. It keeps all four bytes:
  // NUL, 0x01, 0xFF and a quote.
  const std::string binary("\0\x01\xFF'", 4);
  // Wrapping in Blob binds the value as a BLOB, which the typeof column checks.
  ASSERT_TRUE(db.run("INSERT INTO t(a, b) VALUES(?, ?)", hostile, Blob{binary}));
  auto stmt = db.prepare("SELECT a, b, typeof(b) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), hostile);
  EXPECT_EQ(stmt->blob(1), binary);
  EXPECT_EQ(stmt->text(2), "blob");
}

TEST(Database, ErrorsAreValues) {
  Database db = memory();
  // Failures come back as false values carrying a message, not as exceptions. The duplicate
  // insert's message names the UNIQUE constraint.
  EXPECT_FALSE(db.prepare("SELEKT 1"));
  ASSERT_TRUE(db.run("CREATE TABLE t(a TEXT UNIQUE)"));
  ASSERT_TRUE(db.run("INSERT INTO t VALUES(?)", "x"));
  auto duplicate = db.run("INSERT INTO t VALUES(?)", "x");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("UNIQUE"), std::string::npos);
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  Database db = memory();
  ASSERT_TRUE(db.run("CREATE TABLE t(a INTEGER)"));
  {
    // The transaction ends its scope without commit, so the insert is undone and the count stays
    // "0". The committed one below leaves "1".
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES(?)", 1));
  }
  EXPECT_EQ(single(db, "SELECT count(*) FROM t"), "0");
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES(?)", 2));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(single(db, "SELECT count(*) FROM t"), "1");
}

TEST(Database, FileDatabaseUsesWriteAheadLog) {
  // The process id keeps the file apart from other runs. WAL mode adds -wal and -shm files beside
  // it, which are removed too.
  const auto path = std::filesystem::temp_directory_path() / ("relay-wal-" + std::to_string(::getpid()) + ".db");
  {
    auto db = openServiceDatabase(path.string());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(single(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single(*db, "PRAGMA foreign_keys"), "1");
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

// Step 2 adds a column with a default, so rows written under step 1 get y = 'new'.
const std::vector<Migration> kTwoSteps = {
    {1, {"CREATE TABLE a(x INTEGER)"}},
    {2, {"ALTER TABLE a ADD COLUMN y TEXT NOT NULL DEFAULT 'new'", "CREATE TABLE b(z INTEGER)"}},
};

TEST(Migrations, ApplyForwardOnceAndKeepData) {
  Database db = memory();
  // migrate returns the version reached. first(1) applies only step 1, and the row x = 7 written
  // before step 2 reads back as "7new".
  ASSERT_EQ(migrate(db, std::span(kTwoSteps).first(1)), 1);
  ASSERT_TRUE(db.run("INSERT INTO a(x) VALUES(?)", 7));
  ASSERT_EQ(migrate(db, kTwoSteps), 2);
  EXPECT_EQ(single(db, "SELECT x || y FROM a"), "7new");
  // Running again changes nothing and does not fail on existing tables.
  EXPECT_EQ(migrate(db, kTwoSteps), 2);
}

TEST(Migrations, FailingStepLeavesThePreviousVersion) {
  Database db = memory();
  // Step 2 creates table b and then fails on "NOT SQL". The whole step is undone: meta still
  // records schema 1 and b does not exist.
  const std::vector<Migration> broken = {kTwoSteps[0], {2, {"CREATE TABLE b(z INTEGER)", "NOT SQL"}}};
  ASSERT_FALSE(migrate(db, broken));
  EXPECT_EQ(single(db, "SELECT value FROM meta WHERE key = 'schema'"), "1");
  EXPECT_EQ(single(db, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), "0");
}

TEST(Migrations, RefusesADatabaseFromANewerService) {
  Database db = memory();
  ASSERT_EQ(migrate(db, kTwoSteps), 2);
  // The database is at version 2, and a list ending at version 1 is refused with a message
  // mentioning "newer".
  auto older = migrate(db, std::span(kTwoSteps).first(1));
  ASSERT_FALSE(older);
  EXPECT_NE(older.error().find("newer"), std::string::npos);
}

TEST(Migrations, ServiceSchemaOpensTwice) {
  const auto path = std::filesystem::temp_directory_path() / ("relay-schema-" + std::to_string(::getpid()) + ".db");
  // The second round opens a file whose schema is already current and must not fail.
  for (int round = 0; round < 2; ++round) {
    auto db = openServiceDatabase(path.string());
    ASSERT_TRUE(db) << "round " << round << ": " << db.error();
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

}  // namespace
}  // namespace relay::storage
