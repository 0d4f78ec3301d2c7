// The Windows tray icon: its records and decisions on their own, then the
// real icon in the notification area, clicked and driven through its menu.
//
// The package shows its icon once per process, so the suites that need a
// shown icon share one start and run in the order written here: before the
// start, while shown, then the stop.

#include "tray/tray.hpp"
#include "tray/tray_windows_detail.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tray::detail::buildNID;
using tray::detail::kCallbackMessage;
using tray::detail::kClassName;

constexpr auto kPatience = 10s;
constexpr UINT kGetMenuHandle = 0x01E1;  // MN_GETHMENU, answered by a popup menu's window

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder under the temporary folder, with a CJK name so that the
// paths handed to the package are not plain ASCII.
std::filesystem::path scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 (L"marlix 托盘 " + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

std::filesystem::path writeFile(const std::wstring& name, std::string_view bytes) {
  const std::filesystem::path path = scratchFolder() / name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

HICON stockIcon() { return LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); }

// Polls a condition that no event announces (a window appearing or going)
// for up to kPatience.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(5);
  }
  return true;
}

std::vector<HWND> trayWindows() {
  std::vector<HWND> windows;
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, kClassName, nullptr)) != nullptr) windows.push_back(window);
  return windows;
}

// Whether the notification area holds the package's icon for this window:
// changing an icon succeeds only for one that was added.
bool iconShown(HWND window) {
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof(probe);
  probe.hWnd = window;
  probe.uID = tray::detail::kIconId;
  return Shell_NotifyIconW(NIM_MODIFY, &probe) != FALSE;
}

void click(HWND window, UINT mouseMessage) { PostMessageW(window, kCallbackMessage, tray::detail::kIconId, mouseMessage); }

// What the action callback was called with, and a hook run on each call.
class Recorder {
 public:
  void record(int action) {
    std::function<void(int)> hook;
    {
      std::lock_guard hold(lock_);
      actions_.push_back(action);
      hook = hook_;
      changed_.notify_all();
    }
    if (hook) hook(action);
  }

  void reset(std::function<void(int)> hook = nullptr) {
    std::lock_guard hold(lock_);
    actions_.clear();
    hook_ = std::move(hook);
  }

  // The actions once there are at least `count` of them, or all there are
  // at the deadline.
  std::vector<int> await(std::size_t count) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, kPatience, [&] { return actions_.size() >= count; });
    return actions_;
  }

  std::vector<int> now() {
    std::lock_guard hold(lock_);
    return actions_;
  }

 private:
  std::mutex lock_;  // guards actions_ and hook_
  std::condition_variable changed_;
  std::vector<int> actions_;
  std::function<void(int)> hook_;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

bool startAttempted = false;

// Starts the icon once for the process, from the built-in icon written to a
// file, and gives every later caller the same result.
const std::expected<void, std::string>& startTray() {
  static const std::expected<void, std::string> result = [] {
    startAttempted = true;
    const std::filesystem::path icon = writeFile(L"图标.ico", tray::builtinIcon());
    std::expected<void, std::string> started = tray::Start(utf8(icon), [](int action) { recorder().record(action); });
    if (!started && FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
      started.error() += " (no notification area: Wine's desktop needs a display, e.g. xvfb-run)";
    }
    return started;
  }();
  return result;
}

// ---------------------------------------------------------------------------

struct TipCase {
  const char* name;
  std::string title;
  std::wstring tip;
};

TEST(TrayNotifyRecord, HoldsTheWindowIconAndCallbackAndNothingElse) {
  const HWND window = reinterpret_cast<HWND>(0x1234);
  const HICON icon = reinterpret_cast<HICON>(0x5678);
  const NOTIFYICONDATAW nid = buildNID(window, icon);
  EXPECT_EQ(nid.cbSize, 976u);
  EXPECT_EQ(nid.hWnd, window);
  EXPECT_EQ(nid.uID, 1u);
  EXPECT_EQ(nid.uFlags, 7u);
  EXPECT_EQ(nid.uCallbackMessage, 0x8001u);
  EXPECT_EQ(nid.hIcon, icon);
  EXPECT_EQ(std::wstring(nid.szTip), L"Marlix");
  EXPECT_EQ(nid.dwState, 0u);
  EXPECT_EQ(nid.dwStateMask, 0u);
  EXPECT_EQ(nid.uVersion, 0u);  // the shell's version-0 callback convention
  EXPECT_EQ(nid.szInfo[0], L'\0');
  EXPECT_EQ(nid.szInfoTitle[0], L'\0');
  EXPECT_EQ(nid.dwInfoFlags, 0u);
  EXPECT_EQ(nid.hBalloonIcon, nullptr);
  const GUID none{};
  EXPECT_EQ(std::memcmp(&nid.guidItem, &none, sizeof(GUID)), 0);
}

