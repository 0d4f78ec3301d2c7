#include "platform/elevated.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/system.hpp"
#include "platform/utf16_windows.hpp"

namespace lan {
namespace {

using IsUserAnAdminFn = BOOL(WINAPI*)();

IsUserAnAdminFn lookUpIsUserAnAdmin() {
  // The module reference taken here is never released, so the pointer stays
  // valid for the life of the process.
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(shell32, "IsUserAnAdmin");
  // Through void(*)() because GCC warns about casts between function types.
  return reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

bool Elevated() {
  static const IsUserAnAdminFn isUserAnAdmin = lookUpIsUserAnAdmin();
  return isUserAnAdmin != nullptr && isUserAnAdmin() != FALSE;
}

}  // namespace lan

namespace platform {

bool relaunchElevated(const std::optional<std::string>& parameters) noexcept {
  try {
    const std::string exe = executablePath();
    if (exe.empty()) return false;
    const std::wstring file = widen(exe);
    if (file.empty()) return false;
    std::wstring params;
    if (parameters) params = widen(*parameters);
    const HINSTANCE started = ShellExecuteW(nullptr, L"runas", file.c_str(),
                                            parameters ? params.c_str() : nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW's result is only a status: above 32 means the start was
    // accepted, anything else is an error code.
    return reinterpret_cast<INT_PTR>(started) > 32;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> processArguments() noexcept {
  try {
    return commandLineArgs(0, nullptr);
  } catch (...) {
    return {};
  }
}

}  // namespace platform
