#!/usr/bin/env bash
# Wake-up lateness of the capture against this machine's own limit, in one go:
# cyclictest (Debian rt-tests) at the capture's interval and scheduling, then
# quillon-cli capture of the emulated Marden in slot 0, at 1 kHz and at
# 10 kHz. Prints both lateness distributions, the missed deadlines and the
# ratio of the p99s.
#
#   bench/capture_vs_cyclictest.sh [--realtime] [--load] [SECONDS]
#
# SECONDS (default 60) is the length of each run. --realtime runs both with
# SCHED_FIFO priority 80 and locked memory (needs the rights for them);
# without it both run with normal scheduling. --load runs two busy loops
# (shell loops at normal priority) for the whole measurement. Beside the
# lateness it compares the capture's stalls (runs of skipped rows) with
# cyclictest's wake-ups later than one period. The capture program is taken
# from $QUILLON_CLI, else build/release, else build/dev (a sanitizer build is
# slower: say which one was measured). Each capture runs on a private
# simulated backplane.
set -euo pipefail
cd "$(dirname "$0")/.."

realtime=0
load=0
while [ $# -gt 0 ]; do
  case "$1" in
    --realtime) realtime=1 ;;
    --load) load=1 ;;
    *) break ;;
  esac
  shift
done
seconds=${1:-60}

cli=${QUILLON_CLI:-}
if [ -z "$cli" ]; then
  for candidate in build/release/bin/quillon-cli build/dev/bin/quillon-cli; do
    if [ -x "$candidate" ]; then
      cli=$candidate
      break
    fi
  done
fi
if [ -z "$cli" ] || [ ! -x "$cli" ]; then
  echo "error: no quillon-cli: build it (cmake --preset release && cmake --build build/release --target quillon-cli) or set QUILLON_CLI" >&2
  exit 1
fi
if ! command -v cyclictest >/dev/null; then
  echo "error: cyclictest is missing: install the Debian package rt-tests (scripts/install-deps.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
busy=()
stop_load() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_load; rm -rf "$work"' EXIT
if [ "$load" = 1 ]; then
  for _ in 1 2; do
    (while :; do :; done) &
    busy+=($!)
  done
fi
export QUILLON_BACKPLANE=private

if [ "$realtime" = 1 ]; then
  cyclic_scheduling=(--policy=fifo -p 80 -m)
  capture_scheduling=(--realtime)
  scheduling="SCHED_FIFO priority 80, memory locked"
else
  cyclic_scheduling=(--policy=other)
  capture_scheduling=()
  scheduling="normal (SCHED_OTHER)"
fi

# Lateness in whole microseconds, one a line, to "p50 p99 p99.9 max count".
percentiles() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    n = NR; if (n == 0) { print "0 0 0 0 0"; exit }
    split("50 99 99.9", p, " ")
    line = ""
    for (i = 1; i <= 3; i++) { r = int(p[i] * n / 100); if (r < p[i] * n / 100) r++; if (r < 1) r = 1; line = line v[r] " " }
    print line v[n] " " n }'
}

# Counts per lateness range, for one distribution.
ranges() {
  awk '{
    if ($1 < 10) b = 1; else if ($1 < 20) b = 2; else if ($1 < 50) b = 3; else if ($1 < 100) b = 4;
    else if ($1 < 200) b = 5; else if ($1 < 500) b = 6; else if ($1 < 1000) b = 7;
    else if ($1 < 5000) b = 8; else b = 9
    c[b]++ } END { for (i = 1; i <= 9; i++) printf "%d ", c[i] + 0; print "" }' "$1"
}

run_pair() {
  local rate=$1
  local interval_us=$((1000000 / rate))
  local loops=$((rate * seconds))
  echo
  echo "== ${rate} Hz (interval ${interval_us} us), ${seconds} s each, scheduling: ${scheduling}"

  # cyclictest: one thread, absolute clock_nanosleep on CLOCK_MONOTONIC, a
  # histogram with 1 us buckets; overflows beyond it count at the maximum.
  cyclictest -q -t1 -i "$interval_us" -l "$loops" -h 100000 "${cyclic_scheduling[@]}" \
    >"$work/cyclic.txt" 2>"$work/cyclic.err" || { cat "$work/cyclic.err" >&2; return 1; }
  awk '/^[0-9]+ [0-9]+$/ { n = $2 + 0; for (i = 0; i < n; i++) print $1 + 0 }
       /^# Max Latencies:/ { max = $4 + 0 }
       /^# Histogram Overflows:/ { over = $4 + 0 }
       END { for (i = 0; i < over; i++) print max }' "$work/cyclic.txt" >"$work/cyclic.us"

  "$cli" capture --slot 0 --rate "$rate" --count "$loops" --out "$work/capture.csv" --allow-gaps \
    "${capture_scheduling[@]}" 2>"$work/capture.err" || { cat "$work/capture.err" >&2; return 1; }
  # One lateness per wake-up: the rows with a wake-up time.
  awk -F, '!/^#/ && $1 != "sample" && $3 != "" { print int(($3 - $2) / 1000) }' \
    "$work/capture.csv" >"$work/capture.us"
  local missed skipped lost stalls longest late_wakeups
  # Runs of skipped rows, and the longest.
  read -r stalls longest < <(awk -F, '!/^#/ && $1 != "sample" {
      if ($6 == "1") { run++; if (run == 1) n++; if (run > m) m = run } else run = 0 }
      END { print n + 0, m + 0 }' "$work/capture.csv")
  # cyclictest's wake-ups later than one period.
  late_wakeups=$(awk -v p="$interval_us" '$1 > p' "$work/cyclic.us" | wc -l)
  missed=$(awk -F, '!/^#/ && $1 != "sample" && $5 == "1"' "$work/capture.csv" | wc -l)
  skipped=$(awk -F, '!/^#/ && $1 != "sample" && $6 == "1"' "$work/capture.csv" | wc -l)
  lost=$(awk -F, '!/^#/ && $1 != "sample" && $7 == "1"' "$work/capture.csv" | wc -l)

  read -r c50 c99 c999 cmax cn < <(percentiles "$work/cyclic.us")
  read -r q50 q99 q999 qmax qn < <(percentiles "$work/capture.us")
  printf '%-12s %8s %8s %8s %8s %9s\n' "lateness us" p50 p99 p99.9 max samples
  printf '%-12s %8s %8s %8s %8s %9s\n' cyclictest "$c50" "$c99" "$c999" "$cmax" "$cn"
  printf '%-12s %8s %8s %8s %8s %9s\n' capture "$q50" "$q99" "$q999" "$qmax" "$qn"
  echo "distribution  <10us <20us <50us <100us <200us <500us <1ms <5ms >=5ms"
  echo "cyclictest    $(ranges "$work/cyclic.us")"
  echo "capture       $(ranges "$work/capture.us")"
  echo "later than one period: cyclictest ${late_wakeups} wake-ups; capture ${stalls} stalls (runs of skipped rows, the longest ${longest} rows)"
  echo "capture: missed deadlines ${missed} (read done more than a period late, or skipped: ${skipped}), lost to a full buffer ${lost}"
  echo "capture: $(sed 's/^quillon-cli: //' "$work/capture.err" | tail -n 1)"
  awk -v a="$q99" -v b="$c99" 'BEGIN {
    if (b > 0) printf "p99 ratio capture / cyclictest: %.2f\n", a / b;
    else print "p99 ratio capture / cyclictest: cyclictest p99 is 0 us" }'
}

echo "capture program: $cli"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)"
echo "extra load: $([ "$load" = 1 ] && echo "two busy loops" || echo none)"
run_pair 1000
run_pair 10000
