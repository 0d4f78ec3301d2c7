// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator.
//
// Where the work runs. AppIndicator builds its menu from GTK widgets, and GTK 3
// is single-threaded: its widgets belong to the thread that runs the GTK main
// loop. AppIndicator and libdbusmenu also queue part of their own work with
// g_idle_add and g_timeout_add, which always land on the process's global
// default main context, whatever context the calling thread has pushed; a
// click on a menu item, for one, reaches the item only through such a source.
// A loop of the tray's own on a private context would see half of the
// indicator. So the indicator lives on the default main context: when the
// window's GTK loop runs it, every step is handed to that loop with
// g_main_context_invoke; when nothing runs it, the tray starts a thread of its
// own that initialises GTK and runs that loop for the rest of the process.
// (A process with a GTK loop of its own has it running before the first
// Start: the client starts the tray from a call of its page.) The action
// callback runs on whichever thread runs the loop.

#include "tray/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tray {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kIndicatorId[] = "marlix";
constexpr char kStockIcon[] = "application-x-executable";
constexpr int kWatcherCallTimeoutMs = 5000;
/// How long the watcher has to take the item: the first try, then the one
/// retry (see onRegisterTimeout).
constexpr guint kFirstRegisterSeconds = 4;
constexpr guint kRegisterTimeoutSeconds = 10;
/// The key under which an indicator being started points to its start.
constexpr char kStartingKey[] = "marlix-tray-starting";

// AppIndicator without its fallback. When no watcher takes the item, the stock
// class shows a GtkStatusIcon in an XEmbed tray instead, which today's desktops
// no longer show, so the icon would be invisible with nobody told. This class
// leaves the item on the bus and waits for a watcher to come (back); a start
// still in progress learns that the watcher refused or left.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};

using Outcome = std::expected<void, std::string>;

std::string noTray(std::string_view reason) { return "没有可用的系统托盘: " + std::string(reason); }

std::string takeMessage(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

/// Package state, one per process. Never destroyed, so that a click handled
/// while the process exits still finds it whole.
struct State {
  std::mutex lock;  // guards every field below
  bool started = false;
  ActionCallback onAction;
  // Counts the starts and stops, so that a start finishing late can tell
  // whether a Stop (and maybe another Start) came in between.
  std::uint64_t generation = 0;
  // The shown icon; created, used and destroyed on the default main context.
  TrayIndicator* indicator = nullptr;
};

State& state() {
  static State* s = new State;
  return *s;
}

/// A value handed from one thread to another, once.
template <class T>
class Slot {
 public:
  void set(T v) {
    {
      std::lock_guard guard(lock_);
      if (value_) return;
      value_ = std::move(v);
    }
    ready_.notify_all();
  }
  bool ready() {
    std::lock_guard guard(lock_);
    return value_.has_value();
  }
  T wait() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex lock_;  // guards value_
  std::condition_variable ready_;
  std::optional<T> value_;
};

void fire(int action) noexcept {
  try {
    ActionCallback callback;
    {
      State& s = state();
      std::lock_guard guard(s.lock);
      callback = s.onAction;
    }
    // Called without the lock: the callback may call Stop.
    if (callback) callback(action);
  } catch (...) {
  }
}

void onMenuItem(GtkMenuItem*, gpointer action) noexcept { fire(GPOINTER_TO_INT(action)); }

/// Takes the icon off the bus and frees it with its menu. Default context only.
/// A stuck indicator is disposed as well: something inside AppIndicator still
/// holds it, and only disposing takes its object off the bus.
void destroyIndicator(TrayIndicator* indicator, bool stuck = false) {
  AppIndicator* ai = APP_INDICATOR(indicator);
  GtkWidget* menu = GTK_WIDGET(app_indicator_get_menu(ai));
  if (menu != nullptr) g_object_ref(menu);
  // Passive first: a host hides the item on the NewStatus signal even when it
  // does not notice the object going away.
  app_indicator_set_status(ai, APP_INDICATOR_STATUS_PASSIVE);
  if (stuck) g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
  if (menu != nullptr) {
    // The menu's popup window holds it too; only destroying frees it.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

/// Runs fn on the default main context and returns when it has run: here and
/// now when this thread owns the context or nobody runs it, else on the
/// thread that runs it.
void runOnDefaultContext(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    Slot<bool> done;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        try {
          c->fn();
        } catch (...) {
        }
        c->done.set(true);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  call->done.wait();
}

/// Starts, once per process, the thread that runs the default main context
/// for a process whose own code runs no GLib loop. It runs until the process
/// ends. Returns when the loop dispatches.
void startOwnLoop() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto running = std::make_shared<Slot<bool>>();
    std::thread([running] {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<Slot<bool>>*>(data))->set(true);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<Slot<bool>>(running),
          [](gpointer data) { delete static_cast<std::shared_ptr<Slot<bool>>*>(data); });
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
    }).detach();
    running->wait();
  });
}

