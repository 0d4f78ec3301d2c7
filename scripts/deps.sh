#!/usr/bin/env bash
# Installs what building and testing Marlix needs on Debian 12, skipping what
# is already there, then checks that every command the build and the tests
# start is on the PATH. Safe to run again.
#   scripts/deps.sh            everything the native build and tests need
#   scripts/deps.sh --page     what the page's tests need
#   scripts/deps.sh --list     the Debian packages it would install, one a line
set -euo pipefail

native_packages=(
  g++ cmake ninja-build pkg-config python3
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libcpp-httplib-dev libsqlite3-dev curl
  googletest libgtest-dev
  g++-mingw-w64-x86-64-posix
  # wine64 alone brings the loader but no "wine" command; "wine" brings the
  # commands (wine, wineboot, wineserver) on the PATH.
  wine wine64
  clang-16 libclang-rt-16-dev
  # The desktop client's window on Linux, and a display for its tests.
  libwebkit2gtk-4.1-dev xvfb xauth imagemagick
  # Its tray icon (StatusNotifierItem), and for the tests a session bus, a
  # window manager that iconifies and moves, and a way to press the mouse.
  libayatana-appindicator3-dev dbus-daemon openbox xdotool wmctrl x11-utils
)
native_commands=(
  g++ cmake ninja pkg-config python3 curl
  x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres
  wine wineboot wineserver
  clang++-16
  xvfb-run Xvfb import dbus-run-session openbox xdotool wmctrl xprop
  # The .NET SDK comes with the machine; it restores the WebView2 SDK.
  dotnet
  node npm npx
)
page_packages=(chromium fonts-noto-cjk)
page_commands=(node npm npx chromium)

case "${1:-}" in
  --page) packages=("${page_packages[@]}"); commands=("${page_commands[@]}") ;;
  --list) printf '%s\n' "${native_packages[@]}" "${page_packages[@]}"; exit 0 ;;
  "") packages=("${native_packages[@]}"); commands=("${native_commands[@]}") ;;
  *) echo "deps: unknown argument $1" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

absent=()
for c in "${commands[@]}"; do
  command -v "$c" >/dev/null 2>&1 || absent+=("$c")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "deps: not on the PATH after installing: ${absent[*]}" >&2
  exit 1
fi
