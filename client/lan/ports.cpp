/*
 * Turns textual socket tables into distinct listening TCP ports. Each parser splits the text into
 * lines and each line into fields, picks the local address field and reads the port after its last
 * colon. It keeps only ports from 1 to 65535 not already collected, in order of first appearance.
 * Netstat ports are decimal with the state next-to-last; /proc ports are hex with the state
 * fourth.
 */
#include "lan/ports.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace lan {
namespace {

// Runs of whitespace give no empty fields, so the '\r' of a CRLF line never becomes a field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A last line without '\n' still gets a call; a trailing '\n' adds no empty one.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Folds ASCII letters only; strings of different length compare unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void addOnce(std::vector<std::int64_t>& ports, std::int64_t port) {
  if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
}

}  // namespace

std::vector<std::int64_t> parseNetstatListening(std::string_view output) {
  std::vector<std::int64_t> ports;
  forEachLine(output, [&](std::string_view line) {
    const auto f = fields(line);
    if (f.size() < 2 || !equalsIgnoringCase(f[f.size() - 2], "LISTENING")) return;
    const std::string_view address = f[1];
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string_view digits = address.substr(colon + 1);
    std::int64_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole suffix must parse; for "[::]:80" the last colon leaves "80".
    if (ec != std::errc{} || end != digits.data() + digits.size() || port <= 0 || port > 65535) return;
    addOnce(ports, port);
  });
  return ports;
}

void appendProcNetListening(std::string_view table, std::vector<std::int64_t>& ports) {
  forEachLine(table, [&](std::string_view line) {
    // "  0: 0100007F:238E 00000000:0000 0A ..." — local address, remote, state.
    const auto f = fields(line);
    if (f.size() < 4 || f[3] != "0A") return;
    const std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string_view hex = f[1].substr(colon + 1);
    std::int64_t port = 0;
    // Base 16, so "238E" gives 2*4096 + 3*256 + 8*16 + 14 = 9102.
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    if (ec != std::errc{} || end != hex.data() + hex.size() || port <= 0 || port > 65535) return;
    addOnce(ports, port);
  });
}

}  // namespace lan
