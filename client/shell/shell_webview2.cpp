// The window shell on Windows: a frameless Win32 window hosting a WebView2
// controller. The page is answered from memory for requests to a virtual
// origin; calls come in as web messages and go back through executed
// scripts. Everything that can be decided without the web view lives in
// bridge.cpp and webview_support.cpp; this file only moves bytes.

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include "WebView2Uuids.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "platform/system.hpp"
#include "platform/utf16_windows.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell.hpp"
#include "shell/webview_support.hpp"

using Microsoft::WRL::ComPtr;
using platform::narrow;
using platform::widen;

namespace shell {
namespace {

// The class is registered once per process; finding it already registered is accepted.
constexpr wchar_t kWindowClass[] = L"MarlixWindow";
// A private message that tells the UI thread to drain the task queue that post fills.
constexpr UINT kRunTasks = WM_APP + 1;
// DWMWA_USE_IMMERSIVE_DARK_MODE; MinGW's dwmapi.h does not name it yet.
constexpr DWORD kDarkModeAttribute = 20;
// The page offered when no usable WebView2 runtime is found.
constexpr wchar_t kRuntimeDownloadURL[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using RuntimeVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

/// A COM callback object around a function; WebView2 holds a reference to it
/// for as long as it may call it.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  // The callback is stored and called unchanged for every Invoke.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Deletes itself when the last reference goes.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Answers only for IUnknown and its one interface, adding a reference for the caller as COM
  // requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  // Starts at 1: the creator's reference, which handler() adopts without an extra AddRef.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

/// Makes a handler and hands over its first reference.
template <class Interface, class... Args, class Fn>
ComPtr<Interface> handler(Fn fn) {
  ComPtr<Interface> made;
  // Attach rather than assignment keeps the count at 1; once the returned ComPtr goes out of scope
  // after its .Get() has been passed on, only the references the callee took remain.
  made.Attach(new Handler<Interface, Args...>(std::move(fn)));
  return made;
}

// Eight hex digits, so E_FAIL reads 0x80004005.
std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

/// The loader DLL shipped beside the executable, and its two entries. It is
/// loaded by full path: a copy elsewhere on the search path is never used.
struct Loader {
  CreateEnvironmentFn createEnvironment = nullptr;
  RuntimeVersionFn runtimeVersion = nullptr;
};

std::expected<Loader, std::string> loadLoader() {
  // The DLL is looked for only in the executable's own folder.
  const std::filesystem::path exe = widen(platform::executablePath());
  const std::wstring path = (exe.parent_path() / L"WebView2Loader.dll").wstring();
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own dependencies resolve from its folder as
  // well. The module is never freed, so both function pointers stay valid for the whole run.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return std::unexpected("cannot load " + narrow(path) + " (error " + std::to_string(GetLastError()) + ")");
  }
  Loader loader;
  // Through void(*)() because GCC warns about casts between function types.
  loader.createEnvironment = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.runtimeVersion = reinterpret_cast<RuntimeVersionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  // Both entries are required; a DLL with only one is refused.
  if (loader.createEnvironment == nullptr || loader.runtimeVersion == nullptr) {
    return std::unexpected(narrow(path) + " lacks the WebView2 entry points");
  }
  return loader;
}

/// The installed runtime's version, or nullopt when there is none.
std::optional<std::string> runtimeVersion(const Loader& loader) {
  LPWSTR version = nullptr;
  // A null browser folder asks about the installed runtime rather than a fixed one.
  const HRESULT hr = loader.runtimeVersion(nullptr, &version);
  // A failed query or an empty answer both count as no runtime installed.
  if (FAILED(hr) || version == nullptr) return std::nullopt;
  std::string text = narrow(version);
  // The string belongs to the caller and is released with the COM allocator once converted.
  CoTaskMemFree(version);
  return text;
}

/// Asks whether to open the runtime's download page. The tests of the real
/// executable answer through MARLIX_SHELL_TEST_PROMPT ("yes" or "no"): the
/// question and what would be opened then go to standard output instead.
void offerRuntimeDownload(const std::optional<std::string>& installed) {
  // One of two messages, chosen by whether a version was found; the found version is quoted in the
  // first.
  std::string text;
  if (installed) {
    text = "系统中的 Microsoft Edge WebView2 运行时版本过旧（" + *installed +
           "），Marlix 的界面无法显示。\n\n是否打开官方下载页面安装新版本？安装后请重新启动 Marlix。";
  } else {
    text = "没有找到 Microsoft Edge WebView2 运行时，Marlix 的界面需要它才能显示。\n\n"
           "是否打开官方下载页面进行安装？安装后请重新启动 Marlix。";
  }
  const char* scripted = std::getenv("MARLIX_SHELL_TEST_PROMPT");
  // In the scripted mode no dialog is shown and nothing is opened; only "yes" makes it print the
  // open line.
  if (scripted != nullptr && *scripted != '\0') {
    platform::writeStdout("prompt: " + text + "\n");
    if (std::string(scripted) == "yes") platform::writeStdout("open: " + narrow(kRuntimeDownloadURL) + "\n");
    return;
  }
  // No owner window: this runs before any window exists.
  const int answer = MessageBoxW(nullptr, widen(text).c_str(), L"Marlix", MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
  if (answer == IDYES) ShellExecuteW(nullptr, L"open", kRuntimeDownloadURL, nullptr, nullptr, SW_SHOWNORMAL);
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

/// The window's DPI; GetDpiForWindow exists from Windows 10 1607 on.
UINT windowDpi(HWND window) {
  // Looked up once, at run time, so the executable still starts where the function is missing.
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  // A null window, as before creation, also falls back to the screen's DPI.
  if (getDpi != nullptr && window != nullptr) return getDpi(window);
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // 96 when the screen DPI cannot be read or is not positive.
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Owns the Win32 window, the WebView2 objects and the bridge. Setup is asynchronous: create makes
// the window and bridge and starts the environment; onEnvironment then asks for a controller, and
// onController configures the view and navigates. Work posted from other threads waits in tasks_
// until a kRunTasks message runs it on the UI thread.
class WebViewWindow final : public Window {
 public:
  explicit WebViewWindow(const WindowOptions& options) : options_(options) {}

  // Window: post may come from any thread; the rest run on the UI thread.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(tasksMu_);
      // After finish, posts are refused and fn is destroyed here without running.
      if (closed_) return;
      tasks_.push_back(std::move(fn));
    }
    // Null before the window exists or after WM_DESTROY; a task queued then stays queued until
    // finish drops it. Several posts may send several messages: the first drains everything, and
    // later ones find an empty queue.
    if (HWND target = postTarget_.load(); target != nullptr) PostMessageW(target, kRunTasks, 0, 0);
  }
  void evaluate(const std::string& script) override {
    // Scripts before the controller has arrived, or after finish, are dropped; no completion
    // handler is asked for.
    if (view_) view_->ExecuteScript(widen(script).c_str(), nullptr);
  }
  void minimize() override {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_MINIMIZE);
  }
  void show() override {
    if (hwnd_ == nullptr) return;
    // A minimised window is restored, not just shown.
    ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(hwnd_);
  }
  void hide() override {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
  }
  void setKeepAbove(bool above) override {
    if (hwnd_ == nullptr) return;
    SetWindowPos(hwnd_, above ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  void startDrag() override {
    // The page's request can arrive after the button is already up; a move begun then would follow
    // the pointer with no release to end it. The high bit means the button is down now.
    if (hwnd_ == nullptr || (GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) return;
    // The system's own move loop, as if the press had been on a title bar.
    POINT at{};
    GetCursorPos(&at);
    // Releasing capture and posting a caption press at the cursor starts the system move loop.
    ReleaseCapture();
    PostMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
  }
  void close() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }

  std::expected<void, std::string> create(marlix::App& app, const Loader& loader) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebViewWindow::windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    // options_.background is 0xRRGGBB, while RGB takes its three channels separately.
    const COLORREF colour =
        RGB((options_.background >> 16) & 0xff, (options_.background >> 8) & 0xff, options_.background & 0xff);
    // Paints the client area until the page draws; finish deletes it.
    background_ = CreateSolidBrush(colour);
    wc.hbrBackground = background_;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected("cannot register the window class (error " + std::to_string(GetLastError()) + ")");
    }

    // Sized and centred on the primary monitor's work area in its own pixels.
    const UINT dpi = windowDpi(nullptr);
    const int width = scaleForDpi(options_.width, dpi);
    const int height = scaleForDpi(options_.height, dpi);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    // Centred in the work area: a work area from 0 to 1920 and a scaled width of 1250 give x =
    // (1920 - 1250) / 2 = 335.
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;

    // this rides along as the creation parameter, so windowProc can bind it at WM_NCCREATE.
    hwnd_ = CreateWindowExW(0, kWindowClass, widen(options_.title).c_str(), WS_OVERLAPPEDWINDOW, x, y, width,
                            height, nullptr, nullptr, wc.hInstance, this);
    if (hwnd_ == nullptr) {
      return std::unexpected("cannot create the window (error " + std::to_string(GetLastError()) + ")");
    }
    // Only now can post from other threads wake the UI thread.
    postTarget_ = hwnd_;
    const BOOL dark = TRUE;
    // The result is not checked; a system without the attribute keeps its normal frame colour.
    DwmSetWindowAttribute(hwnd_, kDarkModeAttribute, &dark, sizeof dark);
    // Let the frame be recomputed now that WM_NCCALCSIZE drops the caption.
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);

    // Made before the web view exists, so it is ready before the page can send anything and before
    // the startup thread starts. app is held by reference and must outlive the window.
    bridge_ = std::make_unique<Bridge>(*this, [&app](std::string_view name, const marlix::Json& args) {
      return marlix::Bindings::instance().call(app, name, args);
    });

    const std::wstring dataFolder = widen(options_.dataFolder);
    // Returns at once; the handler runs later from the message loop. An empty data folder leaves
    // the location to WebView2.
    const HRESULT hr = loader.createEnvironment(
        nullptr, dataFolder.empty() ? nullptr : dataFolder.c_str(), nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            [this](HRESULT result, ICoreWebView2Environment* environment) { return onEnvironment(result, environment); })
            .Get());
    // Only a failure of the call itself ends here; failures the handler reports go through fail
    // and failure_.
    if (FAILED(hr)) return std::unexpected("cannot start the web view: " + hresultText(hr));
    return {};
  }

