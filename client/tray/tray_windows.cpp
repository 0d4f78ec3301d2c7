// The tray icon on Windows: a Shell_NotifyIcon icon owned by a hidden
// window, whose messages are handled on a thread of its own.

#include "tray/tray.hpp"
#include "tray/tray_windows_detail.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tray {

namespace detail {

static_assert(sizeof(void*) != 8 || sizeof(NOTIFYICONDATAW) == 976, "the full notification record");
static_assert(sizeof(void*) != 8 || sizeof(WNDCLASSEXW) == 80, "the window class record");

std::optional<std::wstring> toUtf16(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length) {
    return std::nullopt;
  }
  return wide;
}

NOTIFYICONDATAW buildNID(HWND window, HICON icon) noexcept {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(NOTIFYICONDATAW);
  nid.hWnd = window;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kCallbackMessage;
  nid.hIcon = icon;
  std::optional<std::wstring> tip;
  try {
    tip = toUtf16(Title);
  } catch (...) {
    // Without memory for the text the icon goes without a tooltip.
  }
  if (tip) {
    constexpr std::size_t room = std::size(nid.szTip) - 1;
    std::size_t length = std::min(tip->size(), room);
    // A lone high surrogate at the cut would show as a broken character.
    if (length == room && length < tip->size() && IS_HIGH_SURROGATE((*tip)[length - 1])) --length;
    tip->copy(nid.szTip, length);
    nid.szTip[length] = L'\0';
  }
  return nid;
}

IconClick iconClick(LPARAM mouse) noexcept {
  switch (LOWORD(mouse)) {
    case WM_LBUTTONUP: return IconClick::open;
    case WM_RBUTTONUP: return IconClick::menu;
    default: return IconClick::none;
  }
}

std::optional<int> menuAction(UINT_PTR command) noexcept {
  if (command == 0) return std::nullopt;
  return command == kCommandOpen ? kActionOpen : kActionQuit;
}

LoadedIcon loadIcon(std::string_view path) noexcept {
  if (!path.empty() && path.find('\0') == std::string_view::npos) {
    try {
      if (const std::optional<std::wstring> wide = toUtf16(path)) {
        HANDLE image = LoadImageW(nullptr, wide->c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
        if (image != nullptr) return {static_cast<HICON>(image), true};
      }
    } catch (...) {
      // Out of memory for the path: the stock icon below needs none.
    }
  }
  return {LoadIconW(nullptr, MAKEINTRESOURCEW(32512)), false};  // IDI_APPLICATION
}

std::string errorText(std::string_view call, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring message = buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && std::iswspace(message.back())) message.pop_back();
  std::string text;
  if (!message.empty()) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), text.data(), size,
                          nullptr, nullptr);
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return std::string(call) + " 失败: " + text;
}

}  // namespace detail

namespace {

using detail::kCallbackMessage;
using detail::kClassName;

struct State {
  // Guards every member: the loop thread, Start's and Stop's callers and the
  // window procedure all reach them.
  std::mutex lock;
  bool started = false;
  ActionCallback callback;
  HWND window = nullptr;
  HICON icon = nullptr;
  bool iconFromFile = false;
};

// Never destroyed: the loop thread outlives Stop and waits for messages until
// the process ends, so nothing may tear the state down under it at exit.
State& state() {
  static State* const instance = new State();
  return *instance;
}

// Where the loop thread tells Start how the start went; shared, because the
// loop thread may still be leaving it when Start has returned.
struct Report {
  std::mutex lock;  // guards done and result
  std::condition_variable changed;
  bool done = false;
  std::expected<void, std::string> result;

