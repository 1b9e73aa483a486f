#!/usr/bin/env bash
# Runs every test: installs what the build needs (Debian 12, as root), builds the
# Linux tree (under AddressSanitizer and UndefinedBehaviorSanitizer) and runs its tests,
# cross-builds for Windows and runs those tests under Wine, then runs the suites that
# use threads under ThreadSanitizer and every fuzz target for about 30 s.
#
# MOSSGATE_FRP_DIR names a folder holding the real frpc and frps (frp v0.61); the tests
# with the real tunnel client and server, and the Debian package (which ships frpc), run
# only then, and are skipped otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-packages.sh

# The layout of the C++ sources (.clang-format), the whole tree.
echo "== Format of the C++ sources"
bash tools/check-format.sh

# playwright-core, pinned in package-lock.json, for the browser tests of the dashboard.
echo "== npm ci"
npm ci --no-audit --no-fund

if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  MOSSGATE_FRP_DIR=$(cd "$MOSSGATE_FRP_DIR" && pwd)
  export MOSSGATE_FRP_DIR
  echo "== real frp from $MOSSGATE_FRP_DIR: $("$MOSSGATE_FRP_DIR/frpc" -v 2>&1 || echo 'frpc does not run')"
else
  echo "== MOSSGATE_FRP_DIR is not set: the tests with the real frpc and frps are skipped"
fi

# PowerShell 7 (a .NET tool pinned in .config/dotnet-tools.json) and Pester, for the
# maintenance scripts' tests; both come from NuGet into the NuGet package folder.
echo "== PowerShell and Pester"
dotnet tool restore
dotnet restore tests/scripts/pester.proj

JOBS=$(nproc)
# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

