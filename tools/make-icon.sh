#!/usr/bin/env bash
# Makes the Windows icon (src/client/resources/mossgate-client.ico, committed) from the
# dashboard's icon, at the sizes Explorer, the Start menu and Programs and Features ask for.
# Needs Debian's librsvg2-bin (rsvg-convert) and icoutils (icotool); run it again after
# changing src/client/dashboard/assets/icon.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -o "$work/$size.png" src/client/dashboard/assets/icon.svg
  pngs+=("$work/$size.png")
done
# The two large sizes stay PNG inside the icon (-r), as Windows Vista and later read them;
# the small ones are bitmaps.
icotool -c -o src/client/resources/mossgate-client.ico "${pngs[@]:0:5}" -r "${pngs[5]}" -r "${pngs[6]}"
