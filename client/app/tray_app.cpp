// The window's way back from the notification area, and quitting from the
// page. The tray icon itself comes with its own package.

#include "app/app.hpp"

namespace marlix {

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
  if (shell::ShellContext* c = ctx.load()) c->quit();
  return {};
}

}  // namespace marlix
