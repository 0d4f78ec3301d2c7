#!/usr/bin/env bash
# Builds the page and runs its unit tests (Vitest) and its browser tests
# (Debian's Chromium driven by playwright-core against the built page on
# loopback). Installs what is missing: Chromium and a CJK font from Debian,
# the node packages from the lock file. Screenshots land in
# build/page-screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh --page

command -v node >/dev/null || { echo "test-page: Node.js 20.19 or later is needed" >&2; exit 1; }
npm_major=$(npm --version | cut -d. -f1)
if [ "$npm_major" -lt 11 ]; then
  echo "test-page: npm $(npm --version) cannot install the locked toolchain; npm 11 is needed" >&2
  exit 1
fi

cd client/frontend
echo "== page: npm ci"
npm ci --no-audit --no-fund --loglevel=error
echo "== page: unit tests"
npx vitest run
echo "== page: build"
npx vite build --logLevel warn
echo "== page: browser tests"
PAGE_SCREENSHOTS="$root/build/page-screenshots" node --test --test-concurrency=1 e2e/page.test.js
