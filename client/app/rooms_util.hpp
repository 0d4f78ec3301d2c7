#pragma once
// Helpers of the room operations, exposed for their tests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"
#include "app/service.hpp"

namespace marlix {

inline constexpr std::chrono::milliseconds kProbeConnectLimit{2000};
inline constexpr std::chrono::milliseconds kProbeRetryWait{400};

/// The host part of a base URL: scheme dropped, cut before the first ":" or "/".
std::string hostOnly(std::string_view url);

/// The host players connect to: the room's publicIp, else the reply's
/// public, else the host of the service base URL.
std::string relayHostOf(const srvRoom& room, const srvResp& reply);

/// Connects to host:port repeatedly (2 s per try, 400 ms apart) until one
/// succeeds or total has passed.
Status probeTCP(const std::string& address, std::chrono::milliseconds total);

}  // namespace marlix

namespace marlix {

/// At most 12 ports from listening: 25565 and 25566 first when listed, then
/// the others in order, leaving out excluded ports, ports outside
/// 1024…65535 and repeats.
std::vector<std::int64_t> suggestGamePorts(const std::vector<std::int64_t>& listening,
                                           const std::vector<std::int64_t>& excluded);

}  // namespace marlix
