#!/usr/bin/env bash
# Builds the Debian package mossgate-client_<version>_amd64.deb from the Linux release
# build (cmake --preset release && cmake --build --preset release) and the frp Linux
# release named by MOSSGATE_FRP_DIR (its frpc and LICENSE).
#
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/build-deb.sh          # build/deb/mossgate-client_1.0.0_amd64.deb
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/build-deb.sh --version 0.9.0 --output /tmp/old
#
# Options: --version V (default: the project's version from the build), --build DIR (the
# release build, default build/release), --output DIR (default build/deb). Prints the
# package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PACKAGING=$ROOT/packaging/debian

fail() {
  echo "build-deb: $*" >&2
  exit 1
}

VERSION=""
BUILD=build/release
OUTPUT=build/deb

parse_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --version) [ $# -ge 2 ] || fail "--version needs a value"; VERSION=$2; shift 2 ;;
      --build) [ $# -ge 2 ] || fail "--build needs a value"; BUILD=$2; shift 2 ;;
      --output) [ $# -ge 2 ] || fail "--output needs a value"; OUTPUT=$2; shift 2 ;;
      *) fail "unknown argument: $1 (options: --version V, --build DIR, --output DIR)" ;;
    esac
  done
}

# One value of the build's CMake cache.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n 1
}