  void put(std::expected<void, std::string> value) {
    std::lock_guard hold(lock);
    result = std::move(value);
    done = true;
    changed.notify_all();
  }
};

ActionCallback currentCallback() {
  std::lock_guard hold(state().lock);
  return state().callback;
}

// Calls the stored callback, if any, after the lock has been released so
// that the callback may call Stop.
void act(int action) noexcept {
  try {
    if (ActionCallback callback = currentCallback()) callback(action);
  } catch (...) {
    // An exception must not cross the window procedure; the click is lost.
  }
}

std::wstring spaced(const std::string& label) {
  return L"  " + detail::toUtf16(label).value_or(std::wstring());
}

UINT_PTR showMenu(HWND window) noexcept {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return 0;
  UINT_PTR chosen = 0;
  try {
    AppendMenuW(menu, MF_GRAYED | MF_DISABLED, 0, spaced(Title).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, detail::kCommandOpen, spaced(OpenLabel).c_str());
    AppendMenuW(menu, MF_STRING, detail::kCommandQuit, spaced(QuitLabel).c_str());
    SetMenuDefaultItem(menu, detail::kCommandOpen, FALSE);
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without the foreground the menu would stay open when the user clicks
    // elsewhere.
    SetForegroundWindow(window);
    const BOOL command = TrackPopupMenu(menu, detail::kTrackFlags, cursor.x, cursor.y, 0, window, nullptr);
    chosen = command > 0 ? static_cast<UINT_PTR>(command) : 0;
    // Lets a later click on the icon open the menu again at once.
    PostMessageW(window, WM_NULL, 0, 0);
  } catch (...) {
    chosen = 0;
  }
  DestroyMenu(menu);
  return chosen;
}

/// The message Explorer broadcasts to top-level windows when it (re)creates
/// the taskbar, after which every notification icon must be added again.
UINT taskbarCreatedMessage() noexcept {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

/// Adds the icon again from the stored handles, after Explorer restarted and
/// lost it; nothing once Stop has taken them.
void addAgain() noexcept {
  HWND window = nullptr;
  HICON icon = nullptr;
  {
    std::lock_guard hold(state().lock);
    window = state().window;
    icon = state().icon;
  }
  if (window == nullptr) return;
  NOTIFYICONDATAW notifyIconData = detail::buildNID(window, icon);
  Shell_NotifyIconW(NIM_ADD, &notifyIconData);
}

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM first, LPARAM second) noexcept {
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  if (message != 0 && message == taskbarCreatedMessage()) {
    addAgain();
    return 0;
  }
  if (message == kCallbackMessage) {
    switch (detail::iconClick(second)) {
      case detail::IconClick::open:
        act(kActionOpen);
        return 0;
      case detail::IconClick::menu:
        if (const std::optional<int> action = detail::menuAction(showMenu(window))) act(*action);
        return 0;
      case detail::IconClick::none:
        break;
    }
  }
  return DefWindowProcW(window, message, first, second);
}

void runLoop(const std::string& iconPath, Report& report) noexcept {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wndClassEx{};
  wndClassEx.cbSize = sizeof(WNDCLASSEXW);
  wndClassEx.lpfnWndProc = wndProc;
  wndClassEx.hInstance = module;
  wndClassEx.lpszClassName = kClassName;
  if (RegisterClassExW(&wndClassEx) == 0) {
    const DWORD error = GetLastError();
    report.put(std::unexpected(detail::errorText("RegisterClassExW", error)));
    return;
  }
  // A top-level window that is never shown, not a message-only one: only
  // top-level windows hear Explorer's "TaskbarCreated" broadcast, without
  // which an Explorer restart would take the icon away for good (and with it
  // the only way back to a hidden client window).
  (void)taskbarCreatedMessage();
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                module, nullptr);
  if (window == nullptr) {
    const DWORD error = GetLastError();
    report.put(std::unexpected(detail::errorText("CreateWindowExW", error)));
    return;
  }
  const detail::LoadedIcon icon = detail::loadIcon(iconPath);
  NOTIFYICONDATAW notifyIconData = detail::buildNID(window, icon.handle);
  if (!Shell_NotifyIconW(NIM_ADD, &notifyIconData)) {
    const DWORD error = GetLastError();
    report.put(std::unexpected(detail::errorText("Shell_NotifyIcon", error)));
    return;
  }
  {
    std::lock_guard hold(state().lock);
    state().window = window;
    state().icon = icon.handle;
    state().iconFromFile = icon.fromFile;
  }
  report.put({});

  MSG msgStruct;
  while (GetMessageW(&msgStruct, nullptr, 0, 0) > 0) {
    TranslateMessage(&msgStruct);
    DispatchMessageW(&msgStruct);
  }
}

}  // namespace

std::string_view iconFileName() { return "icon.ico"; }

std::expected<void, std::string> Start(const std::string& iconPath, ActionCallback onAction) {
  {
    std::lock_guard hold(state().lock);
    if (state().started) return {};
    state().started = true;
    state().callback = std::move(onAction);
  }
  std::shared_ptr<Report> report;
  try {
    report = std::make_shared<Report>();
    // The thread lives until the process ends: after Stop it waits for
    // messages with no window left.
    std::thread([iconPath, report] { runLoop(iconPath, *report); }).detach();
  } catch (const std::exception& error) {
    // Nothing was created, so a later call may try again.
    ActionCallback dropped;
    {
      std::lock_guard hold(state().lock);
      state().started = false;
      dropped = std::move(state().callback);
      state().callback = nullptr;
    }
    return std::unexpected(std::string("托盘线程启动失败: ") + error.what());
  }
  std::unique_lock hold(report->lock);
  report->changed.wait(hold, [&] { return report->done; });
  return std::move(report->result);
}

void Stop() {
  HWND window = nullptr;
  HICON icon = nullptr;
  bool iconFromFile = false;
  ActionCallback dropped;  // released after the lock
  {
    std::lock_guard hold(state().lock);
    window = std::exchange(state().window, nullptr);
    icon = std::exchange(state().icon, nullptr);
    iconFromFile = std::exchange(state().iconFromFile, false);
    state().started = false;
    dropped = std::move(state().callback);
    state().callback = nullptr;
  }
  if (window == nullptr) return;
  NOTIFYICONDATAW notifyIconData = detail::buildNID(window, icon);
  Shell_NotifyIconW(NIM_DELETE, &notifyIconData);
  PostMessageW(window, WM_CLOSE, 0, 0);
  if (iconFromFile) DestroyIcon(icon);
}

}  // namespace tray
