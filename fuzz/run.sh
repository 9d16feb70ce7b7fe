#!/usr/bin/env bash
# Runs every fuzzer of a fuzzing build for a bounded time and prints what each did.
#
# usage: fuzz/run.sh BUILD_DIR
#   FUZZ_SECONDS  time per fuzzer (default 60)
#   FUZZ_TARGETS  space-separated fuzzer names to run (default: all)
#
# Each fuzzer starts from its committed seeds (fuzz/seeds/<name>, never written to) and from the
# corpus it grew in earlier runs (BUILD_DIR/fuzz-corpus/<name>), with the tokens of
# fuzz/dicts/<name>.dict when there is one. A crashing input is saved under
# BUILD_DIR/fuzz-artifacts/<name>/; the script then fails once all fuzzers have run.
set -uo pipefail

build_dir=${1:?usage: fuzz/run.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
source_dir=$(cd "$(dirname "$0")" && pwd)

targets=${FUZZ_TARGETS:-}
if [ -z "$targets" ]; then
  targets=$(find "$build_dir/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x -printf '%f\n' | sort)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
if [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
printf '%-30s %8s %12s  %s\n' fuzzer seconds executions result
for name in $targets; do
  corpus=$build_dir/fuzz-corpus/$name
  artifacts=$build_dir/fuzz-artifacts/$name
  log=$build_dir/fuzz-logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  dict=()
  if [ -f "$source_dir/dicts/$name.dict" ]; then dict=(-dict="$source_dir/dicts/$name.dict"); fi
  start=$(date +%s)
  "$build_dir/fuzz/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$source_dir/seeds/$name" \
    >"$log" 2>&1
  status=$?
  elapsed=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    result="no crash"
  else
    result="FAILED (exit $status): see $log and $artifacts"
    failed+=("$name")
  fi
  printf '%-30s %8s %12s  %s\n' "$name" "$elapsed" "${runs:-?}" "$result"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzers that found a fault: ${failed[*]}" >&2
  exit 1
fi
