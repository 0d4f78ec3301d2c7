#pragma once
// The parts of the Windows tray icon that decide rather than act: the
// notification record, what a mouse message or a menu choice means, which
// icon to show and how a failure reads. The tests include this header.

#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>

namespace tray::detail {

inline constexpr wchar_t kClassName[] = L"MarlixTrayWnd";
/// The message the shell sends to the tray window for the icon's mouse events.
inline constexpr UINT kCallbackMessage = WM_APP + 1;
inline constexpr UINT kIconId = 1;
/// Menu command identifiers; the header line has 0 and cannot be chosen.
inline constexpr UINT kCommandOpen = 1;
inline constexpr UINT kCommandQuit = 2;
/// TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RETURNCMD.
inline constexpr UINT kTrackFlags = 0x122;

/// UTF-16 of UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::wstring> toUtf16(std::string_view text);

/// The notification record for the tray window and icon, with Title as the
/// tooltip: cut to 127 UTF-16 units (never between the halves of a
/// surrogate pair) and a terminating zero. Every other field is zero.
NOTIFYICONDATAW buildNID(HWND window, HICON icon) noexcept;

/// What a mouse message from the icon (the callback's second parameter) asks for.
enum class IconClick { none, open, menu };
IconClick iconClick(LPARAM mouse) noexcept;

/// The action code for the command the menu returned; none when it was dismissed.
std::optional<int> menuAction(UINT_PTR command) noexcept;

struct LoadedIcon {
  HICON handle = nullptr;
  /// True when the icon came from the file and so must be destroyed; the
  /// stock application icon is shared.
  bool fromFile = false;
};

/// The icon in the file at the UTF-8 path, or the stock application icon
/// when the path is empty, not valid UTF-8, or names no loadable icon.
LoadedIcon loadIcon(std::string_view path) noexcept;

/// "<call> 失败: <the system's message for code>".
std::string errorText(std::string_view call, DWORD code);

}  // namespace tray::detail
