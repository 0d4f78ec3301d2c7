#!/usr/bin/env bash
# Builds the client and runs it. Until the window and the development relay
# land, the client is the console program: any arguments go to marlix-cli
# (default: the start-up state, as the window would ask for it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target marlix-cli >/dev/null
if [ $# -eq 0 ]; then set -- call Bootstrap; fi
exec build/linux/client/marlix-cli "$@"
