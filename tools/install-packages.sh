#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need (as root), or with
# --demo only those that building and running the demo need (tools/demo.sh): no Windows
# cross-build, Wine, package checks or browser. --list prints the names instead.
# Set MOSSGATE_SKIP_INSTALL=1 to skip it on a machine that has them.
set -euo pipefail

# The demo: the debug build of the agent and its test fixtures, the development server,
# and the SSH maintenance demo's sshd, accounts and sudo (the debug build's configuration
# looks for the benchmark library too, as it builds the benchmarks).
DEMO_PACKAGES=(
  cmake ninja-build g++ ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl openssh-client openssh-server procps curl python3 ca-certificates passwd
  sudo util-linux
)
# The rest of the test command: ThreadSanitizer and fuzzing (clang), the formatter's check, benchmarks, the
# service and cron tests, the Debian and Windows packages, Wine, the browser tests and the
# network fault lab.
TEST_PACKAGES=(
  clang libclang-rt-14-dev clang-format-14
  systemd cron
  dpkg-dev adduser lintian piuparts debootstrap
  chromium
  g++-mingw-w64-x86-64-posix wine64 wine
  wixl msitools osslsigncode
  iproute2 nftables vde2 tinyproxy dnsmasq-base
)

PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
LIST_ONLY=0
for option in "$@"; do
  case $option in
    --demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
    --list) LIST_ONLY=1 ;;
    *) echo "usage: install-packages.sh [--demo] [--list]" >&2; exit 2 ;;
  esac
done
if [ "$LIST_ONLY" = 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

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
