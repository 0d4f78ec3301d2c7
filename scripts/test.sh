#!/usr/bin/env bash
# Builds and tests everything: Linux (plain and with sanitizers) and the
# Windows cross build, whose tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

werror=-DMARLIX_WERROR=ON
jobs=$(nproc)

for preset in linux linux-asan; do
  echo "== $preset"
  cmake --preset "$preset" "$werror" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== windows (tests under Wine)"
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/marlix-wine.XXXXXX)
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
cmake --preset windows "$werror" >/dev/null
cmake --build --preset windows -j "$jobs"
wineboot --init >/dev/null 2>&1 || true
ctest --preset windows
