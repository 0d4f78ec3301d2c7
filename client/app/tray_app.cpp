// The notification-area icon as the application uses it: started the first
// time the window is hidden, kept until the application quits. The menu's
// choices go to the page as "tray-action" events; the page answers with
// ShowFromTray or QuitApp.

#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/files.hpp"
#include "app/log.hpp"

namespace marlix {

namespace fs = std::filesystem;

std::string App::trayIconPath() {
  if (tray.iconFileName.empty()) return {};
  std::error_code ec;
  // A user's own icon beside the executable wins.
  if (!places.exeDir.empty()) {
    const fs::path own = toPath(places.exeDir) / toPath(tray.iconFileName);
    if (fs::exists(fs::symlink_status(own, ec))) return pathText(own);
  }
  auto dir = configDir(places);
  if (!dir) return {};
  const fs::path path = toPath(*dir) / toPath(tray.iconFileName);
  // Written once; an icon already there (ours from an earlier run, or one
  // the user put in its place) is kept.
  if (!fs::exists(fs::symlink_status(path, ec)) && !tray.builtinIcon.empty()) {
    if (auto written = createFile(path, tray.builtinIcon); !written) {
      logLine("cannot write the tray icon: " + written.error());
    }
  }
  return pathText(path);
}

void App::ensureTray() {
  std::lock_guard lock(trayMu);
  if (trayTried) return;
  trayTried = true;

  std::expected<void, std::string> started = std::unexpected(std::string("this program has no tray icon"));
  if (tray.start) {
    const TrayTexts texts{"Marlix", "打开主界面", "关闭工具盒"};
    started = tray.start(texts, trayIconPath(), [this](int action) {
      shell::ShellContext* c = ctx.load();
      if (c == nullptr) return;
      if (action == 0) c->emit("tray-action", R"("show")");
      if (action == 1) c->emit("tray-action", R"("quit")");
    });
  }
  if (started) {
    trayRunning = true;
    return;
  }
  // Without an icon a hidden window could not be brought back.
  logLine("tray icon unavailable: " + started.error());
  if (shell::ShellContext* c = ctx.load()) c->show();
}

Status App::HideToTray() {
  ensureTray();
  if (trayRunning) {
    if (shell::ShellContext* c = ctx.load()) c->hide();
  }
  return {};
}

Status App::ShowFromTray() {
  if (shell::ShellContext* c = ctx.load()) {
    c->show();
    // On and straight off again: the window comes above every other one
    // without staying pinned there.
    c->setAlwaysOnTop(true);
    c->setAlwaysOnTop(false);
  }
  return {};
}

Status App::QuitApp() {
  if (tray.stop) tray.stop();
  if (shell::ShellContext* c = ctx.load()) c->quit();
  return {};
}

}  // namespace marlix
