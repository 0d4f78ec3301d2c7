#pragma once
// The start-up elevation check, apart from the operating system: which
// process inputs skip it and what the elevated process is started with.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlix {

/// Whether the start-up elevation check is skipped: DOVREL_NO_ELEVATE is
/// exactly "1", or an argument after the program name is exactly
/// "-noelevate". args holds the program name first.
bool elevationSkipped(const std::optional<std::string>& noElevateEnv, const std::vector<std::string>& args);

/// The parameter text of the elevated relaunch: the arguments after the
/// program name joined with one space, nothing quoted; nullopt without any.
std::optional<std::string> relaunchParameters(const std::vector<std::string>& args);

/// What App::startup reads from the process and asks of the operating
/// system. Tests hand in their own; the shell leaves it to fromProcess().
struct StartupInputs {
  /// DOVREL_NO_ELEVATE; nullopt when unset.
  std::optional<std::string> noElevateEnv;
  /// The command line, program name first.
  std::vector<std::string> args;
  /// Whether the process already has administrator rights.
  std::function<bool()> elevated;
  /// Starts the elevated process with this parameter text; true when accepted.
  std::function<bool(const std::optional<std::string>& parameters)> relaunch;

  /// The running process's environment and arguments, and the real checks.
  static StartupInputs fromProcess();
};

}  // namespace marlix
