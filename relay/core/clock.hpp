#pragma once
// Time as the service sees it. Everything that expires (codes, tokens,
// members, throttles) asks a Clock, so tests can move time instead of
// waiting for it.

#include <chrono>
#include <cstdint>

namespace relay {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  /// Wall time in seconds since the Unix epoch, for stored time stamps.
  virtual std::int64_t unixSeconds() = 0;
  /// Monotonic time, for deadlines kept in memory.
  virtual Monotonic monotonic() = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t unixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Monotonic monotonic() override { return std::chrono::steady_clock::now(); }
};

}  // namespace relay
