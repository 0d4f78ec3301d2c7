/*
 * Tests the shell's pure helpers. These map URLs on the virtual origin to page file paths, build
 * the header block served with pages, check a runtime version string against a minimum, and scale
 * sizes for DPI.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/webview_support.hpp"

namespace {

// The origin must match exactly in scheme, host case and port. The path keeps percent escapes and
// dot segments as written, losing only the query and fragment. An origin with no path maps to the
// empty path.
TEST(PagePathForURL, OnlyTheVirtualOriginMapsToPageFiles) {
  const struct {
    std::string_view url;
    std::optional<std::string_view> path;
  } cases[] = {
      {"https://app.marlix.invalid/", ""},
      {"https://app.marlix.invalid", ""},
      {"https://app.marlix.invalid/index.html", "index.html"},
      {"https://app.marlix.invalid/assets/index-1a2b.js?v=3#top", "assets/index-1a2b.js"},
      {"https://app.marlix.invalid?x=1", ""},
      {"https://app.marlix.invalid/a%2Fb/../c", "a%2Fb/../c"},
      // Lookalikes and other origins are not ours.
      {"https://app.marlix.invalid.example.com/index.html", std::nullopt},
      {"https://app.marlix.invalid:444/index.html", std::nullopt},
      {"http://app.marlix.invalid/index.html", std::nullopt},
      {"https://APP.marlix.invalid/index.html", std::nullopt},
      {"https://example.com/https://app.marlix.invalid/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::pagePathForURL(c.url), c.path) << c.url;
}

TEST(PageHeaders, CarryTheTypeAndNoCaching) {
  EXPECT_EQ(shell::pageHeaders("text/html; charset=utf-8"),
            "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store");
}

// Versions compare numerically part by part, and text after a space is ignored. An empty or
// non-numeric string is unusable. A part too large for any integer still counts as newer.
TEST(RuntimeUsable, ComparesVersionsPartByPart) {
  const struct {
    std::string_view version;
    bool usable;
  } cases[] = {
      {"120.0.2210.91", true},
      {"100.0.0.0", true},
      {"100", true},
      {"99.0.1150.55", false},
      {"99.9999.9999.9999", false},
      {"100.0.0.0 beta", true},
      {"131.0.2903.40 canary", true},
      {"1000.0.0.0", true},
      {"", false},
      {"beta", false},
      {"99999999999999999999999.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::runtimeUsable(c.version), c.usable) << c.version;
  // The second argument is the minimum. 9 against 10 in the last part shows that parts compare as
  // numbers, not as text.
  EXPECT_FALSE(shell::runtimeUsable("100.0.0.9", "100.0.0.10"));
  EXPECT_TRUE(shell::runtimeUsable("100.0.0.10", "100.0.0.9"));
}

// The result is size times dpi over 96, rounded to nearest. For example, 600*168/96 is exactly
// 1050, and 1*144/96 is 1.5.
TEST(ScaleForDpi, RoundsToTheNearestDevicePixel) {
  EXPECT_EQ(shell::scaleForDpi(880, 96), 880);
  EXPECT_EQ(shell::scaleForDpi(880, 144), 1320);
  EXPECT_EQ(shell::scaleForDpi(1000, 120), 1250);
  EXPECT_EQ(shell::scaleForDpi(600, 168), 1050);
  EXPECT_EQ(shell::scaleForDpi(1, 144), 2);  // 1.5 rounds up
  EXPECT_EQ(shell::scaleForDpi(680, 0), 680);  // unknown DPI: as at 96
}

}  // namespace
