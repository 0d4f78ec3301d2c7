#pragma once
// One run of the uninstaller: list what the client left, ask, stop the
// client, delete what was chosen, and finish or remove itself.

#include <string>
#include <vector>

namespace uninstaller {

/// Runs with the arguments after the program name; returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace uninstaller
