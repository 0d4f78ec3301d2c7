#pragma once
// A notification-area host for tests: it owns org.kde.StatusNotifierWatcher
// on a session-bus connection of its own, served by a thread of its own, takes
// the items that register and lets the test talk to them over the bus.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sni_test {

/// A registered StatusNotifierItem: where it answers on the bus.
struct Item {
  std::string busName;
  std::string path;
};

/// Asks the loop running on context (nullptr: the default one) to quit, from
/// any thread.
inline void quitLoop(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
}

/// A D-Bus reply that frees itself.
using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

/// How the watcher behaves.
enum class Mode {
  Hosting,   // a host is registered and items are taken
  NoHost,    // IsStatusNotifierHostRegistered is false
  Refusing,  // a host is registered, but RegisterStatusNotifierItem fails
  MuteOnce,  // the first RegisterStatusNotifierItem is never answered
};

class SniHost {
 public:
  /// Starts serving the watcher. The error says why it could not.
  static std::expected<std::unique_ptr<SniHost>, std::string> start(Mode mode = Mode::Hosting);
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  /// Waits for the n-th registration (counted from 1) and returns its item.
  std::optional<Item> waitForItem(std::size_t n, std::chrono::milliseconds timeout);
  /// How many items have been taken so far.
  std::size_t registrations();
  /// Waits until the menu at this path of this bus name has announced itself
  /// (LayoutUpdated). An item may register before its menu is on the bus;
  /// hosts follow that signal. Only announcements after the first `after`
  /// of all count: a new item may reuse an earlier one's path.
  bool waitForMenu(const std::string& busName, const std::string& path, std::chrono::milliseconds timeout,
                   std::size_t after = 0);
  /// How many menu announcements have arrived so far.
  std::size_t announcements();
  /// Waits for a NewStatus signal with this status from any item.
  bool waitForStatus(const std::string& status, std::chrono::milliseconds timeout);

  /// Calls a method on the host's connection and waits for the reply; the
  /// error is the D-Bus error name and text. params may be null.
  std::expected<Reply, std::string> call(const std::string& busName, const std::string& path,
                                         const std::string& interface, const std::string& method, GVariant* params);
  /// Reads one property of an item.
  std::expected<Reply, std::string> property(const Item& item, const std::string& name);

 private:
  explicit SniHost(Mode mode) : mode_(mode) {}
  void run(std::string address);
  static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self);
  static void onNewStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self);
  static void onLayoutUpdated(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                              GVariant*, gpointer self);

  const Mode mode_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  GDBusMethodInvocation* unanswered_ = nullptr;  // host thread only

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  bool ready_ = false;
  std::string startError_;
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
  std::vector<std::string> menus_;  // bus name + path of each LayoutUpdated
};

}  // namespace sni_test
