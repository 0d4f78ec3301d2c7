/*
 * Serves a StatusNotifierWatcher object for tests on a private session-bus connection, driven by a
 * dedicated thread and GLib main context. start() launches run() on that thread and blocks until
 * the name is acquired or setup fails. run() builds the connection, exports the watcher,
 * subscribes to NewStatus and LayoutUpdated and requests the name, then runs the loop until the
 * destructor quits it. The static callbacks run on the host thread, append items, statuses and
 * menu announcements under lock_ and notify changed_, which the waitFor methods block on from the
 * test thread. call() and property() make synchronous calls on the same connection from the
 * caller's thread.
 */
#include "support/sni_host.hpp"

#include <algorithm>

namespace sni_test {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Ten seconds, the timeout call() passes to every synchronous bus call.
constexpr int kCallTimeoutMs = 10000;

// Introspection data for the exported object; run() registers its single interface, so onMethod
// and onGetProperty receive the methods and properties listed here.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Builds a message from a GError and frees it, so the error must not be touched afterwards; a
// remote D-Bus error gives "Name: text", e.g. "org.freedesktop.DBus.Error.AccessDenied: items are
// refused here", a local one only its text.
std::string errorText(GError* error) {
  std::string text;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    text = std::string(remote) + ": ";
    g_free(remote);
  }
  // Removes the encoded remote name from the message so it does not appear twice.
  g_dbus_error_strip_remote_error(error);
  text += error->message;
  g_error_free(error);
  return text;
}

}  // namespace

// Resolves the session-bus address first, so a missing bus fails before any thread exists; then
// waits, with no timeout, until run() reports readiness or an error.
std::expected<std::unique_ptr<SniHost>, std::string> SniHost::start(Mode mode) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected(errorText(error));
  std::unique_ptr<SniHost> host(new SniHost(mode));
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  // The address goes over as a std::string because the gchar copy is freed on the next line.
  host->thread_ = std::thread(&SniHost::run, host.get(), std::string(address));
  g_free(address);
  std::unique_lock guard(host->lock_);
  host->changed_.wait(guard, [&] { return host->ready_ || !host->startError_.empty(); });
  // Returning the error destroys host, whose destructor quits the loop and joins the thread.
  if (!host->ready_) return std::unexpected(host->startError_);
  return host;
}

// Everything on the bus is set up on the host's thread with its context as the
// thread's default, so that calls and signals are dispatched there.
void SniHost::run(std::string address) {
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  // Authenticating as a message-bus client gives this host a separate connection with its own
  // unique name, not the shared session-bus singleton.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Each step runs only if the one before succeeded; the first failure leaves error set and later
  // handles at zero or null, which the teardown below relies on.
  GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(kWatcherXml, &error) : nullptr;
  guint object = 0, owner = 0, subscription = 0, menus = 0;
  if (node != nullptr) {
    // Static so the table outlives the registration; no set-property handler, as every property is
    // read-only.
    static const GDBusInterfaceVTable vtable = {&SniHost::onMethod, &SniHost::onGetProperty, nullptr, {}};
    object = g_dbus_connection_register_object(connection_, kWatcherPath, node->interfaces[0], &vtable, this,
                                               nullptr, &error);
  }
  if (object != 0) {
    subscription = g_dbus_connection_signal_subscribe(connection_, nullptr, kItemInterface, "NewStatus", nullptr,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SniHost::onNewStatus,
                                                      this, nullptr);
    menus = g_dbus_connection_signal_subscribe(connection_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated",
                                               nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SniHost::onLayoutUpdated,
                                               this, nullptr);
    // DO_NOT_QUEUE sends an already owned name straight to the name-lost callback instead of
    // waiting in line for it.
    owner = g_bus_own_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* host = static_cast<SniHost*>(self);
          {
            std::lock_guard guard(host->lock_);
            host->ready_ = true;
          }
          host->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* host = static_cast<SniHost*>(self);
          {
            std::lock_guard guard(host->lock_);
            // A loss after acquisition leaves ready_ true, so only a loss before it becomes the
            // start error; either way the loop is stopped.
            if (!host->ready_) host->startError_ = "the watcher name is taken";
          }
          host->changed_.notify_all();
          g_main_loop_quit(host->loop_);
        },
        this, nullptr);
  } else {
    {
      std::lock_guard guard(lock_);
      // error is set when one of the synchronous steps failed; otherwise the connection itself was
      // missing.
      startError_ = error ? errorText(error) : "no bus connection";
    }
    changed_.notify_all();
  }
  // The loop runs only once the name was requested; otherwise start() has already been woken with
  // the error.
  if (owner != 0) g_main_loop_run(loop_);

  // Teardown undoes setup in reverse order, each step guarded by its own success value.
  if (owner != 0) g_bus_unown_name(owner);
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription);
  if (menus != 0) g_dbus_connection_signal_unsubscribe(connection_, menus);
  if (object != 0) g_dbus_connection_unregister_object(connection_, object);
  if (node != nullptr) g_dbus_node_info_unref(node);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // Let the connection's last callbacks run before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

