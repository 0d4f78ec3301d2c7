#pragma once
// The TCP ports on which programs of this machine listen.

#include <cstdint>
#include <string_view>
#include <vector>

namespace lan {

/// Distinct listening ports in the order the system lists them; empty when
/// they cannot be read. Windows asks "netstat -ano -p tcp"; Linux reads
/// /proc/net/tcp and /proc/net/tcp6.
std::vector<std::int64_t> ListeningPorts();

/// The listening ports of a "netstat -ano" table: lines whose next-to-last
/// field is LISTENING (any case), port after the last ":" of the second
/// field; distinct, in order of first appearance.
std::vector<std::int64_t> parseNetstatListening(std::string_view output);

/// The same from a /proc/net/tcp or /proc/net/tcp6 table (state 0A), added
/// to ports when not already there.
void appendProcNetListening(std::string_view table, std::vector<std::int64_t>& ports);

}  // namespace lan
