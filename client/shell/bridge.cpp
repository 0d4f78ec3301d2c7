/*
 * Builds the scripts that pass between native code and the page, and routes the page's messages.
 * bootstrapScript installs window.marlix, whose calls post JSON carrying an id and keep that id's
 * promise in a map. receive parses each message and runs the named operation through the caller on
 * a detached thread. The answer comes back as a settleScript, evaluated on the UI thread, that
 * resolves or rejects that id. Core is shared by the bridge and every worker through a shared_ptr;
 * detach clears its window pointer, so late results and requests are dropped instead of reaching a
 * dead window.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace shell {
namespace {

using marlix::CallResult;
using marlix::Json;

// Shown by the page when a call never reached the operation table.
constexpr std::string_view kMalformedCall = "调用格式不对";
// Rejection text used whenever a call produced no result: no thread could be started, the caller
// threw, or its result could not be turned into a script.
constexpr std::string_view kNoThread = "无法处理调用：系统资源不足";

}  // namespace

// The dump's replace mode turns invalid UTF-8 in text into U+FFFD instead of throwing.
std::string jsString(std::string_view text) {
  // JSON with every non-ASCII character escaped is a valid JavaScript string
  // literal (U+2028 and U+2029 included); "<", ">" and "&" are escaped as
  // well so that the literal never closes or opens markup.
  const std::string json = Json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                        nlohmann::detail::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Only Kind::Ok resolves. The text is always sent as a string literal, and the page parses it as
// JSON only when resolving: id 7, Ok, text [1] gives window.__marlixSettle(7,true,"[1]");
std::string settleScript(std::uint64_t id, const CallResult& result) {
  const bool ok = result.kind == CallResult::Kind::Ok;
  return "window.__marlixSettle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         jsString(result.text) + ");";
}

// The payload also travels as a string; the page parses it and drops the event when it is not
// valid JSON or nobody listens.
std::string emitScript(std::string_view event, std::string_view payloadJSON) {
  return "window.__marlixEmit(" + jsString(event) + "," + jsString(payloadJSON) + ");";
}

// The page's ids start at 1, which matches receive ignoring id 0. The hasOwnProperty guard makes a
// second injection into the same document do nothing. The fixed, frozen properties keep page
// scripts from replacing settle, emit or the App table.
std::string bootstrapScript(std::string_view postFunction, const std::vector<std::string>& operationNames) {
  Json names = Json::array();
  for (const std::string& name : operationNames) names.push_back(name);
  std::string script = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, 'marlix')) return;
  const post = )JS";
  script += postFunction;
  script += R"JS(;
  const names = JSON.parse()JS";
  // The names go in as a JSON string that the page parses, so no operation name can end or alter
  // the script around it.
  script += jsString(names.dump());
  script += R"JS();
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ id, name, args }));
    } catch (failure) {
      pending.delete(id);
      reject('还没有连上本地服务');
    }
  });
  const App = {};
  for (const name of names) App[name] = (...args) => call(name, args);
  const runtime = {
    minimize() {
      post(JSON.stringify({ runtime: 'minimize' }));
    },
    on(event, callback) {
      if (typeof callback !== 'function') return () => {};
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (value) => callback(value);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
  };
  const settle = (id, ok, text) => {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (!ok) return waiting.reject(text);
    let value;
    try {
      value = JSON.parse(text);
    } catch (failure) {
      return waiting.reject('服务端返回异常');
    }
    waiting.resolve(value);
  };
  const emit = (event, text) => {
    const set = listeners.get(event);
    if (!set) return;
    let value;
    try {
      value = JSON.parse(text);
    } catch (failure) {
      return;
    }
    for (const entry of [...set]) {
      try {
        entry(value);
      } catch (failure) {
        console.error(failure);
      }
    }
  };
  if (typeof document !== 'undefined') {
    const controls = 'button, input, select, textarea, a[href], label, [contenteditable], [role="button"]';
    document.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || event.detail > 1 || !(event.target instanceof Element)) return;
      if (event.target.closest(controls)) return;
      for (let el = event.target; el instanceof Element; el = el.parentElement) {
        const region = getComputedStyle(el).getPropertyValue('--app-region').trim();
        if (region === 'no-drag') return;
        if (region === 'drag') {
          post(JSON.stringify({ runtime: 'drag' }));
          return;
        }
      }
    }, true);
  }
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, 'marlix', fixed(Object.freeze({ App: Object.freeze(App), runtime: Object.freeze(runtime) })));
  Object.defineProperty(window, '__marlixSettle', fixed(settle));
  Object.defineProperty(window, '__marlixEmit', fixed(emit));
})();
)JS";
  return script;
}

// Shared by the bridge and every call it started, so a call that outlives
// the window still finds valid state to report into (and drops its result).
struct Bridge::Core {
  // Invoked on worker threads, possibly several at once, one per call in progress.
  Caller caller;
  // Raised before a worker starts and lowered once its result has been queued for the UI thread,
  // not once it has been evaluated.
  std::atomic<int> inFlight{0};

  std::mutex mutex;  // guards window
  Window* window = nullptr;

  /// Runs fn with the window on the UI thread, unless the bridge was
  /// detached before it gets there. Callable from any thread.
  static void onUi(const std::shared_ptr<Core>& core, std::function<void(Window&)> fn) {
    // The lock is held across post, so detach cannot clear the window between the null check and
    // the queueing. The queued task still reads the pointer again, because detach may run before
    // it does.
    std::lock_guard lock(core->mutex);
    if (core->window == nullptr) return;
    core->window->post([core, fn = std::move(fn)] {
      Window* window = nullptr;
      {
        std::lock_guard lock(core->mutex);
        window = core->window;
      }
      // detach() runs on this thread too, so the window cannot go while fn runs.
      if (window != nullptr) fn(*window);
    });
  }
};

Bridge::Bridge(Window& window, Caller caller) : core_(std::make_shared<Core>()) {
  core_->caller = std::move(caller);
  core_->window = &window;
}

Bridge::~Bridge() { detach(); }

// From here on onUi queues nothing, and tasks already queued skip their work; the destructor calls
// this too.
void Bridge::detach() {
  std::lock_guard lock(core_->mutex);
  core_->window = nullptr;
}

int Bridge::inFlight() const { return core_->inFlight.load(); }

void Bridge::receive(std::string_view message) {
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // below.
  const Json j = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;

  // receive runs on the UI thread, so runtime requests act on the window directly; runtime values
  // other than the two are ignored.
  if (const auto runtime = j.find("runtime"); runtime != j.end()) {
    Window* window = nullptr;
    {
      std::lock_guard lock(core_->mutex);
      window = core_->window;
    }
    if (window == nullptr) return;
    if (*runtime == "minimize") window->minimize();
    if (*runtime == "drag") window->startDrag();
    return;
  }

  const auto id = j.find("id");
  // Only a positive unsigned integer id has a promise to settle, so a negative, fractional or
  // missing id is dropped silently.
  if (id == j.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) return;
  const std::uint64_t callId = id->get<std::uint64_t>();
  const auto name = j.find("name");
  const auto args = j.find("args");
  // With a usable id but no string name or array args, the page's promise is still rejected,
  // through the UI queue like any other answer.
  if (name == j.end() || !name->is_string() || args == j.end() || !args->is_array()) {
    const std::string script = settleScript(callId, {CallResult::Kind::Rejected, std::string(kMalformedCall)});
    Core::onUi(core_, [script](Window& w) { w.evaluate(script); });
    return;
  }

  // Counted before the thread exists, so inFlight never undercounts; the count is undone if the
  // thread cannot be made.
  core_->inFlight.fetch_add(1);
  try {
    // The worker holds its own Core reference and copies of name and args, so it may outlive both
    // the message and the bridge.
    std::thread([core = core_, callId, name = name->get<std::string>(), args = *args]() noexcept {
      // Stays as the result when the caller throws.
      CallResult result{CallResult::Kind::Failed, std::string(kNoThread)};
      try {
        result = core->caller(name, args);
      } catch (...) {
        // The table never throws; a caller that does fails the call only.
      }
      std::string script;
      // If the script cannot be built, the page still gets a rejection for this id.
      try {
        script = settleScript(callId, result);
      } catch (...) {
        script = settleScript(callId, {CallResult::Kind::Failed, std::string(kNoThread)});
      }
      Core::onUi(core, [script = std::move(script)](Window& w) { w.evaluate(script); });
      // Lowered only after the result is queued, so a count of zero means every answer has been
      // handed to the UI thread.
      core->inFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    core_->inFlight.fetch_sub(1);
    const std::string script = settleScript(callId, {CallResult::Kind::Failed, std::string(kNoThread)});
    Core::onUi(core_, [script](Window& w) { w.evaluate(script); });
  }
}

// Every ShellContext request goes through onUi, so these may be called from any thread and do
// nothing once detached.
void Bridge::quit() {
  Core::onUi(core_, [](Window& w) { w.close(); });
}

void Bridge::show() {
  Core::onUi(core_, [](Window& w) { w.show(); });
}

void Bridge::hide() {
  Core::onUi(core_, [](Window& w) { w.hide(); });
}

void Bridge::setAlwaysOnTop(bool onTop) {
  Core::onUi(core_, [onTop](Window& w) { w.setKeepAbove(onTop); });
}

// The script is built on the calling thread; only the finished string is carried to the UI thread.
void Bridge::emit(std::string_view event, const std::string& payloadJSON) {
  Core::onUi(core_, [script = emitScript(event, payloadJSON)](Window& w) { w.evaluate(script); });
}

}  // namespace shell
