#!/usr/bin/env bash
# Builds the client, the console client and the relay, makes sure a
# marlix-relay runs on loopback (its SQLite file in build/relay-data), and
# opens the client's window against it (under Xvfb when there is no display).
#   scripts/run.sh                 the window
#   scripts/run.sh relay [FLAG…]   only the relay, in the foreground
#   scripts/run.sh call|host|list …  marlix-cli with those arguments
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target Marlix marlix-cli marlix-relay >/dev/null
data=build/relay-data
mkdir -p "$data"
relay_bin=$PWD/build/linux/relay/marlix-relay
if [ "${1:-}" = relay ]; then
  shift
  cd "$data" && exec "$relay_bin" "$@"
fi
export DOVREL_RELAY=${DOVREL_RELAY:-http://127.0.0.1:9100}
if ! curl -fsS "$DOVREL_RELAY/v1/ping" >/dev/null 2>&1; then
  (cd "$data" && exec "$relay_bin") >"$data/relay.out" 2>"$data/relay.log" &
  relay=$!
  trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q '^marlix-relay listening' "$data/relay.out" 2>/dev/null && break
    kill -0 "$relay" 2>/dev/null || { cat "$data/relay.log" >&2; exit 1; }
    sleep 0.1
  done
fi
if [ $# -gt 0 ]; then
  build/linux/client/marlix-cli "$@"
  exit
fi
export DOVREL_NO_ELEVATE=${DOVREL_NO_ELEVATE:-1}
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here; the window runs on a virtual one (xvfb-run) until it is closed or this is stopped"
  xvfb-run -a -s "-screen 0 1280x800x24" build/linux/client/Marlix
else
  build/linux/client/Marlix
fi
