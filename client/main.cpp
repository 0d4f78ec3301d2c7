// The desktop client: builds the application object and runs the window.

#include <string>

#include "app/app.hpp"
#include "app/files.hpp"
#include "app/log.hpp"
#include "platform/system.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

namespace {

/// The tray package as the application object uses it.
marlix::TrayPackage trayPackage() {
  return {[](const marlix::TrayTexts& texts, const std::string& iconPath, std::function<void(int)> onAction) {
            tray::Title = texts.title;
            tray::OpenLabel = texts.openLabel;
            tray::QuitLabel = texts.quitLabel;
            return tray::Start(iconPath, std::move(onAction));
          },
          [] { tray::Stop(); }, std::string(tray::iconFileName()), tray::builtinIcon()};
}

/// The executable's file name, extension and all ("Marlix.exe" on Windows).
std::string webDataFolderName() {
  const std::string exe = platform::executablePath();
  std::string name = exe.empty() ? std::string() : marlix::pathText(marlix::toPath(exe).filename());
  return name.empty() ? std::string("Marlix") : name;
}

}  // namespace

int main() {
  auto app = marlix::NewApp();
  app->tray = trayPackage();
  shell::WindowOptions options;
  // The web view's data sits in a folder named after the executable file,
  // where the uninstaller looks for it.
  if (auto roaming = platform::roamingAppData()) options.dataFolder = *roaming + "/" + webDataFolderName();
  options.startup = [&app](shell::ShellContext* ctx) { app->startup(ctx); };
  options.shutdown = [&app](shell::ShellContext* ctx) { app->shutdown(ctx); };
  auto ran = shell::run(options, *app);
  // However the window went (QuitApp removes it too), no icon outlives the
  // program: Windows would leave a dead one in the notification area.
  tray::Stop();
  if (!ran) {
    marlix::logLine("fatal: " + ran.error());
    return 1;
  }
  return 0;
}
