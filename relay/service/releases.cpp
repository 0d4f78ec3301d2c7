/*
 * Reads the release on offer from the releases folder anew at each latest() call. The first line
 * of version.txt must pass a length and character check, or there is no release. notes.txt is kept
 * only when it is valid UTF-8. The executable's size is looked up last. Both text files are
 * refused above 64 KiB.
 */
#include "service/releases.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/text.hpp"

namespace relay {
namespace {

constexpr std::uintmax_t kMaxTextFile = 64 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file, a failed stat or a file over the cap yields no text at all, never a truncated
  // one.
  if (ec || size > kMaxTextFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool plausibleVersion(const std::string& version) {
  return !version.empty() && version.size() <= 32 && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

}  // namespace

std::optional<ReleaseInfo> Releases::latest() const {
  const auto versionFile = readSmallFile(folder_ / "version.txt");
  if (!versionFile) return std::nullopt;
  ReleaseInfo info;
  // Without a newline, find returns npos, so substr keeps the whole text; trimming also drops a
  // trailing carriage return or spaces.
  info.version = trim(versionFile->substr(0, versionFile->find('\n')));
  if (!plausibleVersion(info.version)) return std::nullopt;
  const auto notes = readSmallFile(folder_ / "notes.txt");
  if (notes && validUtf8(*notes)) info.notes = trim(*notes);
  std::error_code ec;
  const auto size = std::filesystem::file_size(executable(), ec);
  info.size = ec ? 0 : size;
  return info;
}

}  // namespace relay
