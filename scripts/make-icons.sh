#!/usr/bin/env bash
# Renders the client's icons from client/resources/marlix.svg, the one source
# of the artwork: client/resources/icons/marlix-N.png for N = 16, 32, 48, 64,
# 128 and 256 (RGBA), and client/resources/marlix.ico holding those six PNGs
# unchanged. Rerun it after changing the SVG and commit what it writes;
# tests/icons_test.py checks the results without these tools.
#   Needs: rsvg-convert (Debian librsvg2-bin) and icotool (Debian icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v rsvg-convert >/dev/null 2>&1 || missing+=(librsvg2-bin)
command -v icotool >/dev/null 2>&1 || missing+=(icoutils)
if [ ${#missing[@]} -gt 0 ]; then
  echo "make-icons: missing tools; install them with:" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

src=client/resources/marlix.svg
out=client/resources/icons
sizes=(16 32 48 64 128 256)

mkdir -p "$out"
raw_args=()
for n in "${sizes[@]}"; do
  rsvg-convert --format=png --width="$n" --height="$n" --output="$out/marlix-$n.png" "$src"
  raw_args+=("--raw=$out/marlix-$n.png")
done
# --raw stores each PNG as it is, so every entry is PNG-compressed rather
# than an uncompressed bitmap.
icotool --create --output=client/resources/marlix.ico "${raw_args[@]}"

for n in "${sizes[@]}"; do echo "  $out/marlix-$n.png"; done
echo "  client/resources/marlix.ico ($(wc -c < client/resources/marlix.ico) bytes)"
