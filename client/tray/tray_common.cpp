// What the tray package holds alike on every platform: its texts and the
// built-in icon.

#include "tray/tray.hpp"

namespace tray {

namespace icon_data {
extern const std::string_view kBytes;  // generated at build time
}

std::string Title = "Marlix";
std::string OpenLabel = "打开主界面";
std::string QuitLabel = "关闭工具盒";

std::string_view builtinIcon() { return icon_data::kBytes; }

}  // namespace tray
