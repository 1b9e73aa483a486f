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
# than the build's), --output DIR (default build/msi), --about-url URL and --help-url URL
# (the links of the Programs and Features entry; default: the build's management endpoint
# and the local dashboard). Prints the package's path as its last line.
#
# Signing (Authenticode, with osslsigncode): --sign-cert FILE (PEM, the certificate and the
# chain up to, not including, the root) and --sign-key FILE (PEM private key) sign the
# program, the actions DLL and the package. A key with a password reads it from
# --sign-password-file FILE or from the variable MOSSGATE_SIGN_PASSWORD, never from the
# command line. --timestamp-url URL has each signature countersigned by that RFC 3161
# server, so that it stays valid after the certificate expires.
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
ABOUT_URL=""
HELP_URL="http://127.0.0.1:17789/"
SIGN_CERT=""
SIGN_KEY=""
SIGN_PASSWORD_FILE=""
TIMESTAMP_URL=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || fail "--build needs a value"; BUILD=$2; shift 2 ;;
    --version) [ $# -ge 2 ] || fail "--version needs a value"; VERSION=$2; shift 2 ;;
    --exe) [ $# -ge 2 ] || fail "--exe needs a value"; EXE=$2; shift 2 ;;
    --output) [ $# -ge 2 ] || fail "--output needs a value"; OUTPUT=$2; shift 2 ;;
    --about-url) [ $# -ge 2 ] || fail "--about-url needs a value"; ABOUT_URL=$2; shift 2 ;;
    --help-url) [ $# -ge 2 ] || fail "--help-url needs a value"; HELP_URL=$2; shift 2 ;;
    --sign-cert) [ $# -ge 2 ] || fail "--sign-cert needs a value"; SIGN_CERT=$2; shift 2 ;;
    --sign-key) [ $# -ge 2 ] || fail "--sign-key needs a value"; SIGN_KEY=$2; shift 2 ;;
    --sign-password-file) [ $# -ge 2 ] || fail "--sign-password-file needs a value"; SIGN_PASSWORD_FILE=$2; shift 2 ;;
    --timestamp-url) [ $# -ge 2 ] || fail "--timestamp-url needs a value"; TIMESTAMP_URL=$2; shift 2 ;;
    *) fail "unknown option $1" ;;
  esac
done

command -v wixl >/dev/null || fail "wixl is missing (apt-get install wixl)"
command -v msibuild >/dev/null || fail "msibuild is missing (apt-get install msitools)"
if [ -n "$SIGN_CERT$SIGN_KEY" ]; then
  [ -n "$SIGN_CERT" ] && [ -n "$SIGN_KEY" ] || fail "--sign-cert and --sign-key go together"
  [ -f "$SIGN_CERT" ] || fail "no certificate $SIGN_CERT"
  [ -f "$SIGN_KEY" ] || fail "no key $SIGN_KEY"
  [ -z "$SIGN_PASSWORD_FILE" ] || [ -f "$SIGN_PASSWORD_FILE" ] || fail "no password file $SIGN_PASSWORD_FILE"
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (apt-get install osslsigncode)"
elif [ -n "$SIGN_PASSWORD_FILE$TIMESTAMP_URL" ]; then
  fail "--sign-password-file and --timestamp-url need --sign-cert and --sign-key"
fi
[ -n "${MOSSGATE_FRP_DIR:-}" ] || fail "set MOSSGATE_FRP_DIR to the frp release for Windows (frpc.exe, LICENSE)"
for file in frpc.exe LICENSE; do
  [ -f "$MOSSGATE_FRP_DIR/$file" ] || fail "no $file in $MOSSGATE_FRP_DIR"
done
[ -f "$BUILD/CMakeCache.txt" ] || fail "no Windows build in $BUILD (cmake --preset windows-release && cmake --build --preset windows-release)"
if [ -z "$VERSION" ]; then
  VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
fi
if [ -z "$ABOUT_URL" ]; then
  ABOUT_URL=$(sed -n 's/^MOSSGATE_DEFAULT_SERVER:STRING=//p' "$BUILD/CMakeCache.txt")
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

# Authenticode signature of one file, written to another. The password, if any, reaches
# osslsigncode through a file (-readpass), never through its command line.
PASSWORD_FILE=$SIGN_PASSWORD_FILE
if [ -n "$SIGN_CERT" ] && [ -z "$PASSWORD_FILE" ] && [ -n "${MOSSGATE_SIGN_PASSWORD:-}" ]; then
  PASSWORD_FILE=$STAGE/.password
  (umask 077 && printf '%s' "$MOSSGATE_SIGN_PASSWORD" >"$PASSWORD_FILE")
fi
sign() {
  local args=(sign -certs "$SIGN_CERT" -key "$SIGN_KEY" -h sha256 -n "Mossgate Client" -i "$ABOUT_URL")
  [ -z "$PASSWORD_FILE" ] || args+=(-readpass "$PASSWORD_FILE")
  [ -z "$TIMESTAMP_URL" ] || args+=(-ts "$TIMESTAMP_URL")
  osslsigncode "${args[@]}" -in "$1" -out "$2" >/dev/null || fail "signing $1 failed"
}
place() {
  if [ -n "$SIGN_CERT" ]; then sign "$1" "$2"; else cp "$1" "$2"; fi
}
place "$EXE" "$STAGE/mossgate-client.exe"
place "$ACTIONS" "$STAGE/mossgate-msi-actions.dll"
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
UNSIGNED=$STAGE/package.msi
(cd "$STAGE" && wixl --arch x64 --define "Version=$VERSION" --define "AboutUrl=$ABOUT_URL" \
  --define "HelpUrl=$HELP_URL" --output "$UNSIGNED" mossgate-client.wxs)
# What wixl cannot say: the upgrade of every version up to this one includes this one
# (msidbUpgradeAttributesVersionMinInclusive 256 + VersionMaxInclusive 512), and the two
# rollback actions (a DLL from the Binary table 1, in the script 0x400, rollback 0x100,
# without impersonation 0x800), and the enroll step's commit (0x200 instead of 0x100).
# (Attributes is part of the Upgrade table's key, which msibuild cannot update: the row
# is made again.)
IFS=$'\t' read -r UPGRADE_CODE VERSION_MIN VERSION_MAX < <(msiinfo export "$UNSIGNED" Upgrade | tr -d '\r' |
  awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" { print $1 "\t" $2 "\t" $3 }')
[ -n "$VERSION_MAX" ] || fail "wixl made no upgrade of the versions up to $VERSION"
msibuild "$UNSIGNED" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$UNSIGNED" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$UPGRADE_CODE', '$VERSION_MIN', '$VERSION_MAX', 768, 'WIX_UPGRADE_DETECTED')"
for action in MossgateRestoreServices MossgateUndoSetUp MossgateEnrollRollback; do
  msibuild "$UNSIGNED" -q "UPDATE \`CustomAction\` SET \`Type\` = 3329 WHERE \`Action\` = '$action'"
done
msibuild "$UNSIGNED" -q "UPDATE \`CustomAction\` SET \`Type\` = 3585 WHERE \`Action\` = 'MossgateEnrollCommit'"
rm -f "$PACKAGE"
place "$UNSIGNED" "$PACKAGE"
echo "$PACKAGE"
