#pragma once
// Name look-ups for TcpConn::connect, shared by the platform files.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

/// The system's look-up of a host name: its IP addresses as texts, or the
/// cause of failure. One definition per platform.
std::expected<std::vector<std::string>, std::string> systemLookup(const std::string& host);

/// Looks host up with the current resolver and gives up at the deadline
/// (never when nullopt). Errors read "lookup HOST: CAUSE", the time-out
/// "lookup HOST: i/o timeout".
std::expected<std::vector<std::string>, std::string> lookupBefore(
    const std::string& host, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace platform::detail
