// The shell's two hooks: the start-up elevation check and leaving the room on
// the way out.

#include "app/lifecycle.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/log.hpp"
#include "platform/elevated.hpp"
#include "platform/system.hpp"

namespace marlix {

// Only the exact text "1" counts. args[0] is skipped, so a program name of "-noelevate" does not
// skip the check.
bool elevationSkipped(const std::optional<std::string>& noElevateEnv, const std::vector<std::string>& args) {
  if (noElevateEnv == "1") return true;
  if (args.size() < 2) return false;
  return std::find(args.begin() + 1, args.end(), "-noelevate") != args.end();
}

// For example, {"app", "-a", "b"} gives "-a b". A lone program name gives nullopt.
std::optional<std::string> relaunchParameters(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  std::string text = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    text += ' ';
    text += args[i];
  }
  return text;
}

StartupInputs StartupInputs::fromProcess() {
  return {platform::getEnv("DOVREL_NO_ELEVATE"), platform::processArguments(), [] { return lan::Elevated(); },
          [](const std::optional<std::string>& parameters) { return platform::relaunchElevated(parameters); }};
}

// ctx is stored on every call. The compare-exchange lets only the first call run the elevation
// check. Exceptions are logged because the method is noexcept.
void App::startup(shell::ShellContext* context, std::optional<StartupInputs> inputs) noexcept {
  ctx.store(context);
  bool expected = false;
  if (!elevatedOnce.compare_exchange_strong(expected, true)) return;
  try {
    if (!inputs) inputs = StartupInputs::fromProcess();
    if (elevationSkipped(inputs->noElevateEnv, inputs->args)) return;
    if (inputs->elevated()) return;
    // When the relaunch is refused, this process keeps running without elevation.
    if (!inputs->relaunch(relaunchParameters(inputs->args))) return;
    // The elevated process opens its own window; this one steps aside.
    if (context != nullptr) context->quit();
  } catch (const std::exception& e) {
    logLine(std::string("elevation check failed: ") + e.what());
  } catch (...) {
    logLine("elevation check failed");
  }
}

// LeaveRoom's result is ignored. Exceptions are logged, because letting one out of a noexcept
// method would end the process.
void App::shutdown(shell::ShellContext* /*context*/) noexcept {
  try {
    (void)LeaveRoom();
  } catch (const std::exception& e) {
    logLine(std::string("leaving the room on shut-down failed: ") + e.what());
  } catch (...) {
    logLine("leaving the room on shut-down failed");
  }
}

}  // namespace marlix
