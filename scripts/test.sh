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

# Only the threaded parts, the link engine and the TCP layer, under
# ThreadSanitizer: its preset builds and runs lan_tests and platform_tests.
echo "== linux-tsan"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cmake --preset linux-tsan "$werror" >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan -j "$jobs"

echo "== fuzz (every reader of outside bytes: seeds replayed, then 10 s each)"
bash scripts/fuzz.sh 10

echo "== windows (tests under Wine)"
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/marlix-wine.XXXXXX)
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
cmake --preset windows "$werror" >/dev/null
cmake --build --preset windows -j "$jobs"
wineboot --init >/dev/null 2>&1 || true
ctest --preset windows

echo "== page (unit tests, build, browser tests)"
bash scripts/test-page.sh
