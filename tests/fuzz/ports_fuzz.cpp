// Arbitrary text as "netstat -ano" output and as a /proc/net/tcp table, and
// the game-port suggestions made from what they yield. The readers must give
// distinct positive ports and read a text exactly as they read its lines one
// by one; the suggestions must stay within their bounds.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/rooms_util.hpp"
#include "lan/ports.hpp"

namespace {

// Aborts the process, so libFuzzer keeps the input that broke the named property.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ports_fuzz: %s\n", what);
    std::abort();
  }
}

// Each port is looked for only among the ports after it, so a repeat is found once, at its first
// copy.
bool distinctPositive(const std::vector<std::int64_t>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] <= 0 || std::find(ports.begin() + static_cast<std::ptrdiff_t>(i) + 1, ports.end(), ports[i]) !=
                             ports.end()) {
      return false;
    }
  }
  return true;
}

// The piece after the last line feed is passed too. A text ending in a line feed therefore ends
// with an empty line, and an empty text gives one empty line. Carriage returns stay in the pieces.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  for (;;) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Keeps first-seen order across lines, which the whole-text parse must match when a port is listed
// on several lines.
void addOnce(std::vector<std::int64_t>& ports, const std::vector<std::int64_t>& more) {
  for (std::int64_t port : more) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
}

// Every property is checked on the output alone, so nothing here depends on which ports
// suggestGamePorts prefers.
void checkSuggestions(const std::vector<std::int64_t>& listening, const std::vector<std::int64_t>& excluded) {
  const auto suggested = marlix::suggestGamePorts(listening, excluded);
  check(suggested.size() <= 12, "more than 12 suggested ports");
  check(distinctPositive(suggested), "a repeated suggested port");
  for (std::int64_t port : suggested) {
    check(port >= 1024 && port <= 65535, "a suggested port out of range");
    check(std::find(excluded.begin(), excluded.end(), port) == excluded.end(), "an excluded port suggested");
    check(std::find(listening.begin(), listening.end(), port) != listening.end(), "a suggested port not listening");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto netstat = lan::parseNetstatListening(text);
  check(distinctPositive(netstat), "netstat ports not distinct and positive");
  std::vector<std::int64_t> byLine;
  forEachLine(text, [&](std::string_view line) { addOnce(byLine, lan::parseNetstatListening(line)); });
  check(byLine == netstat, "netstat text read otherwise than its lines");

  // proc starts as the netstat ports. This also checks that the /proc reader repeats none of the
  // ports it was handed and only adds after them.
  std::vector<std::int64_t> proc{netstat};
  lan::appendProcNetListening(text, proc);
  check(distinctPositive(proc), "/proc/net/tcp ports not distinct and positive");
  check(std::equal(netstat.begin(), netstat.end(), proc.begin()), "/proc/net/tcp reading changed earlier ports");
  std::vector<std::int64_t> procByLine{netstat};
  forEachLine(text, [&](std::string_view line) { lan::appendProcNetListening(line, procByLine); });
  check(procByLine == proc, "/proc/net/tcp text read otherwise than its lines");

  // The second call excludes every netstat port. Because proc begins with those ports, only ports
  // the /proc reader added are left as candidates.
  checkSuggestions(proc, {9100, 7000, 51821});
  checkSuggestions(proc, netstat);
  return 0;
}
