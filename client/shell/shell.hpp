#pragma once
// Runs the client's window: a frameless web view showing the embedded page,
// with the application object bound to it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "shell/shell_context.hpp"

namespace marlix {
class App;
}

namespace shell {

struct WindowOptions {
  std::string title = "Marlix";
  int width = 1000;
  int height = 680;
  int minWidth = 880;
  int minHeight = 600;
  /// Painted before the page has drawn (0xRRGGBB).
  std::uint32_t background = 0x080D18;
  /// Folder for the web view's cookies, storage and cache.
  std::string dataFolder;
  /// Called on a thread of its own once the window exists.
  std::function<void(ShellContext*)> startup;
  /// Called on the calling thread after the window has closed.
  std::function<void(ShellContext*)> shutdown;
};

/// Shows the window and blocks until it closes. Fails without a window when
/// the shell cannot start (no display, for example).
std::expected<void, std::string> run(const WindowOptions& options, marlix::App& app);

}  // namespace shell