/// Asks the session bus whether a notification area is there to show items.
Outcome checkWatcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(noTray(takeMessage(error)));
  // GLib closes its shared session connection when the last reference goes,
  // dropping what is still queued: the indicator's last NewStatus when Stop
  // frees it. One reference stays for the life of the process.
  static GDBusConnection* const kept = static_cast<GDBusConnection*>(g_object_ref(bus));
  (void)kept;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kWatcherCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(noTray(takeMessage(error)));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool hostRegistered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!hostRegistered) return std::unexpected(noTray("StatusNotifierWatcher 没有登记的宿主"));
  return {};
}

/// The icon name for the item: the file's absolute path when it holds an
/// image, else the stock application icon. Hosts load an absolute path as a
/// file.
std::string iconNameFor(const std::string& path) {
  if (path.empty()) return kStockIcon;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    g_clear_error(&error);
    return kStockIcon;
  }
  g_object_unref(image);
  gchar* absolute = g_canonicalize_filename(path.c_str(), nullptr);
  std::string name = absolute;
  g_free(absolute);
  return name;
}

/// One start in progress on the default main context.
struct Starting {
  std::string iconName;
  std::string title, openLabel, quitLabel;
  std::uint64_t generation = 0;
  std::shared_ptr<Slot<Outcome>> report;
  TrayIndicator* indicator = nullptr;
  gulong connectedHandler = 0;
  guint timeout = 0;
  bool retried = false;
};

void createIndicator(Starting* start);

void finish(Starting* start, Outcome outcome) {
  g_object_set_data(G_OBJECT(start->indicator), kStartingKey, nullptr);
  g_signal_handler_disconnect(start->indicator, start->connectedHandler);
  if (start->timeout != 0) g_source_remove(start->timeout);
  if (outcome) {
    State& s = state();
    bool current;
    {
      std::lock_guard guard(s.lock);
      current = s.started && s.generation == start->generation;
      if (current) s.indicator = start->indicator;
    }
    if (!current) {
      destroyIndicator(start->indicator);
      outcome = std::unexpected(noTray("启动途中已被停止"));
    }
  } else {
    destroyIndicator(start->indicator);
  }
  start->report->set(std::move(outcome));
  delete start;
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  // "Connected" comes once the watcher has accepted the item; a refusal, or a
  // watcher leaving meanwhile, ends in gaveUp below.
  if (connected) finish(static_cast<Starting*>(data), {});
}

gboolean onRegisterTimeout(gpointer data) {
  auto* start = static_cast<Starting*>(data);
  start->timeout = 0;
  if (!start->retried) {
    // AppIndicator asks for the session bus and watches the watcher's name at
    // once, both answered from GLib's thread pool. When the name's answer
    // wins, it asks for the watcher's proxy without a connection (a critical
    // "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'"), and
    // that indicator never registers. Seen a few times in a hundred starts on
    // a loaded machine. A fresh indicator almost always wins; the stuck one
    // is disposed first, so its object leaves the path the new one takes.
    start->retried = true;
    g_object_set_data(G_OBJECT(start->indicator), kStartingKey, nullptr);
    g_signal_handler_disconnect(start->indicator, start->connectedHandler);
    destroyIndicator(std::exchange(start->indicator, nullptr), true);
    createIndicator(start);
    return G_SOURCE_REMOVE;
  }
  finish(start, std::unexpected(noTray("StatusNotifierWatcher 没有接受图标")));
  return G_SOURCE_REMOVE;
}

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void failStarting(GObject* indicator) {
  if (auto* start = static_cast<Starting*>(g_object_get_data(indicator, kStartingKey))) {
    finish(start, std::unexpected(noTray("StatusNotifierWatcher 没有接受图标")));
  }
}

GtkStatusIcon* gaveUp(AppIndicator* indicator) {
  // Called from inside AppIndicator, which goes on using the object after;
  // the start is failed from an idle callback instead.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer object) -> gboolean {
        failStarting(G_OBJECT(object));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(indicator), g_object_unref);
  return nullptr;
}

void tray_indicator_class_init(TrayIndicatorClass* klass) {
  klass->parent.fallback = gaveUp;
  klass->parent.unfallback = nullptr;
}

