/*
 * Tests LineReader by feeding it from ChunkedInput, a callable that serves the data in reads of a
 * chosen size, so line splitting is checked across read boundaries. It also checks that the reader
 * stops reading once input has ended. Finally it tabulates answerIsYes over yes and no replies,
 * surrounding whitespace and the default used for empty replies.
 */
#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace uninstaller {
namespace {

/// Hands out the input in reads of at most `step` bytes, counting the reads.
struct ChunkedInput {
  std::string data;
  std::size_t step;
  std::size_t offset = 0;
  int reads = 0;

  // Copies the smallest of the buffer size, the step and what remains, and returning 0 marks the
  // end. For example, data "ab" with step 3 gives 2 bytes, then 0.
  std::size_t operator()(char* buffer, std::size_t size) {
    ++reads;
    const std::size_t count = std::min({size, step, data.size() - offset});
    std::copy_n(data.data() + offset, count, buffer);
    offset += count;
    return count;
  }
};

std::vector<std::string> readAll(ChunkedInput& input, std::size_t lines) {
  // std::ref makes the reader call this very object, so reads and offset stay visible to the test
  // afterwards.
  LineReader reader(std::ref(input));
  std::vector<std::string> result;
  for (std::size_t i = 0; i < lines; ++i) result.push_back(reader.readLine());
  return result;
}

TEST(LineReader, LinesComeBackWholeAndInOrderWhateverTheReadSizes) {
  const std::string longLine = std::string(10000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;  // what successive calls return
  };
  const Case cases[] = {
      {"typed ahead", "y\nn\r\n是\n", {"y\n", "n\r\n", "是\n", ""}},
      {"no final line feed", "y\nyes", {"y\n", "yes", ""}},
      {"empty lines", "\n\n", {"\n", "\n", ""}},
      {"nothing at all", "", {"", "", ""}},
      {"longer than the buffer", longLine + "n\n", {longLine, "n\n", ""}},
  };
  for (const Case& c : cases) {
    // Step 1 splits the three UTF-8 bytes of 是 across reads, step 3 splits some CRLF pairs, and
    // the larger steps hand over whole inputs. The 10001-byte line spans several 4096-byte reads.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{100000}}) {
      ChunkedInput input{c.data, step};
      EXPECT_EQ(readAll(input, c.lines.size()), c.lines) << c.name << ", reads of " << step;
    }
  }
}

TEST(LineReader, StopsAskingOnceInputHasEnded) {
  ChunkedInput input{"a", 10};
  LineReader reader(std::ref(input));
  EXPECT_EQ(reader.readLine(), "a");
  EXPECT_EQ(reader.readLine(), "");
  EXPECT_EQ(reader.readLine(), "");
  // Expects two reads: one returning "a" and one returning 0. The third readLine must not ask
  // again once the end was seen.
  EXPECT_EQ(input.reads, 2);
}

TEST(Answers, Table) {
  struct Case {
    const char* line;
    bool byDefault;
    bool yes;
  };
  // Spaces and tabs are trimmed around the reply, including the ideographic and no-break spaces.
  // An empty or all-blank reply yields byDefault. Full-width letters and replies with extra words
  // count as no even when the default is yes.
  const Case cases[] = {
      {"y\n", false, true},       {"Y\n", false, true},      {" yes \n", false, true},
      {"YES\r\n", false, true},   {"是\n", false, true},     {"\t是\u3000\r\n", false, true},
      {"\u00A0y\n", false, true}, {"no\n", true, false},     {"n\n", true, false},
      {"1\n", true, false},       {"ok\n", true, false},     {"yes please\n", true, false},
      {"ｙｅｓ\n", true, false},  {"\n", true, true},        {"\n", false, false},
      {"  \r\n", true, true},     {"", true, true},          {"\u3000\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerIsYes(c.line, c.byDefault), c.yes)
        << "\"" << c.line << "\" with default " << c.byDefault;
  }
}

}  // namespace
}  // namespace uninstaller
