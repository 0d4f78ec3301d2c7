#include "app/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/system.hpp"

namespace marlix {

void logLine(std::string_view text) {
  static std::mutex mu;  // keeps lines whole when threads log at once
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  line += '\n';
  std::lock_guard lock(mu);
  platform::writeStderr(line);
}

}  // namespace marlix