void tray_indicator_init(TrayIndicator*) {}

/// Builds the indicator and its menu and shows it. Default context only.
void createIndicator(Starting* start) {
  start->indicator = static_cast<TrayIndicator*>(g_object_new(tray_indicator_get_type(), "id", kIndicatorId,
                                                              "category", "ApplicationStatus", "icon-name",
                                                              start->iconName.c_str(), nullptr));
  AppIndicator* ai = APP_INDICATOR(start->indicator);
  app_indicator_set_title(ai, start->title.c_str());
  app_indicator_set_icon_full(ai, start->iconName.c_str(), start->title.c_str());

  GtkWidget* menu = gtk_menu_new();
  auto append = [menu](const std::string& label) {
    GtkWidget* item = gtk_menu_item_new_with_label(("  " + label).c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  };
  gtk_widget_set_sensitive(append(start->title), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* open = append(start->openLabel);
  GtkWidget* quit = append(start->quitLabel);
  g_signal_connect(open, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(kActionOpen));
  g_signal_connect(quit, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(kActionQuit));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ai, GTK_MENU(menu));
  // The protocol's Activate (a left click) is not offered by AppIndicator;
  // its SecondaryActivate (a middle click) is, and opens the window.
  app_indicator_set_secondary_activate_target(ai, open);

  g_object_set_data(G_OBJECT(ai), kStartingKey, start);
  start->connectedHandler = g_signal_connect(ai, "connection-changed", G_CALLBACK(onConnectionChanged), start);
  start->timeout =
      g_timeout_add_seconds(start->retried ? kRegisterTimeoutSeconds : kFirstRegisterSeconds, onRegisterTimeout, start);
  app_indicator_set_status(ai, APP_INDICATOR_STATUS_ACTIVE);
}

/// Starts showing the icon. Default context only; reports through
/// start->report once the watcher has taken the item or refused it.
gboolean build(gpointer data) {
  auto* start = static_cast<Starting*>(data);
  if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) {
    start->report->set(std::unexpected(noTray("GTK 无法打开图形显示")));
    delete start;
    return G_SOURCE_REMOVE;
  }
  createIndicator(start);
  return G_SOURCE_REMOVE;
}

Outcome show(const std::string& iconPath, std::uint64_t generation) {
  if (Outcome watcher = checkWatcher(); !watcher) return watcher;

  auto* start = new Starting;
  start->iconName = iconNameFor(iconPath);
  start->title = Title;
  start->openLabel = OpenLabel;
  start->quitLabel = QuitLabel;
  start->generation = generation;
  start->report = std::make_shared<Slot<Outcome>>();
  auto report = start->report;

  GMainContext* context = g_main_context_default();
  const bool onLoopThread = g_main_context_is_owner(context);
  if (!onLoopThread && g_main_context_acquire(context)) {
    // Nobody runs the default context: no GTK loop in this process.
    g_main_context_release(context);
    startOwnLoop();
  }
  g_main_context_invoke(context, build, start);
  if (onLoopThread) {
    // Called on the loop's own thread: keep it turning while the watcher answers.
    while (!report->ready()) g_main_context_iteration(context, TRUE);
  }
  return report->wait();
}

}  // namespace

std::string_view iconFileName() { return "icon.png"; }

std::expected<void, std::string> Start(const std::string& iconPath, ActionCallback onAction) {
  State& s = state();
  std::uint64_t generation;
  {
    std::lock_guard guard(s.lock);
    if (s.started) return {};
    s.started = true;
    s.onAction = std::move(onAction);
    generation = ++s.generation;
  }
  Outcome outcome = std::unexpected(noTray("内部错误"));
  try {
    outcome = show(iconPath, generation);
  } catch (const std::exception& e) {
    outcome = std::unexpected(noTray(e.what()));
  }
  if (!outcome) {
    // A failed start leaves nothing behind: a later Start may try again.
    std::lock_guard guard(s.lock);
    if (s.generation == generation) {
      s.started = false;
      s.onAction = nullptr;
    }
  }
  return outcome;
}

void Stop() {
  State& s = state();
  TrayIndicator* indicator;
  {
    std::lock_guard guard(s.lock);
    indicator = std::exchange(s.indicator, nullptr);
    s.started = false;
    s.onAction = nullptr;
    ++s.generation;
  }
  if (indicator == nullptr) return;
  try {
    runOnDefaultContext([indicator] { destroyIndicator(indicator); });
  } catch (...) {
  }
}

}  // namespace tray
