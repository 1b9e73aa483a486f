#!/usr/bin/env bash
# Makes the package of a version whose installation fails late, for the rollback tests: the
# package tools/build-msi.sh builds, with one step more that fails (a deferred command that
# exits with status 1), after every step of the package's own and before the installed
# version is removed. The real package has no such step.
#
#   bash tests/msi/failing_package.sh BUILD_DIR OUTPUT_DIR    # prints the package's path
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: failing_package.sh BUILD_DIR OUTPUT_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PACKAGE=$(bash "$ROOT/tools/build-msi.sh" --build "$1" --output "$2" | tail -n 1)
# 34: a program run in a folder, + 0x400 in the script (deferred) + 0x800 with the
# system's rights; checked, so its exit status fails the installation.
msibuild "$PACKAGE" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailLate', 3106, 'INSTALLDIR', '\"[System64Folder]cmd.exe\" /c exit 1')"
msibuild "$PACKAGE" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailLate', 'NOT REMOVE~=\"ALL\"', 6589)"
echo "$PACKAGE"
