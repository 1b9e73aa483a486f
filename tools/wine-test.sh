#!/usr/bin/env bash
# Runs Windows test executables under a throwaway, headless Wine prefix.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 test.exe [...]" >&2; exit 2; }

prefix_root=$(mktemp -d)
export WINEPREFIX=$prefix_root/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export PATH=/usr/lib/wine:$PATH
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix_root"
}
trap cleanup EXIT

timeout 300 wine64 wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p

status=0
for exe in "$@"; do
  echo "-- $exe (Wine)"
  if ! timeout 300 wine64 "$exe"; then
    echo "FAILED under Wine: $exe" >&2
    status=1
  fi
done
exit $status
