#!/usr/bin/env bash
# The Debian package under a running systemd, where the test command cannot go (its
# machine runs no systemd): a Debian 12 system booted in a systemd-nspawn container
# installs a lower version, is enrolled against the development server, starts the
# agent, upgrades (the running agent is restarted on the new program), authorizes the
# SSH approval service (the package's unit is enabled, no copy is written), is removed
# (everything stops, SSH maintenance is switched off, the state stays) and purged
# (nothing is left). As root; needs systemd-container and debootstrap.
#
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/deb-systemd-check.sh      # build/deb/..._<version>_amd64.deb
#   bash tools/deb-systemd-check.sh path/to/mossgate-client_1.0.0_amd64.deb
#
# The Debian 12 system (debootstrap from this machine's configured mirror, with systemd)
# is kept in build/deb-systemd/bookworm-systemd.tgz for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/debian-mirror.sh
source tools/debian-mirror.sh
WORK=$PWD/build/deb-systemd
ROOT=""
CONTAINER=""
SERVER=""
FAILURES=0

fail() {
  echo "deb-systemd-check: $*" >&2
  exit 1
}

# A command inside the booted container, through its namespaces.
inside() {
  nsenter -t "$CONTAINER" -a "$@"
}

# dpkg inside the container; its output only when it fails.
dpkg_inside() {
  local out
  out=$(inside env DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1) || { echo "$out" >&2; fail "dpkg $* failed"; }
}

# One check: the text, then the shell condition run inside the container.
check() {
  local what=$1 condition=$2
  if inside sh -c "$condition" >/dev/null 2>&1; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    FAILURES=$((FAILURES + 1))
  fi
}

make_base() {
  local base=$WORK/bookworm-systemd.tgz mirror work
  [ -f "$base" ] && return 0
  mirror=$(debian_mirror) || fail "cannot make a Debian system"
  work=$(mktemp -d "$WORK/base.XXXXXX")
  chmod 0755 "$work"
  echo "== debootstrap Debian 12 with systemd from $mirror"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,libssl3,adduser,procps \
    bookworm "$work" "$mirror" >"$WORK/debootstrap.log" 2>&1 || fail "debootstrap failed: $WORK/debootstrap.log"
  tar -C "$work" -czf "$base" .
  rm -rf "$work"
}

boot() {
  ROOT=$(mktemp -d "$WORK/root.XXXXXX")
  tar -C "$ROOT" -xzf "$WORK/bookworm-systemd.tgz"
  chmod 0755 "$ROOT"  # the container's /, which its services' accounts must enter
  echo mossgate-check >"$ROOT/etc/hostname"
  # What needs D-Bus is of no use here, and D-Bus may not start inside a container.
  local unit
  for unit in dbus.service dbus.socket systemd-logind.service; do
    ln -sf /dev/null "$ROOT/etc/systemd/system/$unit"
  done
  mkdir -p "$ROOT/debs"
  cp "$PACKAGE" "$OLD_PACKAGE" "$ROOT/debs/"
  systemd-nspawn -D "$ROOT" --boot --register=no --keep-unit --console=pipe >"$WORK/container.log" 2>&1 &
  local nspawn=$! state=""
  for _ in $(seq 1 60); do
    CONTAINER=$(ps -o pid= --ppid "$nspawn" | head -n 1 | tr -d ' ' || true)
    if [ -n "$CONTAINER" ]; then
      state=$(inside systemctl is-system-running 2>/dev/null || true)
      case "$state" in running|degraded) return 0 ;; esac
    fi
    sleep 1
  done
  fail "the container did not boot (state '$state'): $WORK/container.log"
}

shutdown() {
  if [ -n "$CONTAINER" ]; then
    inside systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 30); do kill -0 "$CONTAINER" 2>/dev/null || break; sleep 1; done
  fi
  if [ -n "$SERVER" ]; then
    kill "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
  fi
  [ -z "$ROOT" ] || rm -rf "$ROOT"
}

# The development server on this machine's loopback, which the container shares; prints
# its one-time code.
start_server() {
  local out=$WORK/devserver.txt
  rm -rf "$WORK/devserver"
  python3 tools/devserver/devserver.py --listen 127.0.0.1:0 --state "$WORK/devserver" \
    --config tools/devserver/demo-mappings.json >"$out" 2>&1 &
  SERVER=$!
  for _ in $(seq 1 50); do grep -q 'enroll code' "$out" && break; sleep 0.2; done
  SERVER_URL=$(sed -n 's/^devserver: \(https:.*\)$/\1/p' "$out")
  ENROLL_CODE=$(sed -n 's/^devserver: enroll code //p' "$out")
  if [ -z "$SERVER_URL" ] || [ -z "$ENROLL_CODE" ]; then
    fail "the development server did not start: $out"
  fi
  cp "$WORK/devserver/ca.pem" "$ROOT/root/devserver-ca.pem"
}

