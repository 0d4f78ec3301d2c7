// Arbitrary bytes on the uninstaller's standard input, handed out in reads
// of sizes the input itself chooses: LineReader must give back exactly the
// input, line by line, and answerIsYes must read every line without caring
// for white space around it. Links only uninstaller code.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_reader.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "line_reader_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the read sizes; the rest is the input.
  const std::size_t step = size >= 1 ? 1 + data[0] * 37u : 4096;
  const std::size_t vary = size >= 2 ? data[1] : 0;
  const std::size_t skip = std::min<std::size_t>(size, 2);
  const std::string_view input(reinterpret_cast<const char*>(data) + skip, size - skip);

  std::size_t offset = 0;
  std::size_t reads = 0;
  bool endSeen = false;
  uninstaller::LineReader reader([&](char* buffer, std::size_t room) {
    check(!endSeen, "read again after the end of input");
    const std::size_t want = std::max<std::size_t>(1, (step + reads++ * vary) % 8192);
    const std::size_t count = std::min({room, want, input.size() - offset});
    std::copy_n(input.data() + offset, count, buffer);
    offset += count;
    endSeen = count == 0;
    return count;
  });

  std::string joined;
  for (;;) {
    const std::string line = reader.readLine();
    if (line.empty()) break;
    const std::size_t feed = line.find('\n');
    check(feed == std::string::npos || feed == line.size() - 1, "a line feed inside a line");
    check(feed != std::string::npos || joined.size() + line.size() == input.size(),
          "a line without a line feed before the end");
    joined += line;
    for (bool byDefault : {false, true}) {
      const bool answer = uninstaller::answerIsYes(line, byDefault);
      check(answer == uninstaller::answerIsYes(" \t" + line + "\u3000\r\n", byDefault),
            "white space around an answer changed it");
    }
  }
  check(joined == input, "the lines are not the input");
  check(reader.readLine().empty(), "a line after the end");
  return 0;
}
