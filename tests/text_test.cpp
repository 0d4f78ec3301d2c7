#include <gtest/gtest.h>

#include "app/text.hpp"

namespace {

TEST(Text, TrimSpaceRemovesUnicodeBlanksOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n abc \n", "abc"},
      {"\u3000小明\u3000", "小明"},  // ideographic space
      {"\u00a0x\u2003", "x"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid byte kept, not mistaken for a blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marlix::trimSpace(c.in), c.out) << "input: [" << c.in << "]";
  }
}

TEST(Text, CountsAndCutsByCodePoint) {
  const std::string chinese = "一二三四五六七八九十一二三四五六七八九十";  // 20 characters, 60 bytes
  EXPECT_EQ(marlix::codePointCount(chinese), 20u);
  EXPECT_EQ(marlix::firstCodePoints(chinese, 16), "一二三四五六七八九十一二三四五六");
  EXPECT_EQ(marlix::firstCodePoints("ab😀cd", 3), "ab😀");
  EXPECT_EQ(marlix::firstCodePoints("abc", 16), "abc");
  // A truncated sequence counts one per byte, like any other invalid byte.
  EXPECT_EQ(marlix::codePointCount("a\xe4\xb8"), 3u);
}

TEST(Text, QueryEscapeEncodesAQueryComponent) {
  EXPECT_EQ(marlix::queryEscape("a b&c=d/e?"), "a+b%26c%3Dd%2Fe%3F");
  EXPECT_EQ(marlix::queryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(marlix::queryEscape("小"), "%E5%B0%8F");
  EXPECT_EQ(marlix::queryEscape("+%"), "%2B%25");
}

}  // namespace
