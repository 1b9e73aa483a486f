#!/usr/bin/env bash
# Checks the Debian package the way Debian checks its own: piuparts, in a Debian 12
# chroot made by debootstrap from this machine's configured Debian mirror, installs and
# purges it, and upgrades to it from a package of a lower version (from a local
# repository inside the chroot), then purges; nothing may be left behind. As root.
#
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/piuparts.sh          # build/deb/mossgate-client_<version>_amd64.deb
#   bash tools/piuparts.sh path/to/mossgate-client_1.0.0_amd64.deb
#
# Without a package argument it builds both packages with tools/build-deb.sh from the
# release build. MOSSGATE_PIUPARTS_OLD_VERSION (default 0.9.0) is the version upgraded
# from. The base chroot is kept in build/piuparts/bookworm-base.tgz for later runs
# (delete it to start afresh); the log is build/piuparts/piuparts.log.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=$PWD/build/piuparts
OLD_VERSION=${MOSSGATE_PIUPARTS_OLD_VERSION:-0.9.0}
# shellcheck source=tools/debian-mirror.sh
source tools/debian-mirror.sh

fail() {
  echo "piuparts.sh: $*" >&2
  exit 1
}

# The lower version, in a repository the chroot's apt reads through a bind mount.
make_old_repository() {
  rm -rf "$WORK/repo"
  mkdir -p "$WORK/repo"
  bash tools/build-deb.sh --version "$OLD_VERSION" --output "$WORK/repo" >/dev/null
  (cd "$WORK/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
}

main() {
  [ "$(id -u)" = 0 ] || fail "piuparts needs root"
  command -v piuparts >/dev/null || fail "piuparts is not installed (apt-get install piuparts debootstrap)"
  local package=${1:-}
  if [ -z "$package" ]; then
    package=$(bash tools/build-deb.sh | tail -n 1)
  fi
  [ -f "$package" ] || fail "no package $package"
  package=$(cd "$(dirname "$package")" && pwd)/$(basename "$package")
  mkdir -p "$WORK"
  make_old_repository
  local mirror base=$WORK/bookworm-base.tgz
  mirror=$(debian_mirror) || fail "cannot make a Debian chroot"
  local chroot_base=(--save "$base")
  [ -f "$base" ] && chroot_base=(--basetgz "$base")
  echo "== piuparts: $(basename "$package"), upgrade from $OLD_VERSION, Debian 12 from $mirror"
  local started=$SECONDS status=0
  rm -f "$WORK/piuparts.log"  # piuparts appends
  piuparts --distribution bookworm --mirror "$mirror main" "${chroot_base[@]}" \
    --bindmount "$WORK/repo" --extra-repo "deb [trusted=yes] file://$WORK/repo ./" \
    --log-file "$WORK/piuparts.log" "$package" >/dev/null || status=$?
  # Each test's verdict, and on a failure the lines that say why.
  grep -E ' (INFO: PASS|FAIL|ERROR):' "$WORK/piuparts.log" || true
  [ "$status" = 0 ] || tail -n 30 "$WORK/piuparts.log"
  echo "== piuparts ended with status $status after $((SECONDS - started)) s (log: $WORK/piuparts.log)"
  return "$status"
}

main "$@"
