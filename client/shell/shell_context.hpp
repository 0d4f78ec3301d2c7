#pragma once
// What the application object may ask of the window shell that runs it. The
// shell hands App an implementation once its window exists.

#include <string>
#include <string_view>

namespace shell {

class ShellContext {
 public:
  virtual ~ShellContext() = default;

  /// Asks the shell to close its window and end its run.
  virtual void quit() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  /// Sends a named event to the page with one JSON-encoded argument.
  virtual void emit(std::string_view event, const std::string& payloadJSON) = 0;
};

}  // namespace shell
