#pragma once
// The command line and environment of marlix-relay.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/relay.hpp"

namespace relay {

struct CommandLine {
  Options options;
  bool help = false;
};

/// Reads flags, falling back to environment variables (getenv) and then to
/// the defaults. An error names the flag and what is wrong with it.
std::expected<CommandLine, std::string> parseCommandLine(
    const std::vector<std::string>& args, const std::function<std::optional<std::string>(const char*)>& getenv);

/// The text of --help.
std::string usage();

}  // namespace relay
