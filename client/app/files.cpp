#include "app/files.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace marlix {
namespace {

constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read;

// Waits between attempts start short and grow to this: short enough that a
// waiter soon finds the gap between another process's back-to-back saves.
constexpr milliseconds kLongestPause{4};

// A rename over a file that someone has open can fail for a moment on
// Windows (a reader without delete sharing, a virus scanner); it is retried
// this long before the save fails.
constexpr milliseconds kRenameRetry{1000};

std::string describe(const fs::path& path, const std::string& what) {
  return what + " " + pathText(path);
}

std::string describe(const fs::path& path, const std::string& what, const std::string& why) {
  return describe(path, what) + ": " + why;
}

// Calls attempt until it reports done, pausing between attempts, until the
// deadline has passed; true when it succeeded in time.
template <class Attempt>
bool retryUntil(Clock::time_point deadline, Attempt attempt) {
  for (milliseconds pause{1};; pause = std::min(pause * 2, kLongestPause)) {
    if (attempt()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
}

// Writes bytes to a file that must not exist yet and flushes them to the disk.
Status writeNewFile(const fs::path& path, std::string_view bytes) {
  auto file = platform::File::createNew(path);
  if (!file) return fail(describe(path, "cannot create", file.error()));
  Status written = file->write(bytes);
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(path, ignored);
    return fail(describe(path, "cannot write", written.error()));
  }
  return {};
}

Result<platform::File> takeLock(const fs::path& lockPath, milliseconds wait) {
  auto file = platform::File::openLock(lockPath);
  if (!file) return fail(describe(lockPath, "cannot open", file.error()));
  std::string error;
  const bool taken = retryUntil(Clock::now() + wait, [&] {
    auto attempt = file->tryLock();
    if (!attempt) error = attempt.error();
    return !attempt || *attempt;
  });
  if (!error.empty()) return fail(describe(lockPath, "cannot lock", error));
  if (!taken) {
    const std::string why = "held by another save for " + std::to_string(wait.count()) + " ms";
    return fail(describe(lockPath, "cannot lock", why));
  }
  return std::move(*file);
}

// Removes every "<name>.tmp*" beside path. Only the holder of the lock
// calls this, and every writer holds the lock while its temporary file
// exists, so whatever matches was left by a writer that died.
void removeStaleTemporaries(const fs::path& path) {
  const std::string prefix = pathText(path.filename()) + ".tmp";
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (pathText(it->path().filename()).starts_with(prefix)) stale.push_back(it->path());
  }
  for (const fs::path& name : stale) fs::remove(name, ec);
}

}  // namespace

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string pathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Result<std::string> readFile(const fs::path& path, std::uintmax_t maxBytes) {
  auto file = platform::File::openRead(path);
  if (!file) return fail(describe(path, "cannot open", file.error()));
  auto size = file->size();
  if (!size) return fail(describe(path, "cannot read", size.error()));
  if (*size > maxBytes) {
    return fail(describe(path, "cannot read", "larger than " + std::to_string(maxBytes) + " bytes"));
  }
  // Asking for one byte more than the size shows a file that grew meanwhile
  // without ever reading past the bound.
  auto bytes = file->read(static_cast<std::size_t>(*size) + 1);
  if (!bytes) return fail(describe(path, "cannot read", bytes.error()));
  if (bytes->size() > *size) return fail(describe(path, "cannot read", "it grew while being read"));
  return std::move(*bytes);
}

Status writeFile(const fs::path& path, std::string_view bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(describe(path, "cannot create"));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(describe(path, "cannot write"));
  }
  std::error_code ec;
  fs::permissions(path, kFilePerms, fs::perm_options::replace, ec);
  return {};
}

fs::path temporaryPathFor(const fs::path& path) {
  // The process id keeps concurrent writers apart (and names the culprit of
  // a leftover); the counter keeps the calls of one process apart.
  static std::atomic<unsigned> counter{0};
  fs::path temp = path;
  const unsigned n = counter.fetch_add(1);
  temp += toPath(".tmp-" + std::to_string(platform::processId()) + "-" + std::to_string(n));
  return temp;
}

Status createFile(const fs::path& path, std::string_view bytes) { return writeNewFile(path, bytes); }

Status replaceFile(const fs::path& path, std::string_view bytes, milliseconds lockWait) {
  // The lock guards path and every temporary file beside it, across
  // processes; it is released when `lock` goes.
  fs::path lockPath = path;
  lockPath += ".lock";
  auto lock = takeLock(lockPath, lockWait);
  if (!lock) return fail(lock.error());

  removeStaleTemporaries(path);
  const fs::path temp = temporaryPathFor(path);
  if (auto written = writeNewFile(temp, bytes); !written) return written;

  std::error_code ec;
  const bool renamed = retryUntil(Clock::now() + kRenameRetry, [&] {
    fs::rename(temp, path, ec);
    return !ec;
  });
  if (!renamed) {
    const std::string why = ec.message();
    fs::remove(temp, ec);
    return fail(describe(path, "cannot replace", why));
  }
  return {};
}

}  // namespace marlix
