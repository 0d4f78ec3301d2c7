// The tray icon on Linux, seen from a notification-area host of the test's
// own: what the item shows on the session bus, what its menu and clicks do,
// and what happens without a host. Each case runs in a process of its own,
// on a private X display and session bus (support/session_run.sh).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/sni_host.hpp"
#include "tray/tray.hpp"

namespace {

using namespace std::chrono_literals;
using sni_test::Item;
using sni_test::SniHost;

constexpr auto kWait = 10s;
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Set once a case has used the session bus in this process: GLib keeps its
// first session connection for the life of the process.
bool busUsed = false;

/// Records the actions the tray reports.
class Actions {
 public:
  tray::ActionCallback callback() {
    return [this](int action) {
      {
        std::lock_guard guard(lock_);
        seen_.push_back(action);
      }
      changed_.notify_all();
    };
  }
  /// Waits until n actions have come and returns all of them.
  std::vector<int> waitFor(std::size_t n) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, kWait, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<int> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;  // guards seen_
  std::condition_variable changed_;
  std::vector<int> seen_;
};

/// What the client's window does: GTK initialised and its main loop run on
/// the default main context, here on a thread of its own.
class WindowLoop {
 public:
  WindowLoop() {
    thread_ = std::thread([this] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_idle_add(
          [](gpointer self) -> gboolean {
            static_cast<WindowLoop*>(self)->setRunning(true);
            return G_SOURCE_REMOVE;
          },
          this);
      if (ok) g_main_loop_run(loop_);
      setRunning(ok);
    });
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return running_.has_value(); });
  }
  ~WindowLoop() {
    if (*running_) sni_test::quitLoop(nullptr, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  bool running() { return *running_; }

  /// Runs fn on the loop's thread and returns when it has run.
  void run(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::mutex lock;  // guards done
      std::condition_variable changed;
      bool done = false;
    } call;
    call.fn = std::move(fn);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->fn();
          {
            std::lock_guard guard(c->lock);
            c->done = true;
          }
          c->changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock guard(call.lock);
    call.changed.wait(guard, [&] { return call.done; });
  }

  /// The type names of GTK's top-level windows.
  std::vector<std::string> toplevelTypes() {
    std::vector<std::string> names;
    run([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) names.emplace_back(G_OBJECT_TYPE_NAME(w->data));
      g_list_free(windows);
    });
    return names;
  }

 private:
  void setRunning(bool value) {
    {
      std::lock_guard guard(lock_);
      if (!running_) running_ = value;
    }
    changed_.notify_all();
  }
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex lock_;  // guards running_
  std::condition_variable changed_;
  std::optional<bool> running_;
};

/// One entry of the exported menu, with the defaults of the menu protocol
/// filled in.
struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type = "standard";
  bool enabled = true;
  bool visible = true;
};

std::string menuPath(SniHost& host, const Item& item) {
  auto menu = host.property(item, "Menu");
  if (!menu) return "";
  return g_variant_get_string(menu->get(), nullptr);
}

