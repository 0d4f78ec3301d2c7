// The window shell on Linux: GTK 3 and WebKitGTK 4.1. The page is served
// from memory through the "marlix" URI scheme; calls come in through a
// script message handler and go back through evaluated scripts.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

constexpr const char* kScheme = "marlix";
constexpr const char* kStartURL = "marlix://app/";
constexpr const char* kHandler = "marlix";

template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {
    // Destroying the web view can run queued work before the window's own
    // "destroy" has detached the bridge; from then on nothing touches them.
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShellWindow*>(self)->gone_ = true;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShellWindow*>(self)->gone_ = true;
                     }),
                     this);
  }

  void post(std::function<void()> fn) override {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void evaluate(const std::string& script) override {
    if (gone_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  void minimize() override {
    if (!gone_) gtk_window_iconify(window_);
  }
  void show() override {
    if (gone_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void hide() override {
    if (!gone_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void setKeepAbove(bool above) override {
    if (!gone_) gtk_window_set_keep_above(window_, above);
  }
  void close() override {
    if (!gone_) gtk_widget_destroy(GTK_WIDGET(window_));
  }
  void startDrag() override {
    if (gone_ || lastPress_.button != 1) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), lastPress_.x, lastPress_.y,
                               lastPress_.time);
    lastPress_.button = 0;
  }

  /// The page asks for a move after its own mousedown; the press it refers
  /// to is the one GTK saw just before.
  void notePress(const GdkEventButton& event) {
    lastPress_ = {event.type == GDK_BUTTON_PRESS ? event.button : 0u, static_cast<gint>(event.x_root),
                  static_cast<gint>(event.y_root), event.time};
  }

  /// The page's request travels through its own process and can arrive after
  /// the button is up again (a quick click, a touchpad tap). A move begun then
  /// has nothing to end it: the window manager carries the window with the
  /// pointer until the next click, and GDK's own move (no window manager)
  /// jumps it on the next motion. A release still queued when the move
  /// begins is GDK's to handle: it ends its own move, or asks the window
  /// manager to cancel.
  void noteRelease(const GdkEventButton& event) {
    if (event.button == lastPress_.button) lastPress_.button = 0;
  }

 private:
  struct Press {
    guint button = 0;
    gint x = 0;
    gint y = 0;
    guint32 time = 0;
  };
  GtkWindow* window_;
  WebKitWebView* view_;
  Press lastPress_;
  bool gone_ = false;  // the window or its view is being destroyed
};

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const PageAsset* asset = findPageAsset(webkit_uri_scheme_request_get_path(request));
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for its whole life: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                              static_cast<gssize>(asset->bytes.size()), nullptr);
  const std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), mime.c_str());
  g_object_unref(stream);
}

struct Running {
  std::unique_ptr<GtkShellWindow> window;
  std::unique_ptr<Bridge> bridge;
};

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* running = static_cast<Running*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  running->bridge->receive(text);
  g_free(text);
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Running*>(data)->window->notePress(*event);
  return FALSE;  // the page gets the press as usual
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<Running*>(data)->window->noteRelease(*event);
  return FALSE;
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

/// A script run after the page has loaded, for the tests of the real
/// executable: it may report through the "marlixTest" message handler, whose
/// messages go to standard output, one a line.
void addTestHook(WebKitUserContentManager* content) {
  const char* path = std::getenv("MARLIX_SHELL_TEST_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  gchar* script = nullptr;
  if (!g_file_get_contents(path, &script, nullptr, nullptr)) return;
  webkit_user_content_manager_register_script_message_handler(content, "marlixTest");
  g_signal_connect(content, "script-message-received::marlixTest",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     g_print("%s\n", text);
                     g_free(text);
                   }),
                   nullptr);
  WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  g_free(script);
}

}  // namespace

std::expected<void, std::string> run(const WindowOptions& options, marlix::App& app) {
  // The page is drawn in software (below); WebKit's DMA-BUF renderer only
  // adds buffers to share with a GPU: about 6 MB less resident without it.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open a window: no display (set DISPLAY, or run under Xvfb: "
                                       "xvfb-run -a Marlix)"));
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.dataFolder.c_str(), "base-cache-directory", options.dataFolder.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> names;
  for (const auto& op : marlix::Bindings::instance().operations()) names.push_back(op.name);
  const std::string bootstrap =
      bootstrapScript("(text) => window.webkit.messageHandlers.marlix.postMessage(text)", names);
  WebKitUserScript* userScript = webkit_user_script_new(
      bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, userScript);
  webkit_user_script_unref(userScript);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  addTestHook(content);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // The page is light work for the CPU, and GPU compositing paints nothing
  // at all where there is no usable GL (virtual machines, remote and virtual
  // displays): the window then stays the background colour.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA background{((options.background >> 16) & 0xff) / 255.0, ((options.background >> 8) & 0xff) / 255.0,
                           (options.background & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.minWidth;
  limits.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%06X; }",
                static_cast<unsigned>(options.background & 0xffffff));
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  Running running;
  running.window = std::make_unique<GtkShellWindow>(GTK_WINDOW(window), view);
  running.bridge = std::make_unique<Bridge>(*running.window, [&app](std::string_view name, const marlix::Json& args) {
    return marlix::Bindings::instance().call(app, name, args);
  });
  g_signal_connect(content, "script-message-received::marlix", G_CALLBACK(onScriptMessage), &running);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), &running);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onButtonRelease), &running);
  // Work already queued for the UI thread (a call's answer, an event) may run
  // after the window is gone: from here on it finds the bridge detached.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Running*>(data)->bridge->detach();
                     gtk_main_quit();
                   }),
                   &running);

  webkit_web_view_load_uri(view, kStartURL);
  gtk_widget_show_all(window);

  // The end of the session, `kill` or Ctrl+C in a terminal close the window
  // the ordinary way, so that the room is left as on any other way out.
  std::vector<guint> signalSources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signalSources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<Running*>(data)->window->close();
          return G_SOURCE_CONTINUE;
        },
        &running));
  }

  std::thread startup;
  if (options.startup) startup = std::thread([&options, &running] { options.startup(running.bridge.get()); });
  gtk_main();
  for (const guint source : signalSources) g_source_remove(source);

  running.bridge->detach();
  if (startup.joinable()) startup.join();
  if (options.shutdown) options.shutdown(running.bridge.get());
  return {};
}

}  // namespace shell
