#!/bin/sh
# Runs a Windows test program under Wine with a display of its own (Xvfb).
#   wine_display_run.sh WINESERVER WINE PROGRAM [ARGUMENT...]
# Wine's notification area and popup menus belong to the prefix's desktop
# process, which takes its display from the program that starts it and lives
# as long as the prefix's wineserver. After a program that ran without a
# display the server stays up about 2 s with a desktop that has none, and a
# program started then would get it. So wait for the server to end first
# (bounded: a Wine program still running in the prefix keeps it up).
set -u
wineserver=$1
shift
timeout 60 "$wineserver" -w || echo "wine_display_run: the prefix's wineserver is still running" >&2
exec xvfb-run -a "$@"