install_enroll_start() {
  dpkg_inside -i "/debs/$(basename "$OLD_PACKAGE")"
  check "installed: the agent's unit is enabled" "systemctl is-enabled --quiet MossgateClient"
  check "unenrolled: the agent does not start" "! systemctl is-active --quiet MossgateClient"
  check "the approval service and the maintenance sshd are disabled" \
    "! systemctl is-enabled --quiet MossgateSSHApproval && ! systemctl is-enabled --quiet mossgate-ssh-maintenance"
  inside sh -c "echo '$ENROLL_CODE' | SSL_CERT_FILE=/root/devserver-ca.pem mossgate-client enroll -data /var/lib/mossgate -server '$SERVER_URL'"
  check "enrolled by root: device.json is mossgate's, mode 0600" \
    "[ \"\$(stat -c '%U %a' /var/lib/mossgate/device.json)\" = 'mossgate 600' ]"
  inside systemctl start MossgateClient
  check "started: the agent runs as mossgate" \
    "systemctl is-active --quiet MossgateClient && [ \"\$(ps -o user= -p \$(systemctl show -p MainPID --value MossgateClient))\" = mossgate ]"
}

upgrade() {
  local before after
  before=$(inside systemctl show -p MainPID --value MossgateClient)
  dpkg_inside -i "/debs/$(basename "$PACKAGE")"
  after=$(inside systemctl show -p MainPID --value MossgateClient)
  check "upgraded: the agent runs again, a new process ($before, then $after)" \
    "systemctl is-active --quiet MossgateClient && [ '$before' != '$after' ] && [ '$after' != 0 ]"
  check "upgraded: the device stays enrolled" "[ -s /var/lib/mossgate/device.json ]"
}

# The authorization as the settings write it, and a PowerShell that only answers Sweep
# (the scripts themselves are tested elsewhere).
authorize() {
  inside sh -c 'printf "#!/bin/sh\nexit 0\n" >/usr/bin/pwsh && chmod 755 /usr/bin/pwsh'
  # shellcheck disable=SC2016 # expanded by the container's shell
  inside sh -c '
    id=$(sed -n "s/.*\"id\": \"\(.*\)\".*/\1/p" /var/lib/mossgate/device.json)
    token=$(sed -n "s/.*\"token\": \"\(.*\)\".*/\1/p" /var/lib/mossgate/device.json)
    delegation=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d " \n")
    umask 077
    printf "{\"id\":\"%s\",\"token\":\"%s\",\"delegation\":\"%s\"}" "$id" "$token" "$delegation" \
      >/usr/lib/mossgate/SSH-Approval/authorization.json'
  inside /usr/lib/mossgate/mossgate-client install-ssh-approval -data /var/lib/mossgate -frpc /usr/lib/mossgate/frpc
  check "authorized: the package's approval unit runs, enabled" \
    "systemctl is-active --quiet MossgateSSHApproval && systemctl is-enabled --quiet MossgateSSHApproval"
  check "authorized: no unit copy in /etc/systemd/system" "[ ! -e /etc/systemd/system/MossgateSSHApproval.service ]"
}

remove_and_purge() {
  dpkg_inside -r mossgate-client
  check "removed: nothing runs" \
    "! systemctl is-active --quiet MossgateClient && ! systemctl is-active --quiet MossgateSSHApproval"
  check "removed: the approval service is disabled" \
    "[ ! -e /etc/systemd/system/multi-user.target.wants/MossgateSSHApproval.service ]"
  check "removed: the program and the authorization are gone" "[ ! -e /usr/lib/mossgate ]"
  check "removed: the device's state stays" "[ -s /var/lib/mossgate/device.json ]"
  dpkg_inside --purge mossgate-client
  check "purged: no file, unit or state of the package" \
    "[ -z \"\$(find / -xdev \( -iname '*mossgate*' -o -name 'MossgateClient*' -o -name 'MossgateSSHApproval*' \) ! -path '/debs/*' ! -path '/root/devserver-ca.pem' -print -quit)\" ]"
  check "purged: the system account mossgate stays" "getent passwd mossgate"
}

main() {
  [ "$(id -u)" = 0 ] || fail "needs root"
  command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is missing (apt-get install systemd-container)"
  command -v debootstrap >/dev/null || fail "debootstrap is missing"
  PACKAGE=${1:-}
  [ -n "$PACKAGE" ] || PACKAGE=$(bash tools/build-deb.sh | tail -n 1)
  [ -f "$PACKAGE" ] || fail "no package $PACKAGE"
  mkdir -p "$WORK/old"
  OLD_PACKAGE=$(bash tools/build-deb.sh --version 0.9.0 --output "$WORK/old" | tail -n 1)
  make_base
  trap shutdown EXIT
  boot
  start_server
  install_enroll_start
  upgrade
  authorize
  remove_and_purge
  echo "$FAILURES failed"
  [ "$FAILURES" = 0 ]
}

main "$@"
