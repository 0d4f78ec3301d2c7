#include "platform/elevated.hpp"

#include <windows.h>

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
