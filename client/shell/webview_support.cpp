/*
 * Answers the Windows shell's questions without the web view: which embedded page path a request
 * URL names, the headers to serve it with, whether a runtime version text is new enough, and how
 * large a 96-dpi length is at a given dpi. The functions share no state.
 */
#include "shell/webview_support.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace shell {

std::optional<std::string_view> pagePathForURL(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  // "https://app.marlix.invalid.evil/" or "...invalid:8080/" is another origin.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

std::string pageHeaders(std::string_view mime) {
  std::string headers = "Content-Type: ";
  headers += mime;
  headers += "\r\nCache-Control: no-store";
  return headers;
}

namespace {

/// The dot-separated numbers at the start of a version text; empty when it
/// does not start with a digit.
std::vector<std::uint64_t> versionParts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
    std::uint64_t value = 0;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
      // Digits past this bound are skipped rather than wrapping the value.
      if (value < UINT64_MAX / 10) value = value * 10 + static_cast<std::uint64_t>(version[at] - '0');
      ++at;
    }
    parts.push_back(value);
    // Only a dot followed by a digit continues, so "120.0.2210.91-beta" reads as {120, 0, 2210,
    // 91}.
    if (at + 1 < version.size() && version[at] == '.' && version[at + 1] >= '0' && version[at + 1] <= '9') {
      ++at;
    } else {
      break;
    }
  }
  return parts;
}

}  // namespace

bool runtimeUsable(std::string_view version, std::string_view minimum) {
  const auto have = versionParts(version);
  if (have.empty()) return false;
  const auto need = versionParts(minimum);
  for (std::size_t i = 0; i < std::max(have.size(), need.size()); ++i) {
    const std::uint64_t a = i < have.size() ? have[i] : 0;
    const std::uint64_t b = i < need.size() ? need[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

int scaleForDpi(int pixels, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  // Adding 48 rounds to nearest: 10 pixels at 144 dpi gives (1440 + 48) / 96 = 15.
  const long long scaled = (static_cast<long long>(pixels) * dpi + 48) / 96;
  return static_cast<int>(scaled);
}

}  // namespace shell
