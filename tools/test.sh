#!/usr/bin/env bash
# Runs every test: installs what the build needs (Debian 12, as root), builds the
# Linux tree and runs its tests, then cross-builds for Windows and runs those tests
# under Wine.
#
# MOSSGATE_FRP_DIR names a folder holding the real frpc and frps (frp v0.61); the tests
# with the real tunnel client and server run only then, and are skipped otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh

# playwright-core, pinned in package-lock.json, for the browser tests of the dashboard.
echo "== npm ci"
npm ci --no-audit --no-fund

if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  MOSSGATE_FRP_DIR=$(cd "$MOSSGATE_FRP_DIR" && pwd)
  export MOSSGATE_FRP_DIR
  echo "== real frp from $MOSSGATE_FRP_DIR: $("$MOSSGATE_FRP_DIR/frpc" -v 2>&1 || echo 'frpc does not run')"
else
  echo "== MOSSGATE_FRP_DIR is not set: the tests with the real frpc and frps are skipped"
fi

JOBS=$(nproc)

echo "== Linux build"
cmake --preset debug
cmake --build --preset debug -j "$JOBS"

echo "== Windows cross-build"
cmake --preset windows
cmake --build --preset windows -j "$JOBS"

echo "== Wine prefix"
# shellcheck source=tools/wine-env.sh
source tools/wine-env.sh build/windows
trap wine_env_stop EXIT
export MOSSGATE_WINDOWS_BUILD=$PWD/build/windows

# Three groups, one after the other: Wine's WinHTTP is unreliable on a loaded machine,
# and Chromium loads it most.
echo "== Linux tests"
ctest --preset debug -j "$JOBS" -LE "wine|browser"

echo "== The dashboard page in Chromium"
ctest --preset debug -j "$JOBS" -L browser

echo "== The Windows program under Wine, one test at a time"
ctest --preset debug -j 1 -L wine

echo "== Windows unit tests under Wine"
ctest --preset windows
