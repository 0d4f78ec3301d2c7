/*
 * Exercises file creation, replacement, locking and bounded reading in a fresh temporary folder
 * per test. createFile and File::createNew must refuse any existing entry, links included.
 * replaceFile must ignore links planted at its temporary and lock names, leave the target and lock
 * at mode 600, remove leftover temporaries of the same file, and give up after a timeout while
 * another handle holds the lock. readFile must refuse files above its limit and anything that is
 * not a regular file.
 */
#include "app/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "platform/files.hpp"
#include "support/fixtures.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeAll;

namespace {

// Permission bits, pipes and devices are POSIX matters; on Windows a new
// file takes the access rights of its folder.
#ifdef _WIN32
constexpr bool kPosix = false;
#else
// A constant rather than #ifdef lets the tests skip at run time with a message.
constexpr bool kPosix = true;
#endif

// Creates a symbolic link, or says why the system would not (Windows without
// the right to create links).
std::string plantLink(const fs::path& target, const fs::path& link) {
  // Reports failure through error_code, so no exception escapes. An empty result means the link
  // exists, and callers skip with the message otherwise.
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  // Collects names only, in a sorted set, so a whole folder listing compares in one expression.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The permission bits of path itself, in octal as chmod writes them.
std::string modeOf(const fs::path& path) {
  // symlink_status reads a link's own bits, not its target's. Masking with perms::all keeps the
  // nine rwx bits, so owner read and write print as "600".
  const fs::perms bits = fs::symlink_status(path).permissions() & fs::perms::all;
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(bits));
  return text;
}

// Each test gets its own TempDir, and target() is the config.dat inside it.
class FilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path target() const { return dir_ / "config.dat"; }
};

TEST_F(FilesTest, CreateRefusesWhateverIsAlreadyThere) {
  writeAll(dir_ / "victim", "precious");
  fs::create_directory(dir_ / "folder");
  writeAll(dir_ / "existing", "old");

  const struct {
    const char* name;
    fs::path at;
    fs::path link;  // when set, a link to it is planted at `at` first
  } cases[] = {
      {"regular file", dir_ / "existing", {}},
      {"folder", dir_ / "folder", {}},
      {"link to a file", dir_ / "to-victim", dir_ / "victim"},
      {"dangling link", dir_ / "to-nowhere", dir_ / "nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the link cases plant anything. If the system refuses links, just that case is skipped
    // and reported.
    if (!c.link.empty()) {
      if (const std::string why = plantLink(c.link, c.at); !why.empty()) {
        std::cout << "skipped " << c.name << ": " << why << "\n";
        continue;
      }
    }
    // Both the high-level and the platform call must refuse each kind of existing entry.
    EXPECT_FALSE(marlix::createFile(c.at, "new"));
    EXPECT_FALSE(platform::File::createNew(c.at));
  }
  // Nothing was written through a link, and the dangling link's target was not created.
  EXPECT_EQ(readAll(dir_ / "existing"), "old");
  EXPECT_EQ(readAll(dir_ / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // A free name succeeds, so the refusals above came from the existing entries.
  ASSERT_TRUE(marlix::createFile(dir_ / "fresh", "new"));
  EXPECT_EQ(readAll(dir_ / "fresh"), "new");
}

TEST_F(FilesTest, LinksAtTemporaryNamesNeverRedirectAReplacement) {
  // Links at every name a replacement in this process might pick for its
  // temporary file, in the present form and the older numbered one.
  writeAll(dir_ / "victim", "precious");
  // Plants 2000 links, two forms for each of 1000 counter values, using this process's id. If
  // links cannot be made, the whole test is skipped.
  for (int n = 0; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    const std::string pid = std::to_string(platform::processId());
    for (const std::string& suffix : {".tmp" + number, ".tmp-" + pid + "-" + number}) {
      if (const std::string why = plantLink(dir_ / "victim", dir_ / ("config.dat" + suffix)); !why.empty()) {
        GTEST_SKIP() << "no links here: " << why;
      }
    }
  }
  // Success here with every guessed name taken means the temporary was not opened through any of
  // the links.
  ASSERT_TRUE(marlix::replaceFile(target(), "sealed"));
  EXPECT_EQ(readAll(dir_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(readAll(target()), "sealed");
}

TEST_F(FilesTest, ReplacedCreatedAndLockFilesAreOwnerOnly) {
  if (!kPosix) GTEST_SKIP() << "permission bits are POSIX";
  const struct {
    const char* name;
    std::optional<fs::perms> before;  // the target's bits before, if it exists
  } cases[] = {
      {"new", std::nullopt},
      {"world-readable", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read},
      {"read-only", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so that the "new" case really starts without one.
    fs::remove(target());
    if (c.before) {
      writeAll(target(), "old");
      fs::permissions(target(), *c.before, fs::perm_options::replace);
    }
    // The read-only case expects replacement to succeed even though the old file has no write bit.
    ASSERT_TRUE(marlix::replaceFile(target(), "sealed"));
    EXPECT_EQ(modeOf(target()), "600");
    // The lock file sits next to the target under its name plus ".lock", and must be owner-only as
    // well.
    EXPECT_EQ(modeOf(dir_ / "config.dat.lock"), "600");
  }
  ASSERT_TRUE(marlix::createFile(dir_ / "config.json", "{}"));
  EXPECT_EQ(modeOf(dir_ / "config.json"), "600");
}

TEST_F(FilesTest, TemporaryNamesCarryTheProcessAndNeverRepeat) {
  // A counter alone restarts in every process, so two processes would write
  // the same temporary file.
  const std::string prefix = "config.dat.tmp-" + std::to_string(platform::processId()) + "-";
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // Three calls in one process must share the process prefix and give three distinct names.
    const std::string name = marlix::temporaryPathFor(target()).filename().string();
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST_F(FilesTest, ReplacementRemovesTemporariesLeftByDeadWriters) {
  // Only names of the form target name plus ".tmp" plus any tail count as leftovers. The lock, a
  // backup, other extensions and other base names must survive.
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"config.dat.tmp0", true},
      {"config.dat.tmp17", true},
      {"config.dat.tmp-4242-0", true},
      {"config.dat.tmp-1-99", true},
      {"config.dat.tmp", true},
      {"config.dat.lock", false},
      {"config.dat.bak", false},
      {"config.json", false},
      {"config.json.tmp3", false},
      {"other.dat.tmp1", false},
  };
  for (const auto& c : cases) writeAll(dir_ / c.name, "left over");
  ASSERT_TRUE(marlix::replaceFile(target(), "sealed"));
  const auto names = namesIn(dir_.path());
  // A removed name must be absent (count 0), and a kept name present exactly once.
  for (const auto& c : cases) EXPECT_EQ(names.count(c.name), c.removed ? 0u : 1u) << c.name;
  EXPECT_EQ(readAll(target()), "sealed");
}

TEST_F(FilesTest, ReplacementWaitsForTheLockAndFailsWhenItStaysHeld) {
  ASSERT_TRUE(marlix::replaceFile(target(), "first"));
  // The first replacement created the lock file; this second handle takes the lock so the next
  // replacement cannot.
  auto holder = platform::File::openLock(dir_ / "config.dat.lock");
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->tryLock(), true);

  const auto start = std::chrono::steady_clock::now();
  // The call must wait at least the full 200ms before failing, name the lock file in its error,
  // leave the old contents, and leave no temporary behind.
  auto blocked = marlix::replaceFile(target(), "second", 200ms);
  ASSERT_FALSE(blocked);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(blocked.error().find("config.dat.lock"), std::string::npos) << blocked.error();
  EXPECT_EQ(readAll(target()), "first");
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"config.dat", "config.dat.lock"}));

  // Closing the handle releases the lock, so the same call now succeeds within the timeout.
  ASSERT_TRUE(holder->close());
  EXPECT_TRUE(marlix::replaceFile(target(), "second", 200ms));
  EXPECT_EQ(readAll(target()), "second");
}

TEST_F(FilesTest, LockExcludesEveryOtherOpenOfTheFile) {
  auto first = platform::File::openLock(dir_ / "x.lock");
  auto second = platform::File::openLock(dir_ / "x.lock");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->tryLock(), true);
  // Two handles in the same process exclude each other, so the lock is not only between processes.
  EXPECT_EQ(second->tryLock(), false);
  ASSERT_TRUE(first->close());
  EXPECT_EQ(second->tryLock(), true);
  // Opening it again leaves the file as it was: nothing is truncated.
  writeAll(dir_ / "y.lock", "kept");
  // Opening an existing lock file keeps its contents.
  EXPECT_TRUE(platform::File::openLock(dir_ / "y.lock"));
  EXPECT_EQ(readAll(dir_ / "y.lock"), "kept");
}

