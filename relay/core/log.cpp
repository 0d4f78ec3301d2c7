/*
 * Writes diagnostic lines to standard error with a local time stamp, and turns an internal failure
 * into a logged cause plus a 500 refusal whose text does not reveal that cause.
 */
#include "core/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/result.hpp"

namespace relay {

void logLine(std::string_view line) noexcept {
  // Guards stderr so that lines of different threads never interleave.
  static std::mutex mu;
  // Stays empty when localtime_r fails, so the line is still printed, just without a stamp.
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

std::unexpected<ApiError> internalError(const std::string& cause) {
  logLine("internal error: " + cause);
  return refuse(500, "服务端内部错误，请稍后再试");
}

}  // namespace relay
