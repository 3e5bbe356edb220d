#!/usr/bin/env bash
# Runs the agent, backplane and capture tests again and again on a busy
# machine, to bring out races that a quiet machine hides: a test that polls
# too briefly, reads before a thread has written, or counts on the order two
# threads happen to take.
#
#   scripts/repeat-under-load.sh [--rounds N] [--load cpu|shell|none]
#                                [--regex REGEX] [BUILD_DIR]
#
# BUILD_DIR (default build/dev) must hold a build of those tests. Beside the
# tests run two busy loops for the whole time: `stress-ng --cpu 2` (--load
# cpu, the default when stress-ng is installed) or two shell loops (--load
# shell). The tests themselves run at normal priority, one at a time. At the
# first failure the script stops and prints that test's output; at the end
# it prints one line per round and the total time. Exit code 0 when every
# round passed, 1 at a failure, 2 for a bad argument.
#
# This is not part of the test command (scripts/test.sh): a run takes many
# minutes and loads every core on purpose.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

rounds=10
load=
regex='^(agent|backplane|capture)\.'
build=build/dev
usage() { sed -n '7,9p' "$0" | sed 's/^# *//' >&2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:-}; shift 2 || { usage; exit 2; } ;;
    --load) load=${2:-}; shift 2 || { usage; exit 2; } ;;
    --regex) regex=${2:-}; shift 2 || { usage; exit 2; } ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "repeat-under-load: unknown option $1" >&2; usage; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
case "$rounds" in
  '' | *[!0-9]* | 0) echo "repeat-under-load: --rounds must be a whole number from 1, not \"$rounds\"" >&2; exit 2 ;;
esac
if [ -z "$load" ]; then
  if command -v stress-ng >/dev/null; then load=cpu; else load=shell; fi
fi
case "$load" in
  cpu | shell | none) ;;
  *) echo "repeat-under-load: --load must be cpu, shell or none, not \"$load\"" >&2; exit 2 ;;
esac
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "repeat-under-load: $build is not a build directory (no CTestTestfile.cmake)" >&2
  exit 2
fi
count=$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^Total Tests: //p')
if [ "${count:-0}" -eq 0 ]; then
  echo "repeat-under-load: no test in $build matches $regex" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/repeat-under-load.XXXXXX")
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
trap 'stop_load; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

case "$load" in
  cpu)
    stress-ng --cpu 2 --timeout 0 --quiet &
    load_pids+=($!)
    ;;
  shell)
    for _ in 1 2; do
      (while :; do :; done) &
      load_pids+=($!)
    done
    ;;
esac

echo "repeat-under-load: $rounds rounds of $count tests ($regex) in $build, load: $load"
summary=()
started=$(date +%s)
for round in $(seq 1 "$rounds"); do
  log="$work/round-$round.log"
  round_start=$(date +%s)
  ctest --test-dir "$build" -R "$regex" --output-on-failure --stop-on-failure >"$log" 2>&1
  code=$?
  seconds=$(($(date +%s) - round_start))
  if [ "$code" -ne 0 ]; then
    summary+=("round $round: FAILED after ${seconds} s")
    echo "---- round $round failed; the failing test and its output:"
    # From the failed test's result line to the end of ctest's report.
    awk '/\*\*\*(Failed|Timeout|Exception)|Not Run|Child aborted/ { found = 1 } found' "$log"
    grep -q '\*\*\*\|Not Run\|Child aborted' "$log" || tail -n 60 "$log"
  else
    summary+=("round $round: $count passed in ${seconds} s")
  fi
  echo "${summary[-1]}"
  [ "$code" -eq 0 ] || break
done
total=$(($(date +%s) - started))

echo "---- summary"
printf '%s\n' "${summary[@]}"
passed=0
for line in "${summary[@]}"; do
  case "$line" in *passed*) passed=$((passed + 1)) ;; esac
done
echo "$passed of $rounds rounds passed; total $((total / 60)) min $((total % 60)) s"
[ "$passed" -eq "$rounds" ]
