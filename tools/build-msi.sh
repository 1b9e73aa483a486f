#!/usr/bin/env bash
# Builds the Windows package mossgate-client-<version>-x64.msi with Debian's wixl (package
# wixl; msitools for msiinfo) from the Windows release build (cmake --preset
# windows-release && cmake --build --preset windows-release) and the frp Windows release
# named by MOSSGATE_FRP_DIR (its frpc.exe and LICENSE).
#
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/build-msi.sh      # build/msi/mossgate-client-1.0.0-x64.msi
#   MOSSGATE_FRP_DIR=/opt/frp bash tools/build-msi.sh --build build/windows --output build/windows/msi
#
# Options: --build DIR (the Windows build, default build/windows-release), --version V
# (default: the project's version from that build), --exe FILE (another mossgate-client.exe
# than the build's), --output DIR (default build/msi). Prints the package's path as its
# last line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

fail() {
  echo "build-msi: $*" >&2
  exit 1
}

BUILD=build/windows-release
VERSION=""
EXE=""
OUTPUT=build/msi
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || fail "--build needs a value"; BUILD=$2; shift 2 ;;
    --version) [ $# -ge 2 ] || fail "--version needs a value"; VERSION=$2; shift 2 ;;
    --exe) [ $# -ge 2 ] || fail "--exe needs a value"; EXE=$2; shift 2 ;;
    --output) [ $# -ge 2 ] || fail "--output needs a value"; OUTPUT=$2; shift 2 ;;
    *) fail "unknown option $1" ;;
  esac
done

command -v wixl >/dev/null || fail "wixl is missing (apt-get install wixl)"
[ -n "${MOSSGATE_FRP_DIR:-}" ] || fail "set MOSSGATE_FRP_DIR to the frp release for Windows (frpc.exe, LICENSE)"
for file in frpc.exe LICENSE; do
  [ -f "$MOSSGATE_FRP_DIR/$file" ] || fail "no $file in $MOSSGATE_FRP_DIR"
done
[ -f "$BUILD/CMakeCache.txt" ] || fail "no Windows build in $BUILD (cmake --preset windows-release && cmake --build --preset windows-release)"
if [ -z "$VERSION" ]; then
  VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
fi
[ -n "$EXE" ] || EXE=$BUILD/src/client/mossgate-client.exe
ACTIONS=$BUILD/src/client/mossgate-msi-actions.dll
for file in "$EXE" "$ACTIONS"; do
  [ -f "$file" ] || fail "no $file: build the Windows tree first"
done

# wixl takes only names relative to where it runs: everything the package holds is laid
# out in one folder, with the names the package gives it.
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
cp "$EXE" "$STAGE/mossgate-client.exe"
cp "$ACTIONS" "$STAGE/mossgate-msi-actions.dll"
cp "$MOSSGATE_FRP_DIR/frpc.exe" "$STAGE/frpc.exe"
cp "$MOSSGATE_FRP_DIR/LICENSE" "$STAGE/frp-LICENSE.txt"
# The scripts Windows runs: both entry points and the files they load (not the Linux one).
for script in src/scripts/*.ps1; do
  case "$script" in *.Linux.ps1) continue ;; esac
  cp "$script" "$STAGE/"
done
cp src/client/resources/mossgate-client.ico packaging/windows/ENROLL.txt \
  packaging/windows/mossgate-client.wxs "$STAGE/"

mkdir -p "$OUTPUT"
PACKAGE=$(cd "$OUTPUT" && pwd)/mossgate-client-$VERSION-x64.msi
(cd "$STAGE" && wixl --arch x64 --define "Version=$VERSION" --output "$PACKAGE" mossgate-client.wxs)
# wixl writes actions with Execute="rollback" or "commit" as immediate ones: those of the
# package (named ...Rollback and ...Commit, DLL actions without impersonation) get their
# types here: 1 (DLL) + 0x400 (in the script) + 0x800 (no impersonation), and 0x100
# (rollback) or 0x200 (commit).
msiinfo export "$PACKAGE" CustomAction | tail -n +4 | while IFS=$'\t' read -r action _; do
  case "$action" in
    *Rollback) msibuild "$PACKAGE" -q "UPDATE \`CustomAction\` SET \`Type\` = 3329 WHERE \`Action\` = '$action'" ;;
    *Commit) msibuild "$PACKAGE" -q "UPDATE \`CustomAction\` SET \`Type\` = 3585 WHERE \`Action\` = '$action'" ;;
  esac
done
echo "$PACKAGE"
