#pragma once
// What both window shells share: the script that gives the page its
// `window.marlix` object, the dispatch of the page's calls to the operation
// table (each on a thread of its own), the settlement of the page's promises
// on the UI thread, and events to the page. A platform shell only creates the
// window, moves strings across and runs its UI loop, through `Window`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.hpp"
#include "shell/shell_context.hpp"

namespace shell {

/// What a platform's window offers the shared core. `post` may be called from
/// any thread; every other method runs on the UI thread only.
class Window {
 public:
  virtual ~Window() = default;
  /// Queues fn to run on the UI thread later, never before returning.
  virtual void post(std::function<void()> fn) = 0;
  /// Runs a script in the page.
  virtual void evaluate(const std::string& script) = 0;
  virtual void minimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void setKeepAbove(bool above) = 0;
  /// Starts moving the window with the pointer button that is down now.
  virtual void startDrag() = 0;
  /// Closes the window and ends the UI loop.
  virtual void close() = 0;
};

/// Runs one bound operation by name on JSON arguments (checked by the table).
using Caller = std::function<marlix::CallResult(std::string_view name, const marlix::Json& args)>;

/// A JavaScript string literal holding text, with every character outside
/// printable ASCII and every character that means something in HTML escaped,
/// so that it can sit in any script, or any <script> element, as data.
std::string jsString(std::string_view text);

/// The script that settles the page's promise `id`: resolved with the JSON
/// result, or rejected with the text of a failure or rejection.
std::string settleScript(std::uint64_t id, const marlix::CallResult& result);

/// The script that delivers a named event with one JSON argument.
std::string emitScript(std::string_view event, std::string_view payloadJSON);

/// The script that defines `window.marlix` (`App.<name>(...)` for every
/// operation name, `runtime.minimize()`, `runtime.on(event, callback)`)
/// before the page's own scripts run. It also asks for a window move when
/// the primary button goes down (once, not on a double click) where the
/// page's computed `--app-region` is `drag` and no control is under it. `postFunction` is the platform's
/// function expression that takes one string for the native side.
std::string bootstrapScript(std::string_view postFunction, const std::vector<std::string>& operationNames);

/// The shared core of a running window. It is also the ShellContext that
/// App receives: every request is marshalled to the UI thread.
class Bridge final : public ShellContext {
 public:
  Bridge(Window& window, Caller caller);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// A message posted by the page (UI thread): a call `{"id":N,"name":"X",
  /// "args":[…]}` or a runtime request `{"runtime":"minimize"}` or
  /// `{"runtime":"drag"}`. Anything else is ignored; a call that is not well
  /// formed is rejected.
  void receive(std::string_view message);

  /// Stops all delivery to the window: results of calls still running are
  /// dropped, requests do nothing. Called on the UI thread before the
  /// window goes away.
  void detach();

  /// Calls still running.
  int inFlight() const;

  void quit() override;
  void show() override;
  void hide() override;
  void setAlwaysOnTop(bool onTop) override;
  void emit(std::string_view event, const std::string& payloadJSON) override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace shell
