// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator.

#include "tray/tray.hpp"

namespace tray {

std::string_view iconFileName() { return "icon.png"; }

std::expected<void, std::string> Start(const std::string& /*iconPath*/, ActionCallback /*onAction*/) {
  return std::unexpected(std::string("not built yet"));
}

void Stop() {}

}  // namespace tray
