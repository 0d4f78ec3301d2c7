#!/usr/bin/env bash
# Builds the relay and the console client, makes sure a marlix-relay runs on
# loopback (its SQLite file in build/relay-data), and runs marlix-cli against
# it. "scripts/run.sh relay" runs only the relay, in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target marlix-cli marlix-relay >/dev/null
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
if [ $# -eq 0 ]; then set -- call Bootstrap; fi
build/linux/client/marlix-cli "$@"
