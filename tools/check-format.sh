#!/usr/bin/env bash
# Checks the layout of the C++ sources against .clang-format (clang-format 14).
#
#   bash tools/check-format.sh          # as the test command runs it
#   bash tools/check-format.sh --fix    # formats what the check would refuse
#
# Every tracked C++ file is checked. While tools/format-base names a commit, only the
# lines changed since that commit are (for a tree not yet formatted as a whole).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=clang-format-14
CLANG_FORMAT_DIFF=clang-format-diff-14
fix=${1:-}
sources() { git ls-files -- '*.cpp' '*.h' ':!:**/node_modules/**'; }

if [ -f tools/format-base ]; then
  base=$(tr -d '[:space:]' < tools/format-base)
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    echo "check-format: the base commit $base of tools/format-base is not in this clone" >&2
    exit 1
  fi
  # The working tree against the base: committed and uncommitted changes to tracked files
  # alike (a new file counts once git tracks it).
  if [ "$fix" = --fix ]; then
    git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | "$CLANG_FORMAT_DIFF" -p1 -binary "$CLANG_FORMAT" -i
    exit 0
  fi
  report=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | "$CLANG_FORMAT_DIFF" -p1 -binary "$CLANG_FORMAT")
  if [ -n "$report" ]; then
    echo "$report"
    echo "check-format: lines changed since $base are not formatted (bash tools/check-format.sh --fix)" >&2
    exit 1
  fi
  echo "check-format: the lines changed since $base are formatted"
  exit 0
fi

if [ "$fix" = --fix ]; then
  sources | xargs -r "$CLANG_FORMAT" -i
  exit 0
fi
if ! sources | xargs -r "$CLANG_FORMAT" --dry-run --Werror; then
  echo "check-format: sources are not formatted (bash tools/check-format.sh --fix)" >&2
  exit 1
fi
echo "check-format: every C++ source is formatted"