# The release build, with the program and the scripts beside it, and the frp release.
check_inputs() {
  [ -f "$BUILD/CMakeCache.txt" ] || fail "$BUILD is not a CMake build (cmake --preset release && cmake --build --preset release)"
  [ "$(cache_value CMAKE_BUILD_TYPE)" = Release ] || fail "$BUILD is not a release build"
  PROGRAM=$BUILD/src/client/mossgate-client
  [ -x "$PROGRAM" ] || fail "$PROGRAM is missing: build the release preset first"
  [ -n "${MOSSGATE_FRP_DIR:-}" ] || fail "MOSSGATE_FRP_DIR must name the frp Linux release (a folder holding frpc and LICENSE)"
  [ -x "$MOSSGATE_FRP_DIR/frpc" ] || fail "$MOSSGATE_FRP_DIR/frpc is missing"
  [ -f "$MOSSGATE_FRP_DIR/LICENSE" ] || fail "$MOSSGATE_FRP_DIR/LICENSE is missing"
  FRPC_VERSION=$("$MOSSGATE_FRP_DIR/frpc" -v) || fail "$MOSSGATE_FRP_DIR/frpc -v does not run"
  [ -n "$VERSION" ] || VERSION=$(cache_value CMAKE_PROJECT_VERSION)
  # A native package's version: no revision, so no hyphen.
  [[ "$VERSION" =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || fail "not a package version: '$VERSION'"
  DEFAULT_SERVER=$(cache_value MOSSGATE_DEFAULT_SERVER)
  POWERSHELL=$(cache_value MOSSGATE_POWERSHELL)
  [[ "$DEFAULT_SERVER" =~ ^https://[^[:space:]\"\\%\$]+$ ]] || fail "the build's endpoint cannot stand in a unit: '$DEFAULT_SERVER'"
  [[ "$POWERSHELL" =~ ^/[A-Za-z0-9._/+-]+$ ]] || fail "the build's PowerShell path cannot stand in a script: '$POWERSHELL'"
}

# A template with the build's values in place of @NAME@.
fill() {
  sed -e "s|@VERSION@|$VERSION|g" -e "s|@MOSSGATE_DEFAULT_SERVER@|$DEFAULT_SERVER|g" \
      -e "s|@MOSSGATE_POWERSHELL@|$POWERSHELL|g" "$1"
}

# The program and frpc, the Linux maintenance scripts beside them, /usr/bin's link.
stage_program() {
  local lib=$STAGE/usr/lib/mossgate
  install -d -m 0755 "$lib" "$STAGE/usr/bin"
  install -m 0755 "$PROGRAM" "$lib/mossgate-client"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$lib/mossgate-client"
  install -m 0755 "$MOSSGATE_FRP_DIR/frpc" "$lib/frpc"
  local script name
  for script in "$BUILD"/src/client/*.ps1; do
    name=$(basename "$script")
    # Windows' back-end and window have no use here.
    case "$name" in MossgateSSH.Windows.ps1|MossgateSSH.SettingsForm.ps1) continue ;; esac
    install -m 0644 "$script" "$lib/$name"
  done
  if [ ! -f "$lib/Remote-SSH.ps1" ] || [ ! -f "$lib/MossgateSSH.Linux.ps1" ]; then
    fail "the build holds no maintenance scripts"
  fi
  ln -s ../lib/mossgate/mossgate-client "$STAGE/usr/bin/mossgate-client"
}

stage_units() {
  local units=$STAGE/usr/lib/systemd/system
  install -d -m 0755 "$units"
  fill "$PACKAGING/MossgateClient.service.in" >"$units/MossgateClient.service"
  fill "$PACKAGING/MossgateSSHApproval.service.in" >"$units/MossgateSSHApproval.service"
  install -m 0644 "$PACKAGING/mossgate-ssh-maintenance.service" "$units/"
  chmod 0644 "$units"/*
}

# The changelog of a native package: one entry for this version, dated by the last commit.
changelog() {
  local when
  when=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)
  printf 'mossgate-client (%s) bookworm; urgency=medium\n\n  * Mossgate Client %s.\n\n -- %s  %s\n' \
    "$VERSION" "$VERSION" "$(sed -n 's/^Maintainer: //p' "$PACKAGING/control.in")" \
    "$(LC_ALL=C date -R -u -d "@$when")"
}

stage_documents() {
  local doc=$STAGE/usr/share/doc/mossgate-client man=$STAGE/usr/share/man/man1
  install -d -m 0755 "$doc" "$man"
  install -m 0644 "$PACKAGING/copyright" "$doc/copyright"
  changelog | gzip -9n >"$doc/changelog.gz"
  install -m 0644 "$MOSSGATE_FRP_DIR/LICENSE" "$doc/frp-LICENSE"
  {
    echo "frpc in /usr/lib/mossgate is the client of the frp project"
    echo "(https://github.com/fatedier/frp), copied unchanged from its Linux x86-64 release."
    echo
    echo "  version:  $FRPC_VERSION"
    echo "  sha256:   $(sha256sum "$MOSSGATE_FRP_DIR/frpc" | cut -d' ' -f1)"
    echo "  license:  Apache-2.0 (frp-LICENSE beside this file)"
  } >"$doc/README.frp"
  chmod 0644 "$doc"/*
  fill "$PACKAGING/mossgate-client.1" | gzip -9n >"$man/mossgate-client.1.gz"
  chmod 0644 "$man/mossgate-client.1.gz"
  install -D -m 0644 "$PACKAGING/lintian-overrides" "$STAGE/usr/share/lintian/overrides/mossgate-client"
}

# The libraries the program links, as Debian's dependencies (libc6, libssl3).
library_depends() {
  local work
  work=$(mktemp -d)
  mkdir "$work/debian"
  printf 'Source: mossgate-client\n\nPackage: mossgate-client\nArchitecture: amd64\n' >"$work/debian/control"
  (cd "$work" && dpkg-shlibdeps -O -e"$STAGE/usr/lib/mossgate/mossgate-client" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

stage_control() {
  local control=$STAGE/DEBIAN depends size
  install -d -m 0755 "$control"
  depends=$(library_depends)
  [ -n "$depends" ] || fail "dpkg-shlibdeps found no library dependencies"
  size=$(du -k -s --apparent-size --exclude=DEBIAN "$STAGE" | cut -f1)
  fill "$PACKAGING/control.in" | sed -e "s|@SHLIBS_DEPENDS@|$depends|" -e "s|@INSTALLED_SIZE@|$size|" \
    >"$control/control"
  local script
  for script in postinst prerm postrm; do
    fill "$PACKAGING/$script" >"$control/$script"
    chmod 0755 "$control/$script"
  done
  (cd "$STAGE" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$control/md5sums"
  chmod 0644 "$control/control" "$control/md5sums"
}

main() {
  parse_options "$@"
  check_inputs
  mkdir -p "$OUTPUT"
  OUTPUT=$(cd "$OUTPUT" && pwd)
  STAGE=$(mktemp -d "$OUTPUT/stage.XXXXXX")
  trap 'rm -rf "$STAGE"' EXIT
  chmod 0755 "$STAGE"
  stage_program
  stage_units
  stage_documents
  stage_control
  local package=$OUTPUT/mossgate-client_${VERSION}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$package" >/dev/null
  echo "$package"
}

main "$@"
