/*
 * LineReader keeps one fixed buffer filled from its source and hands out text up to each line
 * feed, carrying the rest to the next call; answerIsYes trims Unicode white space from both ends,
 * lower-cases ASCII letters and compares the reply with the accepted words.
 */
#include "line_reader.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace uninstaller {
namespace {

/// Length of the Unicode white-space character that text starts with, 0 if none.
std::size_t leadingSpace(std::string_view text) {
  // White-space characters outside ASCII, each two or three bytes long in UTF-8.
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
      "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  for (std::string_view space : kWide) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  // Every white-space character is at most three bytes long in UTF-8.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    // A tail counts only when it is exactly one whole white-space character: for "ab" followed by
    // a two-byte space, length 2 matches and 2 is returned.
    if (leadingSpace(tail) == length) return length;
  }
  return 0;
}

}  // namespace

LineReader::LineReader(Source source) : source_(std::move(source)) {}

std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* feed = std::find(first, last, '\n');
    if (feed != last) {
      line.append(first, feed + 1);
      begin_ += static_cast<std::size_t>(feed + 1 - first);
      return line;
    }
    line.append(first, last);
    // Everything buffered is now in line, so the next fill starts at the buffer's front.
    begin_ = end_ = 0;
    // Once the source has reported the end, it is never asked again.
    if (ended_) return line;
    const std::size_t got = source_(buffer_.data(), buffer_.size());
    if (got == 0) {
      ended_ = true;
      return line;
    }
    // Keeps end_ within the buffer even if the source reports more bytes than it was given room
    // for.
    end_ = std::min(got, buffer_.size());
  }
}

bool answerIsYes(std::string_view line, bool byDefault) {
  while (std::size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (std::size_t n = trailingSpace(line)) line.remove_suffix(n);
  // Only ASCII letters need lower-casing: no other letter lower-cases into
  // "y", "yes" or "是".
  std::string answer(line);
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (answer.empty()) return byDefault;
  return answer == "y" || answer == "yes" || answer == "是";
}

}  // namespace uninstaller