# The Linux test build runs under AddressSanitizer and UndefinedBehaviorSanitizer, the
# tsan build under ThreadSanitizer. Every process writes its sanitizer reports to files
# here, the test programs and the programs they start alike: a report fails the run even
# where no test looks at the exit status (an agent stopped with a signal, say).
SANITIZER_REPORTS=$(mktemp -d)
export ASAN_OPTIONS="log_path=$SANITIZER_REPORTS/asan:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$SANITIZER_REPORTS/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$SANITIZER_REPORTS/tsan:second_deadlock_stack=1:suppressions=$PWD/tools/tsan-suppressions.txt"
# Every sanitizer report ends with a "SUMMARY:" line; files without one hold only the
# runtime's notes (such as ThreadSanitizer's symbolizer warnings).
no_sanitizer_reports() {
  local reports
  reports=$(grep -l "SUMMARY: " "$SANITIZER_REPORTS"/* 2>/dev/null || true)
  if [ -n "$reports" ]; then
    echo "== sanitizer reports after: $1"
    for report in $reports; do echo "--- $report"; cat "$report"; done
    exit 1
  fi
}
# Runs one group of tests; when a test fails, the sanitizer reports are printed first,
# since a report is often why (a sanitizer ends the process with a failing status after
# the test itself passed).
run_group() {
  local name=$1 status=0
  shift
  "$@" || status=$?
  no_sanitizer_reports "$name"
  return "$status"
}

echo "== Linux build"
cmake --preset debug
cmake --build --preset debug -j "$JOBS"

# The Debian package, from the release build of the program alone, for the test that
# installs, uses and purges it (tests/package). It ships frpc, so it needs the frp release.
echo "== Debian package"
if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  cmake --preset release
  cmake --build --preset release -j "$JOBS" --target mossgate-client
  PACKAGE=$(bash tools/build-deb.sh | tail -n 1)
  # No error and no warning from lintian (the notes it shows are explained in
  # docs/development.md, "Package checks").
  LINTIAN=$(lintian "$PACKAGE" 2>&1 | grep -v '^running with root privileges' || true)
  [ -z "$LINTIAN" ] || echo "$LINTIAN"
  if grep -q '^[EW]: ' <<<"$LINTIAN"; then
    echo "== lintian reports errors or warnings"
    exit 1
  fi
  # Install, remove, purge, and upgrade from a lower version, in a Debian 12 chroot.
  bash tools/piuparts.sh "$PACKAGE"
else
  echo "MOSSGATE_FRP_DIR is not set: no package is built, and its test is skipped"
fi

echo "== Windows cross-build"
cmake --preset windows
cmake --build --preset windows -j "$JOBS"

# The Windows package of the test build (its endpoint is the tests' mock server) and an
# older one for the upgrade tests. It ships frpc.exe, so it needs the frp release.
echo "== Windows packages"
if [ -n "${MOSSGATE_FRP_DIR:-}" ]; then
  # Signed with a certificate made here and now (its own CA, which the check trusts
  # alone); the program, the actions DLL and the package must each carry a signature that
  # osslsigncode verifies.
  SIGNING=$(mktemp -d)
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Mossgate test signing CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$SIGNING/ca.key" -out "$SIGNING/ca.pem" 2>/dev/null
  openssl req -newkey rsa:3072 -nodes -subj "/CN=Mossgate test signer" \
    -keyout "$SIGNING/signer.key" -out "$SIGNING/signer.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=codeSigning" \
    >"$SIGNING/signer.ext"
  openssl x509 -req -in "$SIGNING/signer.csr" -CA "$SIGNING/ca.pem" -CAkey "$SIGNING/ca.key" -CAcreateserial \
    -days 2 -extfile "$SIGNING/signer.ext" -out "$SIGNING/signer.pem" 2>/dev/null
  PACKAGE=$(bash tools/build-msi.sh --build build/windows --output build/windows/msi \
    --sign-cert "$SIGNING/signer.pem" --sign-key "$SIGNING/signer.key" | tail -n 1)
  msiextract -C "$SIGNING/files" "$PACKAGE" >/dev/null
  (cd "$SIGNING" && msidump -s "$PACKAGE" >/dev/null)
  for signed in "$PACKAGE" "$(find "$SIGNING/files" -name mossgate-client.exe)" \
    "$SIGNING/_Streams/Binary.MossgateActions"; do
    if ! osslsigncode verify -CAfile "$SIGNING/ca.pem" -in "$signed" >"$SIGNING/verify.log" 2>&1; then
      cat "$SIGNING/verify.log"
      echo "== the signature of $signed does not verify"
      exit 1
    fi
    echo "signature verified: $signed"
  done
  rm -rf "$SIGNING"
  python3 tests/msi/older_package.py build/windows build/windows/msi
  # A second build of the same version, and one whose installation fails late.
  bash tools/build-msi.sh --build build/windows --output build/windows/msi/rebuilt
  bash tests/msi/failing_package.sh build/windows build/windows/msi/failing
else
  echo "MOSSGATE_FRP_DIR is not set: no package is built, and its tests are skipped"
fi

echo "== Wine prefix"
# shellcheck source=tools/wine-env.sh
source tools/wine-env.sh build/windows
trap wine_env_stop EXIT
export MOSSGATE_WINDOWS_BUILD=$PWD/build/windows

# Three groups, one after the other: Wine's WinHTTP is unreliable on a loaded machine,
# and Chromium loads it most.
echo "== Linux tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
run_group "Linux tests" ctest --preset debug -j "$JOBS" -LE "wine|browser|network"

# Network faults between test hosts: each test in network, mount and pid namespaces of its
# own (no fixed port is shared), with the real frpc and frps. Each one appends the times it
# measured to a table, printed here whatever the outcome.
echo "== Network faults between test hosts"
FAULT_TABLE=build/debug/network-fault-table.md
rm -f "$FAULT_TABLE"
FAULTS_STATUS=0
run_group "network fault tests" ctest --preset debug -j "$JOBS" -L network || FAULTS_STATUS=$?
if [ -s "$FAULT_TABLE" ]; then
  echo "| fault | shown after | recovered after |"
  echo "| --- | --- | --- |"
  sort "$FAULT_TABLE"
fi
[ "$FAULTS_STATUS" = 0 ] || exit "$FAULTS_STATUS"

echo "== The dashboard page in Chromium"
run_group "browser tests" ctest --preset debug -j "$JOBS" -L browser

echo "== The Windows program under Wine, one test at a time"
# A test that fails is run once more: Wine's WinHTTP now and then fails a TLS handshake
# with the Linux-side test server (error 12157) that the next attempt completes.
run_group "Wine tests" ctest --preset debug -j 1 -L wine --repeat until-pass:2

echo "== Windows unit tests under Wine"
# Run once more when they fail, as the Wine group above: on a loaded machine one of them
# (the status query against the in-process admin stub) has hung under Wine now and then.
ctest --preset windows --repeat until-pass:2

echo "== ThreadSanitizer build and the suites that run threads"
cmake --preset tsan
cmake --build --preset tsan -j "$JOBS"
run_group "ThreadSanitizer tests" ctest --preset tsan -j "$JOBS"

echo "== Fuzzing, about 30 s per target"
run_group "fuzzing" bash tools/fuzz.sh 30
