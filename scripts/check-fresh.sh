#!/usr/bin/env bash
# Proves that the README's two commands work on a machine that has only the
# base image: purges every Debian package that scripts/deps.sh installs (and
# what they pulled in), clones the repository's committed state into a
# temporary folder and runs both commands there. Run it after any change of
# set-up or dependencies. It changes this machine: what it purges is
# installed again by the commands it runs.
#
# A package that the base image itself needs (removing it would take other
# packages outside the list with it, g++ or python3 for example) is left in
# place, as a new machine has it too.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "check-fresh: run as root (it purges packages)" >&2; exit 1; }

mapfile -t listed < <(bash scripts/deps.sh --list)
installed=()
for p in "${listed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && installed+=("$p")
done

# Packages installed only as dependencies go with autoremove, so needing one
# of the listed packages does not make it part of the base image.
mapfile -t automatic < <(apt-mark showauto)
purge=()
for p in "${installed[@]}"; do
  # What purging this one package alone would remove besides itself.
  others=$(apt-get -s purge "$p" 2>/dev/null | awk '/^Purg /{print $2}' | grep -vx "$p" || true)
  outside=""
  for o in $others; do
    o=${o%%:*}
    printf '%s\n' "${listed[@]}" "${automatic[@]}" | grep -qx "$o" || outside+=" $o"
  done
  if [ -z "$outside" ]; then purge+=("$p"); else echo "check-fresh: keeping $p (needed by:$outside)"; fi
done

if [ ${#purge[@]} -gt 0 ]; then
  echo "check-fresh: purging ${purge[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${purge[@]}" >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -qq >/dev/null
fi
rm -rf /root/.wine

work=$(mktemp -d /tmp/marlix-fresh.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/marlix"
cd "$work/marlix"
echo "== check-fresh: bash scripts/run.sh"
# The window has no display here: a probe in the page asks the application
# for its start-up state, prints it and quits, as a user closing it would.
probe=$work/probe.js
cat >"$probe" <<'JS'
window.marlix.App.Bootstrap().then((boot) => {
  window.webkit.messageHandlers.marlixTest.postMessage(JSON.stringify(boot));
  return window.marlix.App.QuitApp();
});
JS
MARLIX_SHELL_TEST_SCRIPT=$probe timeout 300 bash scripts/run.sh | tee "$work/run.out"
grep -q '"version":"4.6.4"' "$work/run.out" || { echo "check-fresh: the window did not answer" >&2; exit 1; }
echo "== check-fresh: bash scripts/test.sh"
bash scripts/test.sh
echo "check-fresh: both README commands passed on a fresh set-up"
