#pragma once
// One buffered reader over standard input for every question and the final
// wait, so that lines typed ahead are consumed in order.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace uninstaller {

class LineReader {
 public:
  /// Fills the buffer with up to size bytes; 0 means the end of input.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  explicit LineReader(Source source);

  /// The next line including its line feed; at the end of input whatever is
  /// left, which is empty once everything has been read.
  std::string readLine();

 private:
  Source source_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

/// The answer to a yes/no question: surrounding white space removed and
/// lower-cased; empty gives the default, "y", "yes" and "是" yes, all else no.
bool answerIsYes(std::string_view line, bool byDefault);

}  // namespace uninstaller
