#pragma once

#include <string>
#include <vector>

/// marlix-cli host: hosts a room for a game server on this machine until
/// Ctrl+C. args are the words after "host".
int hostCommand(const std::vector<std::string>& args);
