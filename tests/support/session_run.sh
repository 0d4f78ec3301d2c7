#!/bin/sh
# Runs a command on a private X display (Xvfb) with a private session bus, and
# passes on its exit status. Xvfb picks a free display itself (-displayfd), so
# several of these can run at once.
set -u
dir=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# The first line is the display number, written once Xvfb takes clients; an
# empty read means it ended first.
read -r number <"$dir/display" || true
if [ -z "${number:-}" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$number" NO_AT_BRIDGE=1 dbus-run-session -- "$@" || status=$?
exit "$status"