TEST(TrayNotifyRecord, TooltipIsTitleCutToFitWithItsZero) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::wstring cjk;
  std::string cjkUtf8;
  for (int i = 0; i < 130; ++i) {
    cjk += L'\x6258';
    cjkUtf8 += "\xE6\x89\x98";
  }
  const TipCase cases[] = {
      {"empty", "", L""},
      {"short CJK", "托盘", L"托盘"},
      {"exactly 127 units", std::string(127, 'a'), std::wstring(127, L'a')},
      {"128 units", std::string(128, 'a'), std::wstring(127, L'a')},
      {"long ASCII", std::string(300, 'a'), std::wstring(127, L'a')},
      {"long CJK", cjkUtf8, cjk.substr(0, 127)},
      {"pair ending at 127 units", std::string(125, 'a') + emoji, std::wstring(125, L'a') + L"\xD83D\xDE00"},
      {"pair across the cut", std::string(126, 'a') + emoji, std::wstring(126, L'a')},
      {"not UTF-8", "Mar\xFFlix", L""},
  };
  const std::string saved = tray::Title;
  for (const TipCase& c : cases) {
    SCOPED_TRACE(c.name);
    tray::Title = c.title;
    const NOTIFYICONDATAW nid = buildNID(nullptr, nullptr);
    EXPECT_EQ(std::wstring(nid.szTip), c.tip);
    EXPECT_EQ(nid.szTip[c.tip.size()], L'\0');
  }
  tray::Title = saved;
}

TEST(TrayDecisions, OnlyButtonReleasesOnTheIconAct) {
  using tray::detail::IconClick;
  struct Case {
    const char* name;
    LPARAM mouse;
    IconClick expected;
  };
  const Case cases[] = {
      {"left release", WM_LBUTTONUP, IconClick::open},
      {"right release", WM_RBUTTONUP, IconClick::menu},
      {"left press", WM_LBUTTONDOWN, IconClick::none},
      {"right press", WM_RBUTTONDOWN, IconClick::none},
      {"double click", WM_LBUTTONDBLCLK, IconClick::none},
      {"move", WM_MOUSEMOVE, IconClick::none},
      {"context menu", WM_CONTEXTMENU, IconClick::none},
      {"select", NIN_SELECT, IconClick::none},
      {"release with the icon id in the high word", MAKELPARAM(WM_LBUTTONUP, 1), IconClick::open},
      {"release only in the high word", MAKELPARAM(WM_MOUSEMOVE, WM_RBUTTONUP), IconClick::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray::detail::iconClick(c.mouse), c.expected);
  }
  EXPECT_EQ(tray::detail::menuAction(0), std::nullopt) << "dismissed";
  EXPECT_EQ(tray::detail::menuAction(1), std::optional<int>(tray::kActionOpen));
  EXPECT_EQ(tray::detail::menuAction(2), std::optional<int>(tray::kActionQuit));
}

TEST(TrayIconFile, AnythingButAnIconGivesTheSharedStockIcon) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"empty", ""},
      {"missing", utf8(scratchFolder() / L"没有.ico")},
      {"not an icon", utf8(writeFile(L"文本.ico", "just some text, not an icon\n"))},
      {"empty file", utf8(writeFile(L"空.ico", ""))},
      {"a folder", utf8(scratchFolder())},
      {"not UTF-8", "C:\\\xFF\xFE.ico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tray::detail::LoadedIcon icon = tray::detail::loadIcon(c.path);
    EXPECT_EQ(icon.handle, stockIcon());
    EXPECT_FALSE(icon.fromFile);
  }
}

TEST(TrayIconFile, AnIconFileUnderANonAsciiPathIsLoadedAndOwned) {
  const std::filesystem::path path = writeFile(L"托盘图标.ico", tray::builtinIcon());
  const tray::detail::LoadedIcon icon = tray::detail::loadIcon(utf8(path));
  ASSERT_NE(icon.handle, nullptr);
  EXPECT_NE(icon.handle, stockIcon());
  EXPECT_TRUE(icon.fromFile);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon.handle, &info));
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  EXPECT_TRUE(DestroyIcon(icon.handle));
}

TEST(TrayErrorText, NamesTheCallAndTheSystemsMessage) {
  const std::string known = tray::detail::errorText("RegisterClassExW", ERROR_CLASS_ALREADY_EXISTS);
  const std::string prefix = "RegisterClassExW 失败: ";
  ASSERT_EQ(known.substr(0, prefix.size()), prefix) << known;
  const std::string message = known.substr(prefix.size());
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("Windows error"), std::string::npos) << known;
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back()))) << "a trailing line break: " << known;

  // A code with the customer bit set has no system message.
  EXPECT_EQ(tray::detail::errorText("Shell_NotifyIcon", 0x20000001), "Shell_NotifyIcon 失败: Windows error 536870913");
}

