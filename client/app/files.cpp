#include "app/files.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace marlix {
namespace {

constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read;

std::string describe(const fs::path& path, const std::string& what) {
  return what + " " + pathText(path);
}

}  // namespace

fs::path toPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string pathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(describe(path, "cannot open"));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(describe(path, "cannot read"));
  return std::move(bytes).str();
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

Status replaceFile(const fs::path& path, std::string_view bytes) {
  // Unique per process and call, so concurrent writers never share a
  // temporary file.
  static std::atomic<unsigned> counter{0};
  fs::path temp = path;
  temp += toPath(".tmp" + std::to_string(counter.fetch_add(1)));
  if (auto written = writeFile(temp, bytes); !written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return written;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(describe(path, "cannot replace"));
  }
  return {};
}

}  // namespace marlix