  Bridge* bridge() { return bridge_.get(); }
  /// Why the web view could not be set up, once the loop has ended.
  const std::string& failure() const { return failure_; }

  /// After the loop: no more tasks are taken, and those still queued are
  /// dropped with the bridge detached first.
  void finish() {
    // Detaching first turns any later request into a no-op. Setting closed_ stops new posts, and
    // the tasks already queued are destroyed with dropped, never run.
    if (bridge_) bridge_->detach();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(tasksMu_);
      closed_ = true;
      dropped.swap(tasks_);
    }
    // The controller is closed before the references to it and its view are released.
    if (controller_) controller_->Close();
    view_.Reset();
    controller_.Reset();
    environment_.Reset();
    if (background_ != nullptr) DeleteObject(background_);
  }

 private:
  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* environment) {
    // Any failure in the setup chain closes the window, and run then returns the text that fail
    // recorded.
    if (FAILED(result) || environment == nullptr) return fail("cannot create the web view environment", result);
    environment_ = environment;
    return environment_->CreateCoreWebView2Controller(
        hwnd_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                   [this](HRESULT created, ICoreWebView2Controller* controller) {
                     return onController(created, controller);
                   })
                   .Get());
  }

  HRESULT onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) return fail("cannot create the web view", result);
    // The window was destroyed while the controller was being made: nothing is attached to it.
    if (hwnd_ == nullptr) return S_OK;  // the window closed meanwhile
    controller_ = controller;
    controller_->get_CoreWebView2(&view_);
    if (!view_) return fail("the web view has no core", E_FAIL);

    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller_.As(&controller2))) {
      // Opaque; the fields run alpha, red, green, blue.
      COREWEBVIEW2_COLOR colour{255, static_cast<BYTE>((options_.background >> 16) & 0xff),
                                static_cast<BYTE>((options_.background >> 8) & 0xff),
                                static_cast<BYTE>(options_.background & 0xff)};
      controller2->put_DefaultBackgroundColor(colour);
    }
    ComPtr<ICoreWebView2Settings> settings;
    view_->get_Settings(&settings);
    // Each newer settings interface is used only when the installed runtime offers it.
    if (settings) {
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      ComPtr<ICoreWebView2Settings3> settings3;
      if (SUCCEEDED(settings.As(&settings3))) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      ComPtr<ICoreWebView2Settings5> settings5;
      if (SUCCEEDED(settings.As(&settings5))) settings5->put_IsPinchZoomEnabled(TRUE);
    }

    std::vector<std::string> names;
    for (const auto& op : marlix::Bindings::instance().operations()) names.push_back(op.name);
    const std::string bootstrap =
        bootstrapScript("(text) => window.chrome.webview.postMessage(text)", names);
    // Runs at every document creation, before the page's scripts; the script's own guard keeps it
    // from defining window.marlix twice.
    view_->AddScriptToExecuteOnDocumentCreated(widen(bootstrap).c_str(), nullptr);

    EventRegistrationToken token{};
    view_->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return onMessage(args); })
            .Get(),
        &token);
    // Every request under the virtual origin comes to onRequest, in any resource context.
    const std::wstring filter = widen(std::string(kVirtualOrigin) + "/*");
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return onRequest(args); })
            .Get(),
        &token);
    // The window only ever shows our page.
    view_->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              LPWSTR uri = nullptr;
              if (SUCCEEDED(args->get_Uri(&uri)) && uri != nullptr) {
                // A navigation is cancelled when pagePathForURL finds no page path in its URL; a
                // URL that cannot be read is let through.
                if (!pagePathForURL(narrow(uri))) args->put_Cancel(TRUE);
                CoTaskMemFree(uri);
              }
              return S_OK;
            })
            .Get(),
        &token);

    // Sized to the client area before it becomes visible, then sent to the origin's root, which
    // findPageAsset answers with index.html.
    resizeView();
    controller_->put_IsVisible(TRUE);
    view_->Navigate(widen(std::string(kVirtualOrigin) + "/").c_str());
    return S_OK;
  }

  HRESULT onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // Only our own page may call the application.
    LPWSTR source = nullptr;
    // A message whose source URL cannot be read, or does not belong to the page, is ignored.
    if (FAILED(args->get_Source(&source)) || source == nullptr) return S_OK;
    const bool ours = pagePathForURL(narrow(source)).has_value();
    CoTaskMemFree(source);
    if (!ours) return S_OK;
    LPWSTR text = nullptr;
    // Fails for messages that are not strings; the page's post function always sends one.
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return S_OK;
    const std::string message = narrow(text);
    CoTaskMemFree(text);
    if (bridge_) bridge_->receive(message);
    return S_OK;
  }

  HRESULT onRequest(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request))) return S_OK;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri)) || uri == nullptr) return S_OK;
    const std::string url = narrow(uri);
    CoTaskMemFree(uri);
    // A URL outside the origin and a path with no asset both get a 404 with no headers.
    const auto path = pagePathForURL(url);
    const PageAsset* asset = path ? findPageAsset(*path) : nullptr;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (asset == nullptr) {
      environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
    } else {
      // The stream holds its own copy of the bytes.
      ComPtr<IStream> stream;
      // SHCreateMemStream copies the bytes, and the response owns the stream.
      stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                      static_cast<UINT>(asset->bytes.size())));
      environment_->CreateWebResourceResponse(stream.Get(), 200, L"OK", widen(pageHeaders(asset->mime)).c_str(),
                                              &response);
    }
    if (response) args->put_Response(response.Get());
    return S_OK;
  }

  // Returns S_OK so WebView2 sees the handler succeed; closing destroys the window, which ends
  // run's loop.
  HRESULT fail(const std::string& what, HRESULT hr) {
    failure_ = what + ": " + hresultText(hr);
    close();
    return S_OK;
  }

  void resizeView() {
    // Nothing to size before the controller arrives or after the window is gone.
    if (!controller_ || hwnd_ == nullptr) return;
    RECT bounds{};
    GetClientRect(hwnd_, &bounds);
    controller_->put_Bounds(bounds);
  }

  void runTasks() {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(tasksMu_);
      // Swapped out under the lock and run outside it, so a task may post more without deadlock;
      // those wait for the next kRunTasks message.
      ready.swap(tasks_);
    }
    for (auto& task : ready) task();
  }

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kRunTasks:
        runTasks();
        return 0;
      case WM_NCCALCSIZE:
        // Only the form with a rectangle to adjust is changed; the other goes to the default
        // handling.
        if (wParam == TRUE) return frameWithoutCaption(*reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam));
        break;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        const UINT dpi = windowDpi(hwnd_);
        // Minimum sizes are given in logical pixels and scaled to the window's current DPI.
        info->ptMinTrackSize.x = scaleForDpi(options_.minWidth, dpi);
        info->ptMinTrackSize.y = scaleForDpi(options_.minHeight, dpi);
        return 0;
      }
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        // Applying the suggested rectangle keeps the window the same logical size on a monitor of
        // another DPI.
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        resizeView();
        return 0;
      case WM_MOVE:
        // The web view needs the window's new position to place its popups.
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd_);
        return 0;
      // Detach, then stop waking this window, then clear hwnd_ so every Window method is a no-op;
      // the quit message ends run's loop.
      case WM_DESTROY:
        // Anything that comes after finds no window.
        if (bridge_) bridge_->detach();
        postTarget_ = nullptr;
        hwnd_ = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd_, message, wParam, lParam);
  }

  /// The client area takes the caption's place: the side and bottom frames
  /// stay (they are the resize borders), and a maximised window keeps within
  /// the work area.
  LRESULT frameWithoutCaption(NCCALCSIZE_PARAMS& params) {
    const RECT before = params.rgrc[0];
    // The default processing shrinks the rectangle by the frame on every side and by the caption
    // at the top. Putting the top back removes the caption and the top frame, while the side and
    // bottom frames remain.
    const LRESULT result = DefWindowProcW(hwnd_, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
    if (IsZoomed(hwnd_)) {
      // A maximised window overhangs the monitor by its frame, so the top takes the same inset as
      // the left: before.left -8 and a new left of 0 put the top 8 pixels below before.top.
      params.rgrc[0].top = before.top + (params.rgrc[0].left - before.left);
    } else {
      params.rgrc[0].top = before.top;
    }
    return result;
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE carries the object's pointer; from then on it is read back from GWLP_USERDATA.
    if (message == WM_NCCREATE) {
      auto* self = static_cast<WebViewWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      self->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages before WM_NCCREATE, and any after WM_DESTROY has cleared hwnd_, get the default
    // handling.
    if (self == nullptr || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
  }

  // A reference: the options passed to run must outlive the window, which run guarantees.
  const WindowOptions& options_;
  HWND hwnd_ = nullptr;  // UI thread only
  // Set once the window exists and cleared at WM_DESTROY; post reads it from any thread.
  std::atomic<HWND> postTarget_{nullptr};  // the same window, for other threads
  HBRUSH background_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::unique_ptr<Bridge> bridge_;
  std::string failure_;
  // closed_ is set only by finish; after it, post queues nothing.
  std::mutex tasksMu_;  // guards tasks_ and closed_
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

/// CoInitializeEx for the UI thread, undone on the way out.
class ComApartment {
 public:
  // WebView2 needs a single-threaded apartment on the UI thread. Any success, including S_FALSE
  // for an apartment already set up, is balanced by one CoUninitialize.
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

std::expected<void, std::string> run(const WindowOptions& options, marlix::App& app) {
  // Nothing is created before the runtime is known to be there: without it
  // the user would see a window that never shows a page.
  auto loader = loadLoader();
  if (!loader) return std::unexpected(loader.error());
  const auto version = runtimeVersion(*loader);
  // A runtime that is missing or not usable ends the run here, after the offer to download one.
  if (!version || !runtimeUsable(*version)) {
    offerRuntimeDownload(version);
    return std::unexpected(version ? "the WebView2 runtime " + *version + " is too old (needs " +
                                         std::string(kMinimumRuntime) + " or newer)"
                                   : std::string("the WebView2 runtime is not installed"));
  }

  ComApartment apartment;
  WebViewWindow window(options);
  // On failure the window made so far is destroyed and its resources released; the quit message
  // this posts is never read, since no loop runs.
  if (auto created = window.create(app, *loader); !created) {
    window.close();
    window.finish();
    return created;
  }

  std::thread startup;
  // The startup thread gets the bridge, which lives until run returns.
  if (options.startup) startup = std::thread([&options, &window] { options.startup(window.bridge()); });
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // Finished before the join, so requests the startup thread still makes find the bridge detached
  // and do nothing.
  window.finish();
  if (startup.joinable()) startup.join();
  if (options.shutdown) options.shutdown(window.bridge());
  // A failure recorded during setup turns an ordinary close into an error for the caller.
  if (!window.failure().empty()) return std::unexpected(window.failure());
  return {};
}

}  // namespace shell