// The quit is handed to the host thread through its context; the thread must be joined before the
// loop and context are released, and a withheld invocation is dropped here without ever being
// answered.
SniHost::~SniHost() {
  quitLoop(context_, loop_);
  thread_.join();
  if (unanswered_ != nullptr) g_object_unref(unanswered_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SniHost::onMethod(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<SniHost*>(self);
  // This is RegisterStatusNotifierHost, the only other method declared; it gets an empty reply and
  // changes nothing.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // In MuteOnce mode the first registration is kept, referenced and unanswered, so its caller
  // waits out its own timeout; it is not stored, and later registrations are taken normally.
  if (host->mode_ == Mode::MuteOnce && host->unanswered_ == nullptr) {
    host->unanswered_ = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
    return;
  }
  // Refusing replies with AccessDenied and stores nothing.
  if (host->mode_ == Mode::Refusing) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "items are refused here");
    return;
  }
  const gchar* service = nullptr;
  // "&s" borrows the string from params rather than copying it.
  g_variant_get(params, "(&s)", &service);
  // An item names either its object path, on the caller's connection, or a
  // bus name, at the protocol's default path.
  Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
  // E.g. service "/org/x/Item" from ":1.42" gives id ":1.42/org/x/Item"; service "org.x.App" gives
  // "org.x.App/StatusNotifierItem".
  const std::string id = item.busName + item.path;
  // The reply is queued before the Registered signal and before the item is stored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                g_variant_new("(s)", id.c_str()), nullptr);
  {
    std::lock_guard guard(host->lock_);
    // items_ keeps registration order, which waitForItem's n counts.
    host->items_.push_back(std::move(item));
  }
  host->changed_.notify_all();
}

GVariant* SniHost::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
  auto* host = static_cast<SniHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(host->mode_ != Mode::NoHost);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other name is RegisteredStatusNotifierItems, listed with the same bus-name-plus-path ids
  // used in the Registered signal.
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  std::lock_guard guard(host->lock_);
  for (const Item& item : host->items_) g_variant_builder_add(&names, "s", (item.busName + item.path).c_str());
  return g_variant_builder_end(&names);
}

void SniHost::onNewStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self) {
  auto* host = static_cast<SniHost*>(self);
  // Bodies other than one string are ignored, so g_variant_get below never reads a mismatched
  // type.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  const gchar* status = nullptr;
  g_variant_get(params, "(&s)", &status);
  {
    std::lock_guard guard(host->lock_);
    // Statuses are never cleared, so waitForStatus also matches one that arrived before the wait
    // began.
    host->statuses_.emplace_back(status);
  }
  host->changed_.notify_all();
}

void SniHost::onLayoutUpdated(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                              GVariant*, gpointer self) {
  auto* host = static_cast<SniHost*>(self);
  {
    std::lock_guard guard(host->lock_);
    // sender is the emitter's unique bus name, so a menu is matched by that name plus its path.
    host->menus_.push_back(std::string(sender) + path);
  }
  host->changed_.notify_all();
}

// Only entries from index `after` on are searched: with after 2 and three announcements stored,
// only the third is compared; false on timeout.
bool SniHost::waitForMenu(const std::string& busName, const std::string& path, std::chrono::milliseconds timeout,
                          std::size_t after) {
  const std::string menu = busName + path;
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] {
    return menus_.size() > after && std::find(menus_.begin() + static_cast<std::ptrdiff_t>(after), menus_.end(),
                                              menu) != menus_.end();
  });
}

// Passing this count as `after` to waitForMenu skips every announcement seen so far.
std::size_t SniHost::announcements() {
  std::lock_guard guard(lock_);
  return menus_.size();
}

// Returns a copy of items_[n - 1] once at least n items are stored, nullopt on timeout.
std::optional<Item> SniHost::waitForItem(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, timeout, [&] { return items_.size() >= n; })) return std::nullopt;
  return items_[n - 1];
}

std::size_t SniHost::registrations() {
  std::lock_guard guard(lock_);
  return items_.size();
}

bool SniHost::waitForStatus(const std::string& status, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout,
                           [&] { return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end(); });
}

// Runs on the caller's thread over the host's connection; NO_AUTO_START makes a call to an absent
// name fail instead of asking the bus to launch a service.
std::expected<Reply, std::string> SniHost::call(const std::string& busName, const std::string& path,
                                                const std::string& interface, const std::string& method,
                                                GVariant* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, busName.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected(errorText(error));
  return Reply(reply, &g_variant_unref);
}

std::expected<Reply, std::string> SniHost::property(const Item& item, const std::string& name) {
  auto reply = call(item.busName, item.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name.c_str()));
  // Forwards the call's error text unchanged.
  if (!reply) return reply;
  GVariant* value = nullptr;
  // "(v)" yields a new reference to the inner value, owned by the returned Reply, while the outer
  // reply is freed when `reply` leaves scope.
  g_variant_get(reply->get(), "(v)", &value);
  return Reply(value, &g_variant_unref);
}

}  // namespace sni_test
