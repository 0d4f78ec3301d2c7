// Suggestions of local ports on which the game may listen.

#include <algorithm>

#include "app/app.hpp"
#include "app/rooms_util.hpp"
#include "lan/ports.hpp"

namespace marlix {

// The preferred ports come first, but only when something listens on them and they are not
// excluded. The other listening ports in 1024–65535 follow in the order they arrive, with no
// duplicates, and at most 12 are kept. For example, listening {8080, 25565, 80} and nothing
// excluded gives {25565, 8080}.
std::vector<std::int64_t> suggestGamePorts(const std::vector<std::int64_t>& listening,
                                           const std::vector<std::int64_t>& excluded) {
  constexpr std::int64_t kPreferred[] = {25565, 25566};
  constexpr std::size_t kMaxSuggestions = 12;
  const auto isExcluded = [&](std::int64_t port) { return std::ranges::find(excluded, port) != excluded.end(); };
  const auto contains = [](const std::vector<std::int64_t>& ports, std::int64_t port) {
    return std::ranges::find(ports, port) != ports.end();
  };

  std::vector<std::int64_t> result;
  for (const std::int64_t port : kPreferred) {
    if (contains(listening, port) && !isExcluded(port)) result.push_back(port);
  }
  for (const std::int64_t port : listening) {
    if (isExcluded(port) || port < 1024 || port > 65535 || contains(result, port)) continue;
    result.push_back(port);
  }
  if (result.size() > kMaxSuggestions) result.resize(kMaxSuggestions);
  return result;
}

std::vector<std::int64_t> App::LocalGamePorts() {
  const std::vector<std::int64_t> listening = lan::ListeningPorts();
  // The fixed ports are always excluded. The current room's join and game ports are added, read
  // under mu.
  std::vector<std::int64_t> excluded{9100, 7000, 51821};
  {
    std::lock_guard lock(mu);
    if (room) {
      excluded.push_back(room->JoinPort);
      excluded.push_back(room->GamePort);
    }
  }
  return suggestGamePorts(listening, excluded);
}

}  // namespace marlix
