#!/usr/bin/env bash
# Measures what Live costs: Quillon's process CPU (utime + stime from
# /proc/PID/stat) over a span while Live reads a slot, on a virtual display
# (Xvfb, 1280x800) and a private backplane, so that nothing else sees it.
#
#   scripts/measure-live-cpu.sh [--binary PATH] [--rate 50] [--slot 0]
#                               [--plot 30] [--seconds 30] [--settle 5]
#                               [--perf FILE]
#
# The slot, rate and plot window are set through a settings file of the run's
# own (Quillon remembers them between runs), and Live is switched on with its
# key, Alt+L. Quillon's CPU is also taken over --settle seconds before Live
# starts, so that a Live that did not start shows. The load average is
# printed before and after: on a shared machine the figure depends on it.
# With --perf, `perf record` samples Quillon (with call graphs) over the span
# into FILE, for `perf report -i FILE`; the figure then includes perf's own
# disturbance (perf, from linux-perf, is not among the project's packages).
# QUILLON_MEASURE_LOG=FILE keeps what Quillon printed. Needs Xvfb and xdotool
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=build/release/bin/Quillon
rate=50
slot=0
plot=30
seconds=30
settle=5
perf_file=
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --slot) slot=$2; shift 2 ;;
    --plot) plot=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --perf) perf_file=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done
[ -x "$binary" ] || { echo "no $binary: build the release preset first (cmake --preset release && cmake --build --preset release --target Quillon)" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=
app_pid=
finish() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# A display number nobody uses.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

mkdir -p "$work/config/Quillon"
cat >"$work/config/Quillon/Quillon.conf" <<EOF
[page]
slot=$slot

[live]
rate=$rate /s
plot_window=$plot s
EOF

XDG_CONFIG_HOME="$work/config" QUILLON_BACKPLANE=private "$binary" >"$work/quillon.log" 2>&1 &
app_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name Quillon | head -n 1)
[ -n "$window" ] || { echo "Quillon's window did not appear" >&2; cat "$work/quillon.log" >&2; exit 1; }
sleep 2  # the slot's Init

ticks() {
  # Fields 14 and 15 of /proc/PID/stat, counted after the command's ")".
  local rest
  rest=$(sed 's/^.*) //' "/proc/$app_pid/stat")
  set -- $rest
  echo $((${12} + ${13}))
}
hz=$(getconf CLK_TCK)

idle_before=$(ticks)
sleep "$settle"
idle_after=$(ticks)

xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers alt+l
sleep "$settle"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start_ticks=$(ticks)
start_ns=$(date +%s%N)
if [ -n "$perf_file" ]; then
  perf record -q -F 499 --call-graph dwarf,16384 -o "$perf_file" -p "$app_pid" -- sleep "$seconds"
else
  sleep "$seconds"
fi
end_ticks=$(ticks)
end_ns=$(date +%s%N)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

kill -0 "$app_pid" 2>/dev/null || { echo "Quillon ended during the measurement" >&2; exit 1; }
[ -n "${QUILLON_MEASURE_LOG:-}" ] && cp "$work/quillon.log" "$QUILLON_MEASURE_LOG"
awk -v t=$((end_ticks - start_ticks)) -v ns=$((end_ns - start_ns)) -v hz="$hz" \
    -v it=$((idle_after - idle_before)) -v is="$settle" \
    -v rate="$rate" -v slot="$slot" -v plot="$plot" \
    -v lb="$load_before" -v la="$load_after" 'BEGIN {
  wall = ns / 1e9
  printf "Live %d/s on slot %d, plot %d s: %.2f %% of one core over %.1f s (%d ticks at %d/s)\n",
         rate, slot, plot, 100 * t / hz / wall, wall, t, hz
  printf "before Live, over %d s: %.2f %% of one core\n", is, 100 * it / hz / is
  printf "load average before: %s, after: %s\n", lb, la
}'
