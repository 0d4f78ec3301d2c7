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

/// A D-Bus reply that frees itself.
using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

class SniHost {
 public:
  /// Starts serving the watcher; hostRegistered is what its
  /// IsStatusNotifierHostRegistered answers. The error says why it could not.
  static std::expected<std::unique_ptr<SniHost>, std::string> start(bool hostRegistered = true);
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  /// Waits for the n-th registration (counted from 1) and returns its item.
  std::optional<Item> waitForItem(std::size_t n, std::chrono::milliseconds timeout);
  /// How many RegisterStatusNotifierItem calls have come in so far.
  std::size_t registrations();
  /// Waits for a NewStatus signal with this status from any item.
  bool waitForStatus(const std::string& status, std::chrono::milliseconds timeout);

  /// Calls a method on the host's connection and waits for the reply; the
  /// error is the D-Bus error name and text. params may be null.
  std::expected<Reply, std::string> call(const std::string& busName, const std::string& path,
                                         const std::string& interface, const std::string& method, GVariant* params);
  /// Reads one property of an item.
  std::expected<Reply, std::string> property(const Item& item, const std::string& name);

 private:
  explicit SniHost(bool hostRegistered) : hostRegistered_(hostRegistered) {}
  void run(std::string address);
  static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self);
  static void onNewStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self);

  const bool hostRegistered_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  bool ready_ = false;
  std::string startError_;
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
};

}  // namespace sni_test
