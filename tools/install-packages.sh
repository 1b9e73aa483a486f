#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need (as root).
# Set MOSSGATE_SKIP_INSTALL=1 to skip it on a machine that has them.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format-14 ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-client openssh-server procps curl python3 ca-certificates systemd passwd
  sudo cron util-linux
  dpkg-dev adduser lintian piuparts debootstrap
  chromium
  g++-mingw-w64-x86-64-posix wine64 wine
  wixl msitools
  iproute2 nftables vde2 tinyproxy dnsmasq-base
)

if [ "${MOSSGATE_SKIP_INSTALL:-}" = 1 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "not root: skipping package installation (needs: ${PACKAGES[*]})" >&2
  exit 0
fi
apt-get update
# openssh-server is there for the maintenance sshd's tests: its own service on port 22 is
# not started here (the service manager is told not to start services while installing).
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  trap 'rm -f "$POLICY"' EXIT
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${PACKAGES[@]}"
