// The desktop client: builds the application object and runs the window.

#include <string>

#include "app/app.hpp"
#include "app/log.hpp"
#include "platform/system.hpp"
#include "shell/shell.hpp"

int main() {
  auto app = marlix::NewApp();
  shell::WindowOptions options;
  if (auto roaming = platform::roamingAppData()) options.dataFolder = *roaming + "/Marlix";
  options.startup = [&app](shell::ShellContext* ctx) { app->startup(ctx); };
  options.shutdown = [&app](shell::ShellContext* ctx) { app->shutdown(ctx); };
  if (auto ran = shell::run(options, *app); !ran) {
    marlix::logLine("fatal: " + ran.error());
    return 1;
  }
  return 0;
}