// ---------------------------------------------------------------------------

TEST(TrayBeforeStart, StopDoesNothing) {
  if (startAttempted) GTEST_SKIP() << "the icon was started earlier in this process";
  tray::Stop();
  EXPECT_TRUE(trayWindows().empty());
  // A close posted to no window would land in this thread's queue.
  MSG stray;
  EXPECT_FALSE(PeekMessageW(&stray, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE)) << "message " << stray.message;
}

// ---------------------------------------------------------------------------

class TrayShown : public testing::Test {
 protected:
  void SetUp() override {
    const std::expected<void, std::string>& started = startTray();
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::vector<HWND> windows = trayWindows();
    ASSERT_EQ(windows.size(), 1u);
    window_ = windows.front();
    recorder().reset();
  }

  // The popup menu's window, once the tray's thread shows it.
  HWND awaitMenu() {
    const DWORD loopThread = GetWindowThreadProcessId(window_, nullptr);
    HWND menu = nullptr;
    eventually([&] {
      menu = nullptr;
      while ((menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) != nullptr) {
        if (GetWindowThreadProcessId(menu, nullptr) == loopThread && IsWindowVisible(menu)) return true;
      }
      return false;
    });
    return menu;
  }

  HWND window_ = nullptr;
};

TEST_F(TrayShown, IconIsInTheNotificationArea) { EXPECT_TRUE(iconShown(window_)); }

TEST_F(TrayShown, IsAHiddenWindowAndComesBackWhenTheTaskbarIsRecreated) {
  EXPECT_FALSE(IsWindowVisible(window_));
  EXPECT_NE(GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0) << "would show on the taskbar";
  // Explorer restarting loses every icon, then tells every top-level window.
  NOTIFYICONDATAW lost = tray::detail::buildNID(window_, nullptr);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
  ASSERT_FALSE(iconShown(window_));
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 5000,
                      &ignored);
  EXPECT_TRUE(eventually([&] { return iconShown(window_); }));
  click(window_, WM_LBUTTONUP);
  EXPECT_EQ(recorder().await(1), std::vector<int>{tray::kActionOpen});
}

TEST_F(TrayShown, SecondStartSucceedsAndChangesNothing) {
  auto secondCallbackCalls = std::make_shared<std::atomic<int>>(0);
  const std::expected<void, std::string> again =
      tray::Start(utf8(scratchFolder() / L"其他.ico"), [secondCallbackCalls](int) { ++*secondCallbackCalls; });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(trayWindows(), std::vector<HWND>{window_});
  EXPECT_TRUE(iconShown(window_));

  click(window_, WM_LBUTTONUP);
  EXPECT_EQ(recorder().await(1), std::vector<int>{tray::kActionOpen});
  EXPECT_EQ(*secondCallbackCalls, 0) << "the second callback was taken";
}

TEST_F(TrayShown, LeftReleaseOpensAndOtherMouseMessagesDoNothing) {
  click(window_, WM_LBUTTONDOWN);
  click(window_, WM_MOUSEMOVE);
  click(window_, WM_RBUTTONDOWN);
  click(window_, WM_LBUTTONDBLCLK);
  click(window_, WM_LBUTTONUP);
  // Messages are handled in order, so the release comes last.
  EXPECT_EQ(recorder().await(1), std::vector<int>{tray::kActionOpen});
}

TEST_F(TrayShown, MenuHasGreyHeaderSeparatorBoldOpenAndQuit) {
  click(window_, WM_RBUTTONUP);
  const HWND menuWindow = awaitMenu();
  ASSERT_NE(menuWindow, nullptr);
  const HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, kGetMenuHandle, 0, 0));
  struct Item {
    UINT id;
    UINT type;
    UINT state;
    std::wstring text;
  };
  std::vector<Item> items;
  for (int position = 0; position < GetMenuItemCount(menu); ++position) {
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = std::size(text);
    ASSERT_TRUE(GetMenuItemInfoW(menu, position, TRUE, &info));
    items.push_back({info.wID, info.fType, info.fState & ~MFS_HILITE, text});
  }
  PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(menuWindow); }));

  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, 0u);
  EXPECT_EQ(items[0].type, MFT_STRING);
  EXPECT_EQ(items[0].state, MFS_GRAYED | MFS_DISABLED);
  EXPECT_EQ(items[0].text, L"  Marlix");
  EXPECT_EQ(items[1].type, MFT_SEPARATOR);
  EXPECT_EQ(items[2].id, 1u);
  EXPECT_EQ(items[2].state, MFS_DEFAULT);
  EXPECT_EQ(items[2].text, L"  打开主界面");
  EXPECT_EQ(items[3].id, 2u);
  EXPECT_EQ(items[3].state, 0u);
  EXPECT_EQ(items[3].text, L"  关闭工具盒");

  // The escape closed the menu without an action: a left click after it is
  // the only one recorded.
  click(window_, WM_LBUTTONUP);
  EXPECT_EQ(recorder().await(1), std::vector<int>{tray::kActionOpen});
}

