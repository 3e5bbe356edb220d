#!/usr/bin/env bash
# Runs every test from a fresh clone: installs what is missing, builds the
# whole project under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the suite, then runs the concurrency tests under ThreadSanitizer, each
# fuzz target for a bounded time (FUZZ_SECONDS, 20 by default) and
# clang-tidy. Each stage prints how long it took; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

stage() { printf '\n==== %s ====\n' "$*"; }
started=$SECONDS
stage_start=$SECONDS
stage_done() { echo "---- $1 took $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }

stage "Build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
logs=$(mktemp -d)
ctest --preset dev | tee "$logs/dev.log"
stage_done "sanitizer suite"

stage "ThreadSanitizer: concurrency and lock stress tests of the driver and backplane"
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)" \
  --target concurrency_test driver_lock_stress_test backplane_control_threads_test \
  backplane_shared_backplane_test
ctest --preset tsan -R 'Concurrency|LockStress|ControlWhileReading|SharedBackplane\.' | tee "$logs/tsan.log"
stage_done "thread sanitizer"

stage "Fuzz smoke: each libFuzzer target for ${FUZZ_SECONDS:=20} s from its seed corpus"
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work" "$logs"' EXIT
mkdir -p build/fuzz/artifacts
# Every target in fuzz/CMakeLists.txt; docs/fuzzing.md says how to run one
# for longer.
for target in fuzz_parse_decimal fuzz_driver_emulated fuzz_driver_random_bus fuzz_backplane_segment \
  fuzz_json_input fuzz_replay_record fuzz_profile_apply fuzz_agent_command fuzz_sparkplug_command \
  fuzz_tool_arguments; do
  # The fuzzer adds inputs to its corpus directory: give it a copy.
  mkdir -p "$fuzz_work/$target"
  cp fuzz/corpus/"$target"/* "$fuzz_work/$target"/
  echo "-- $target"
  # On a private backplane, as every test: never the machine's shared one.
  if ! QUILLON_BACKPLANE=private build/fuzz/bin/"$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$target"- \
      "$fuzz_work/$target" >"$fuzz_work/$target.log" 2>&1; then
    tail -n 60 "$fuzz_work/$target.log"
    echo "$target failed; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$fuzz_work/$target.log"
done
stage_done "fuzz smoke"

stage "clang-tidy over driver/, backplane/, app/, cli/, tool_support/, module_access/, agent/, capture/ and python/"
run-clang-tidy -p build/dev -j "$(nproc)" -quiet "^$PWD/(driver|backplane|app|cli|tool_support|module_access|agent|capture|python)/"
stage_done "clang-tidy"

echo "All stages passed in $((SECONDS - started)) s"
# ctest's own count of every test run above, as one closing line.
total=$(sed -n 's/.* 0 tests failed out of \([0-9][0-9]*\)$/\1/p' "$logs/dev.log" "$logs/tsan.log" |
  awk '{ n += $1 } END { print n + 0 }')
echo "tests: $total passed, 0 failed"
