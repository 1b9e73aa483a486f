#!/usr/bin/env bash
# Runs every test: installs what the build needs (Debian 12, as root), builds the
# Linux tree and runs its tests, then cross-builds for Windows and runs those tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ clang ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-client curl python3 ca-certificates
  g++-mingw-w64-x86-64-posix wine64 wine
)

if [ "${MOSSGATE_SKIP_INSTALL:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${PACKAGES[@]}"
  else
    echo "not root: skipping package installation (needs: ${PACKAGES[*]})" >&2
  fi
fi

JOBS=$(nproc)

echo "== Linux build and tests"
cmake --preset debug
cmake --build --preset debug -j "$JOBS"
ctest --preset debug -j "$JOBS"

echo "== Windows cross-build and tests under Wine"
cmake --preset windows
cmake --build --preset windows -j "$JOBS"
tools/wine-test.sh build/windows/tests/core_tests.exe