TEST_F(TrayShown, MenuChoicesBecomeActions) {
  struct Case {
    const char* name;
    std::vector<WPARAM> keys;  // pressed in the open menu
    std::vector<int> actions;
  };
  // With no item highlighted, the up arrow starts from the last item.
  const Case cases[] = {
      {"quit item", {VK_UP, VK_RETURN}, {tray::kActionQuit}},
      {"open item", {VK_UP, VK_UP, VK_RETURN}, {tray::kActionOpen}},
      {"dismissed", {VK_ESCAPE}, {}},
      {"open item again at once", {VK_UP, VK_UP, VK_RETURN}, {tray::kActionOpen}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder().reset();
    click(window_, WM_RBUTTONUP);
    const HWND menu = awaitMenu();
    ASSERT_NE(menu, nullptr);
    for (WPARAM key : c.keys) PostMessageW(menu, WM_KEYDOWN, key, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(menu); }));
    // The menu's loop dispatches other posted messages while it is open, and
    // a posted Enter takes effect only through the character message it is
    // translated into, queued last; so the marking left click is posted only
    // now. The choice is acted on in the message the menu closed in, before it.
    click(window_, WM_LBUTTONUP);
    std::vector<int> expected = c.actions;
    expected.push_back(tray::kActionOpen);
    EXPECT_EQ(recorder().await(expected.size()), expected);
  }
}

// ---------------------------------------------------------------------------

TEST(TrayStop, FromTheCallbackRemovesTheIconThenTheWindowAndLaterClicksDoNothing) {
  const std::expected<void, std::string>& started = startTray();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::vector<HWND> windows = trayWindows();
  ASSERT_EQ(windows.size(), 1u);
  const HWND window = windows.front();

  // The callback may call Stop; right after it the icon is gone while the
  // window still waits for its close.
  static std::atomic<bool> shownAfterStop = true;
  static std::atomic<bool> windowAfterStop = false;
  recorder().reset([window](int) {
    tray::Stop();
    shownAfterStop = iconShown(window);
    windowAfterStop = IsWindow(window) != FALSE;
  });
  // The second click is queued before the close that Stop posts, so it
  // reaches the window after the callback was cleared.
  click(window, WM_LBUTTONUP);
  click(window, WM_LBUTTONUP);
  ASSERT_TRUE(eventually([&] { return IsWindow(window) == FALSE; })) << "the window was not closed";
  EXPECT_EQ(recorder().now(), std::vector<int>{tray::kActionOpen});
  EXPECT_FALSE(shownAfterStop);
  EXPECT_TRUE(windowAfterStop);
  EXPECT_TRUE(trayWindows().empty());
  EXPECT_FALSE(iconShown(window));
  EXPECT_FALSE(PostMessageW(window, kCallbackMessage, tray::detail::kIconId, WM_LBUTTONUP));

  tray::Stop();  // a second stop finds nothing to do
  EXPECT_EQ(recorder().now(), std::vector<int>{tray::kActionOpen});
}

// Stops the icon from a thread of its own, the way the application does, and
// waits for a bounded time: a Stop blocked on the package's lock then fails
// the test instead of hanging it.
bool stopInTime() {
  struct Done {
    std::mutex lock;  // guards stopped
    std::condition_variable changed;
    bool stopped = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done] {
    tray::Stop();
    std::lock_guard hold(done->lock);
    done->stopped = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock hold(done->lock);
  return done->changed.wait_for(hold, kPatience, [&] { return done->stopped; });
}

TEST(TrayStop, StartAfterStopFailsAtTheStillRegisteredClassAndSaysWhy) {
  ASSERT_TRUE(startTray().has_value()) << startTray().error();
  ASSERT_TRUE(stopInTime()) << "Stop blocked";
  ASSERT_TRUE(eventually([] { return trayWindows().empty(); }));
  // The class stays registered for the process and a start registers it
  // anew, so a second start fails there, with the system's reason.
  const std::expected<void, std::string> again = tray::Start("", [](int) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), tray::detail::errorText("RegisterClassExW", ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_TRUE(trayWindows().empty());
}

}  // namespace
