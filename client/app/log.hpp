#pragma once

#include <string_view>

namespace marlix {

/// Writes one diagnostic line to standard error, prefixed with the local date
/// and time as "YYYY/MM/DD HH:MM:SS ".
void logLine(std::string_view text);

}  // namespace marlix
