#!/usr/bin/env bash
# Installs what building and testing Marlix needs on Debian 12, skipping what
# is already there. Safe to run again. With arguments, installs just those
# Debian packages the same way.
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  g++ cmake ninja-build pkg-config python3
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libcpp-httplib-dev libsqlite3-dev curl
  googletest libgtest-dev
  g++-mingw-w64-x86-64-posix wine64
  clang-16 libclang-rt-16-dev
)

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
