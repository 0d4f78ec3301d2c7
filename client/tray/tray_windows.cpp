// The tray icon on Windows: a Shell_NotifyIcon icon with a message-only window.

#include "tray/tray.hpp"

namespace tray {

std::string_view iconFileName() { return "icon.ico"; }

std::expected<void, std::string> Start(const std::string& /*iconPath*/, ActionCallback /*onAction*/) {
  return std::unexpected(std::string("not built yet"));
}

void Stop() {}

}  // namespace tray
