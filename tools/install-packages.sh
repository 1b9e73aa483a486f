#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need (as root).
# Set MOSSGATE_SKIP_INSTALL=1 to skip it on a machine that has them.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-client curl python3 ca-certificates systemd passwd
  chromium
  g++-mingw-w64-x86-64-posix wine64 wine
)

if [ "${MOSSGATE_SKIP_INSTALL:-}" = 1 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "not root: skipping package installation (needs: ${PACKAGES[*]})" >&2
  exit 0
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${PACKAGES[@]}"