std::expected<std::vector<MenuEntry>, std::string> menuOf(SniHost& host, const Item& item,
                                                          std::size_t announcedBefore = 0) {
  const std::string path = menuPath(host, item);
  if (!host.waitForMenu(item.busName, path, kWait, announcedBefore)) {
    return std::unexpected("the menu never announced itself");
  }
  auto reply = host.call(item.busName, path, kMenuInterface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return std::unexpected(reply.error());
  std::vector<MenuEntry> entries;
  GVariant* root = g_variant_get_child_value(reply->get(), 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = g_variant_get_child_value(child, 1);
    g_variant_get_child(child, 0, "i", &entry.id);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

std::expected<sni_test::Reply, std::string> click(SniHost& host, const Item& item, const std::string& menu, int id) {
  return host.call(item.busName, menu, kMenuInterface, "Event",
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

std::string stringProperty(SniHost& host, const Item& item, const std::string& name) {
  auto value = host.property(item, name);
  if (!value) return "error: " + value.error();
  return g_variant_get_string(value->get(), nullptr);
}

/// A folder of files for one case, removed afterwards.
class Folder {
 public:
  Folder() : path_(std::filesystem::temp_directory_path() / ("tray-linux-test-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path_ / name;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class Loop { Window, None };

std::string loopName(const testing::TestParamInfo<Loop>& info) {
  return info.param == Loop::Window ? "UnderWindowLoop" : "WithoutLoop";
}

void PrintTo(Loop loop, std::ostream* out) { *out << (loop == Loop::Window ? "window loop" : "no loop"); }

/// A host on the bus, and the process either running a GTK loop as the
/// client does or running none, so that the tray runs its own.
class TrayTest : public testing::TestWithParam<Loop> {
 protected:
  void SetUp() override {
    busUsed = true;
    if (GetParam() == Loop::Window) {
      window_.emplace();
      ASSERT_TRUE(window_->running()) << "GTK did not start";
    }
    auto started = SniHost::start();
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
  }
  void TearDown() override { tray::Stop(); }

  /// Starts the tray with the built-in icon and returns its item.
  Item startShown() {
    auto started = tray::Start(folder.write("icon.png", tray::builtinIcon()).string(), actions.callback());
    EXPECT_TRUE(started) << started.error();
    auto item = host->waitForItem(1, kWait);
    EXPECT_TRUE(item) << "no item registered";
    return item.value_or(Item{});
  }

  Folder folder;
  Actions actions;
  std::unique_ptr<SniHost> host;
  std::optional<WindowLoop> window_;
};

TEST_P(TrayTest, ShowsOneItemWithTitleIconAndMenu) {
  const Item item = startShown();
  EXPECT_EQ(stringProperty(*host, item, "Title"), tray::Title);
  EXPECT_EQ(stringProperty(*host, item, "Status"), "Active");
  EXPECT_EQ(stringProperty(*host, item, "IconName"), (folder.path() / "icon.png").string());

  auto menu = menuOf(*host, item);
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_EQ(menu->size(), 4u);
  EXPECT_EQ((*menu)[0].label, "  " + tray::Title);
  EXPECT_FALSE((*menu)[0].enabled) << "the header cannot be chosen";
  EXPECT_EQ((*menu)[1].type, "separator");
  EXPECT_EQ((*menu)[2].label, "  打开主界面");
  EXPECT_EQ((*menu)[3].label, "  关闭工具盒");
  for (const MenuEntry& entry : *menu) EXPECT_TRUE(entry.visible) << entry.label;
  EXPECT_TRUE((*menu)[2].enabled);
  EXPECT_TRUE((*menu)[3].enabled);

  // A second start succeeds at once, adds nothing and keeps the first callback.
  Actions second;
  auto again = tray::Start("", second.callback());
  EXPECT_TRUE(again) << again.error();
  ASSERT_TRUE(menuOf(*host, item));  // a round trip through the tray's loop
  EXPECT_EQ(host->registrations(), 1u);
  ASSERT_TRUE(click(*host, item, menuPath(*host, item), (*menu)[3].id));
  EXPECT_EQ(actions.waitFor(1), std::vector<int>{tray::kActionQuit});
  EXPECT_TRUE(second.seen().empty());
}

TEST_P(TrayTest, MenuItemsAndMiddleClickReportTheirActions) {
  const Item item = startShown();
  auto menu = menuOf(*host, item);
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_EQ(menu->size(), 4u);

  ASSERT_TRUE(click(*host, item, menuPath(*host, item), (*menu)[2].id));
  EXPECT_EQ(actions.waitFor(1), std::vector<int>{tray::kActionOpen});
  ASSERT_TRUE(click(*host, item, menuPath(*host, item), (*menu)[3].id));
  EXPECT_EQ(actions.waitFor(2), (std::vector<int>{tray::kActionOpen, tray::kActionQuit}));

  // A middle click opens the window too.
  auto secondary = host->call(item.busName, item.path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(secondary) << secondary.error();
  EXPECT_EQ(actions.waitFor(3), (std::vector<int>{tray::kActionOpen, tray::kActionQuit, tray::kActionOpen}));

  // A left click (Activate) opens the window where the item offers it; the
  // AppIndicator library installed here does not, and hosts show the menu.
  auto activate = host->call(item.busName, item.path, kItemInterface, "Activate", g_variant_new("(ii)", 0, 0));
  if (activate) {
    EXPECT_EQ(actions.waitFor(4).back(), tray::kActionOpen);
  } else {
    RecordProperty("activate", activate.error());
    EXPECT_NE(activate.error().find("UnknownMethod"), std::string::npos) << activate.error();
  }
}

TEST_P(TrayTest, StopRemovesTheItemAndTheCallback) {
  const Item item = startShown();
  auto menu = menuOf(*host, item);
  ASSERT_TRUE(menu) << menu.error();
  const std::string path = menuPath(*host, item);

  tray::Stop();
  EXPECT_TRUE(host->waitForStatus("Passive", kWait)) << "no NewStatus(Passive) from the item";
  EXPECT_FALSE(host->property(item, "Status")) << "the item still answers";
  EXPECT_FALSE(click(*host, item, path, (*menu)[2].id)) << "the menu still answers";
  EXPECT_TRUE(actions.seen().empty());
  tray::Stop();  // a second stop finds nothing to do

  // Started again, the tray shows a new item with the new callback.
  Actions later;
  const std::size_t announced = host->announcements();
  auto again = tray::Start("", later.callback());
  ASSERT_TRUE(again) << again.error();
  auto second = host->waitForItem(2, kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(stringProperty(*host, *second, "Status"), "Active");
  auto secondMenu = menuOf(*host, *second, announced);
  ASSERT_TRUE(secondMenu) << secondMenu.error();
  ASSERT_EQ(secondMenu->size(), 4u);
  ASSERT_TRUE(click(*host, *second, menuPath(*host, *second), (*secondMenu)[3].id));
  EXPECT_EQ(later.waitFor(1), std::vector<int>{tray::kActionQuit});
  EXPECT_TRUE(actions.seen().empty());
}

TEST_P(TrayTest, TheCallbackMayStopTheTray) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> seen;
  auto started = tray::Start("", [&](int action) {
    tray::Stop();
    {
      std::lock_guard guard(lock);
      seen.push_back(action);
    }
    changed.notify_all();
  });
  ASSERT_TRUE(started) << started.error();
  auto item = host->waitForItem(1, kWait);
  ASSERT_TRUE(item);
  auto menu = menuOf(*host, *item);
  ASSERT_TRUE(menu) << menu.error();
  const std::string path = menuPath(*host, *item);

  ASSERT_TRUE(click(*host, *item, path, (*menu)[3].id));
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kWait, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<int>{tray::kActionQuit});
  }
  EXPECT_TRUE(host->waitForStatus("Passive", kWait));
  EXPECT_FALSE(click(*host, *item, path, (*menu)[2].id)) << "the menu still answers";
}

TEST_P(TrayTest, IconFileOrStockIcon) {
  const auto png = folder.write("good.png", tray::builtinIcon());
  const std::string relative = std::filesystem::relative(png, std::filesystem::current_path()).string();
  struct Case {
    const char* name;
    std::string path;
    std::string icon;
  };
  const Case cases[] = {
      {"empty path", "", "application-x-executable"},
      {"missing file", (folder.path() / "missing.png").string(), "application-x-executable"},
      {"not an image", folder.write("text.png", "not an image").string(), "application-x-executable"},
      {"empty file", folder.write("empty.png", "").string(), "application-x-executable"},
      {"an image", png.string(), png.string()},
      {"a relative path", relative, png.string()},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = tray::Start(c.path, actions.callback());
    ASSERT_TRUE(started) << started.error();
    auto item = host->waitForItem(++n, kWait);
    ASSERT_TRUE(item);
    EXPECT_EQ(stringProperty(*host, *item, "IconName"), c.icon);
    tray::Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, TrayTest, testing::Values(Loop::Window, Loop::None), loopName);

/// Started from the window loop's own thread, the tray keeps that loop
/// turning until the watcher has answered, and its callback runs there.
TEST(TrayOnTheLoopThread, StartsAndReports) {
  busUsed = true;
  WindowLoop window;
  ASSERT_TRUE(window.running());
  auto host = SniHost::start();
  ASSERT_TRUE(host) << host.error();
  Actions actions;
  std::expected<void, std::string> started = std::unexpected(std::string("not run"));
  window.run([&] { started = tray::Start("", actions.callback()); });
  ASSERT_TRUE(started) << started.error();
  auto item = (*host)->waitForItem(1, kWait);
  ASSERT_TRUE(item);
  auto menu = menuOf(**host, *item);
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_TRUE(click(**host, *item, menuPath(**host, *item), (*menu)[2].id));
  EXPECT_EQ(actions.waitFor(1), std::vector<int>{tray::kActionOpen});
  window.run([] { tray::Stop(); });
  EXPECT_TRUE((*host)->waitForStatus("Passive", kWait));
}

/// An item the watcher never answers is given up once and shown again: a
/// stuck first try must neither fail the start nor keep the item's path.
TEST(TrayWithAMuteWatcher, RetriesOnceWithAFreshItem) {
  busUsed = true;
  WindowLoop window;
  ASSERT_TRUE(window.running());
  auto host = SniHost::start(sni_test::Mode::MuteOnce);
  ASSERT_TRUE(host) << host.error();
  Actions actions;
  auto started = tray::Start("", actions.callback());
  ASSERT_TRUE(started) << started.error();
  auto item = (*host)->waitForItem(1, kWait);
  ASSERT_TRUE(item);
  EXPECT_EQ(stringProperty(**host, *item, "Status"), "Active");
  EXPECT_EQ(stringProperty(**host, *item, "Title"), tray::Title);
  tray::Stop();
  EXPECT_TRUE((*host)->waitForStatus("Passive", kWait));
  EXPECT_EQ((*host)->registrations(), 1u);
}

/// No notification area, or one that refuses the item: the start fails with
/// the reason and shows nothing; a later start, once there is one, succeeds.
TEST(TrayWithoutHost, StartFailsWithTheReason) {
  busUsed = true;
  WindowLoop window;
  ASSERT_TRUE(window.running());
  Actions actions;

  auto started = tray::Start("", actions.callback());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("没有可用的系统托盘: ", 0), 0u) << started.error();
  EXPECT_NE(started.error().find("org.kde.StatusNotifierWatcher"), std::string::npos) << started.error();
  tray::Stop();  // nothing was shown: nothing to do

  {
    auto noHost = SniHost::start(sni_test::Mode::NoHost);
    ASSERT_TRUE(noHost) << noHost.error();
    auto refused = tray::Start("", actions.callback());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("没有可用的系统托盘: ", 0), 0u) << refused.error();
    EXPECT_EQ((*noHost)->registrations(), 0u);
  }

  {
    // A watcher that refuses the item: the start fails as soon as it answers,
    // and nothing turns up in an XEmbed tray instead.
    auto refusing = SniHost::start(sni_test::Mode::Refusing);
    ASSERT_TRUE(refusing) << refusing.error();
    const auto before = std::chrono::steady_clock::now();
    auto refused = tray::Start("", actions.callback());
    ASSERT_FALSE(refused);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "waited for the time-out";
    EXPECT_EQ(refused.error(), "没有可用的系统托盘: StatusNotifierWatcher 没有接受图标");
    const auto windows = window.toplevelTypes();
    EXPECT_EQ(std::count(windows.begin(), windows.end(), "GtkTrayIcon"), 0) << "fell back to an XEmbed icon";
  }

  auto host = SniHost::start();
  ASSERT_TRUE(host) << host.error();
  auto later = tray::Start("", actions.callback());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE((*host)->waitForItem(1, kWait));
  tray::Stop();
}

TEST(TrayWithoutBus, StartFailsWithTheReason) {
  if (busUsed) GTEST_SKIP() << "needs a process of its own: the session bus is open already";
  Folder folder;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str(), 1);
  Actions actions;
  auto started = tray::Start("", actions.callback());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("没有可用的系统托盘: ", 0), 0u) << started.error();
}

}  // namespace
