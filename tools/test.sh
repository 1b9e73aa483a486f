#!/usr/bin/env bash
# Runs every test: installs what the build needs (Debian 12, as root), builds the
# Linux tree and runs its tests, then cross-builds for Windows and runs those tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh

JOBS=$(nproc)

echo "== Linux build and tests"
cmake --preset debug
cmake --build --preset debug -j "$JOBS"
ctest --preset debug -j "$JOBS"

echo "== Windows cross-build and tests under Wine"
cmake --preset windows
cmake --build --preset windows -j "$JOBS"
tools/wine-test.sh build/windows/tests/core_tests.exe