TEST_F(FilesTest, LockFileIsNeverALink) {
  writeAll(dir_ / "victim", "precious");
  if (const std::string why = plantLink(dir_ / "victim", dir_ / "config.dat.lock"); !why.empty()) {
    GTEST_SKIP() << "no links here: " << why;
  }
  if (kPosix) {
    // On POSIX a link at the lock name makes replacement fail without creating the target. The
    // short timeout keeps the failure quick, and elsewhere only the victim is checked.
    EXPECT_FALSE(marlix::replaceFile(target(), "sealed", 50ms));
    EXPECT_FALSE(fs::exists(target()));
  }
  EXPECT_EQ(readAll(dir_ / "victim"), "precious");
}

TEST_F(FilesTest, ReadIsBoundedBeforeAnythingIsRead) {
  writeAll(dir_ / "eight", "12345678");
  writeAll(dir_ / "nine", "123456789");
  // The bound is inclusive: 8 bytes pass a limit of 8, and 9 bytes fail it but pass a limit of 9.
  EXPECT_EQ(marlix::readFile(dir_ / "eight", 8), "12345678");
  EXPECT_FALSE(marlix::readFile(dir_ / "nine", 8));
  EXPECT_EQ(marlix::readFile(dir_ / "nine", 9), "123456789");
  writeAll(dir_ / "empty", "");
  // A limit of 0 still reads an empty file, and both a missing path and a folder fail.
  EXPECT_EQ(marlix::readFile(dir_ / "empty", 0), "");
  EXPECT_FALSE(marlix::readFile(dir_ / "missing", 8));
  EXPECT_FALSE(marlix::readFile(dir_.path(), 8));
}

#ifndef _WIN32
TEST_F(FilesTest, ReadRefusesPipesAndDevicesWithoutWaiting) {
  // Either would never end: a pipe without a writer blocks the open, and
  // /dev/zero reports size 0 but never runs dry.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(marlix::readFile(dir_ / "pipe", 1 << 20));
  EXPECT_FALSE(marlix::readFile("/dev/zero", 1 << 20));
}
#endif

}  // namespace
