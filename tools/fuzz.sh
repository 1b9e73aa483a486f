#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz preset for SECONDS each (default 30), two at a
# time, starting from the seed inputs in fuzz/corpus/<target>/. New inputs that reach
# new code go to build/fuzz/corpus/<target>/ and are kept for the next run; a crash or
# a broken property leaves its input in build/fuzz/findings/ and fails the run.
#
#   bash tools/fuzz.sh          # about 30 s each, as the test command runs them
#   bash tools/fuzz.sh 3600     # an hour each
#   bash tools/fuzz.sh 600 config_render   # one target
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-30}
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for program in build/fuzz/fuzz/*_fuzzer; do
    name=$(basename "$program")
    TARGETS+=("${name%_fuzzer}")
  done
fi

mkdir -p build/fuzz/findings build/fuzz/logs
run_one() {
  local name=$1 seconds=$2
  mkdir -p "build/fuzz/corpus/$name"
  if build/fuzz/fuzz/"${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/findings/${name}-" \
      "build/fuzz/corpus/$name" "fuzz/corpus/$name" >"build/fuzz/logs/$name.log" 2>&1; then
    echo "$name: $(grep -E '^stat::number_of_executed_units' "build/fuzz/logs/$name.log" | awk '{print $2}') runs, no finding"
  else
    echo "$name: FAILED (build/fuzz/logs/$name.log)"
    tail -n 40 "build/fuzz/logs/$name.log"
    return 1
  fi
}
export -f run_one
printf '%s\n' "${TARGETS[@]}" | xargs -P 2 -I{} bash -c "run_one {} $SECONDS_EACH"
