#pragma once
// One icon in the notification area, with a tooltip and a small menu; the
// user's choices reach the caller through a callback. The package knows
// nothing else of the client: the application decides when the icon starts,
// with which texts and icon file, and what the two actions do.
//
// Windows: a Shell_NotifyIcon icon owned by a hidden window on a thread
// of its own. Linux: a StatusNotifierItem (AppIndicator) on the session bus,
// served from the GTK main loop (the window's, or one the tray starts).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tray {

/// The tooltip and the menu's grey header line.
extern std::string Title;  // "Marlix"
/// Menu item 1, action 0.
extern std::string OpenLabel;  // "打开主界面"
/// Menu item 2, action 1.
extern std::string QuitLabel;  // "关闭工具盒"

/// Action codes given to the callback.
inline constexpr int kActionOpen = 0;
inline constexpr int kActionQuit = 1;

/// Called on the thread that runs the tray's loop (Windows: the tray's own
/// thread; Linux: the thread running the GTK main loop); must return quickly.
using ActionCallback = std::function<void(int action)>;

/// Shows the icon once per process and returns when it is shown or has
/// failed, with the reason. While started, a further call succeeds at once
/// and changes nothing (its callback is not taken). The three texts are read
/// here: set them before. An empty, missing or unreadable icon file gives
/// the system's stock application icon.
std::expected<void, std::string> Start(const std::string& iconPath, ActionCallback onAction);

/// Removes the icon. Does nothing when no icon was shown.
void Stop();

/// The name under which the built-in icon is looked for beside the
/// executable and written to the configuration folder: "icon.ico" on
/// Windows, "icon.png" elsewhere.
std::string_view iconFileName();

/// The built-in icon, in the format iconFileName names.
std::string_view builtinIcon();

}  // namespace tray
