#pragma once
// What the Windows shell decides without the web view itself: which embedded
// file a request asks for, the headers that go with it, whether the
// installed web view runtime will do, and sizes in device pixels. Plain
// functions, so that they are tested on every platform.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

/// The origin the Windows shell serves the page from. Its requests are
/// answered from memory before any network access; the ".invalid" name can
/// never resolve to a real host.
inline constexpr std::string_view kVirtualOrigin = "https://app.marlix.invalid";

/// The path below the page's root (as findPageAsset takes it) that a request
/// URL asks for; nullopt when the URL is not on origin. Query and fragment
/// are dropped; the path is taken as it is (no decoding, no "..").
std::optional<std::string_view> pagePathForURL(std::string_view url, std::string_view origin = kVirtualOrigin);

/// The response headers for a file of the given MIME type, one "Name: value"
/// a line, CRLF between lines: the type, and no caching beyond the run (the
/// files change with every build of the program).
std::string pageHeaders(std::string_view mime);

/// The oldest web view runtime the shell works with.
inline constexpr std::string_view kMinimumRuntime = "100.0.0.0";

/// Whether an installed runtime's version text ("120.0.2210.91", possibly
/// followed by a channel name) is at least minimum. Parts that are missing
/// count as 0; an empty or unreadable version is not usable.
bool runtimeUsable(std::string_view version, std::string_view minimum = kMinimumRuntime);

/// A length in 96-dpi pixels at the given dots per inch, rounded to nearest.
int scaleForDpi(int pixels, unsigned dpi);

}  // namespace shell
