#!/usr/bin/env bash
# What a huge message costs quillon-agent: its peak resident memory (VmHWM of
# /proc/PID/status) before and after a message of SIZE bytes (default
# 256000000, 256 MB) is published to its JSON command topic and then as a
# Sparkplug B DCMD to one of its devices.
#
#   bench/agent_large_publish.sh [--agent PATH] [--size BYTES]
#
# Each run starts a private mosquitto on a free loopback port twice: once
# open (no size limit: what the agent gets from a broker set up without one)
# and once with the documented `max_packet_size 65536` (docs/mqtt.md). The
# agent runs on a private backplane (slot 0, the emulated Marden) with both
# connections. After each big message a small one follows on the same topic
# and the script waits for its answer, so the big one has been delivered or
# dropped by then: a JSON command gets its reply, a DCMD of a few bad bytes
# the log line of a refused DCMD (a big DCMD that reached the agent logs the
# same line, so the count of those lines tells whether it arrived). The
# agent is taken from --agent, else build/release, else build/dev (a
# sanitizer build holds more: say which one was measured). Needs mosquitto,
# mosquitto_pub and mosquitto_sub.
set -euo pipefail
cd "$(dirname "$0")/.."

agent=
size=256000000
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    *) echo "usage: $0 [--agent PATH] [--size BYTES]" >&2; exit 2 ;;
  esac
done
. bench/agent_bench_support.sh
agent=$(find_agent "$agent")

work=$(mktemp -d "${TMPDIR:-/tmp}/agent-large-publish.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'cleanup; rm -rf "$work"' EXIT

kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
mib() { echo "$(($1 / 1024)) MiB"; }

head -c "$size" /dev/zero >"$work/big"
echo 'garbage' >"$work/small-dcmd"
echo "agent: $agent; message: $size bytes"
printf '%-32s %14s %14s %14s %14s\n' "broker" "agent at rest" "after JSON" "after DCMD" "broker peak"

for broker_kind in open max_packet_size; do
  cleanup
  port=$(free_port)
  {
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "log_type all"
    if [ "$broker_kind" = max_packet_size ]; then echo "max_packet_size 65536"; fi
  } >"$work/$broker_kind.conf"
  "$mosquitto" -c "$work/$broker_kind.conf" >"$work/$broker_kind.broker.log" 2>&1 &
  broker=$!
  pids+=("$broker")
  log="$work/$broker_kind.agent.log"
  QUILLON_BACKPLANE=private "$agent" --broker "mqtt://127.0.0.1:$port" --id big1 --slots 0 \
    --sparkplug-group plant1 --reconnect-max 1 --state-file "$work/state.json" 2>"$log" &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_lines "$log" 60 1 ": connected to "
  wait_lines "$log" 60 1 "sparkplug: connected to "
  sleep 2  # the first readings and births are out
  rest=$(kib "$agent_pid" VmHWM)

  # The JSON command topic: the big one, then a small one whose reply shows
  # that everything before it was handled.
  mosquitto_sub -h 127.0.0.1 -p "$port" -t quillon/big1/slot/0/reply -C 1 -W 120 \
    >"$work/$broker_kind.reply" &
  sub=$!
  sleep 1
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t quillon/big1/slot/0/cmd -f "$work/big" ||
    echo "($broker_kind: the broker refused the JSON command's publish)"
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t quillon/big1/slot/0/cmd \
    -m '{"id":"after","op":"reset","channel":0}'
  wait "$sub" || { echo "no reply to the small command" >&2; cat "$log" >&2; exit 1; }
  grep -q '"id":"after"' "$work/$broker_kind.reply"
  json=$(kib "$agent_pid" VmHWM)

  # The Sparkplug B DCMD: the big one, then a few bad bytes; both are refused
  # with the same log line when they arrive.
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t spBv1.0/plant1/DCMD/big1/slot0 -f "$work/big" ||
    echo "($broker_kind: the broker refused the DCMD's publish)"
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t spBv1.0/plant1/DCMD/big1/slot0 \
    -f "$work/small-dcmd"
  wait_lines "$log" 300 1 "not a Sparkplug B payload"
  sleep 1
  dcmd=$(kib "$agent_pid" VmHWM)
  broker_peak=$(kib "$broker" VmHWM)
  refused=$(grep -c "not a Sparkplug B payload" "$log" || true)
  lost=$(grep -c "connection lost" "$log" || true)
  printf '%-32s %14s %14s %14s %14s\n' "$broker_kind" "$(mib "$rest")" "$(mib "$json")" \
    "$(mib "$dcmd")" "$(mib "$broker_peak")"
  echo "    DCMDs that reached the agent: $refused of 2; connections lost: $lost"
  grep -E "connection lost|not a Sparkplug B payload" "$log" | sed 's/^/    /' || true
  grep -iE "disconnect|too large|exceed" "$work/$broker_kind.broker.log" | head -5 |
    sed 's/^/    broker: /' || true
done
