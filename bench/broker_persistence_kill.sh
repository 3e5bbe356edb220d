#!/usr/bin/env bash
# How many acknowledged latch events a persistent subscriber loses when the
# broker is killed (SIGKILL: a crash, the OOM killer) while it holds them,
# for several mosquitto persistence settings.
#
#   bench/broker_persistence_kill.sh [--agent PATH] [--repeat N] [--seconds S]
#                                    [--signal KILL|TERM]
#
# For each setting, N times (default 3): a private mosquitto on a free
# loopback port with `persistence true` and the setting; a subscriber takes a
# persistent session (clean session false, QoS 1) on the agent's event topics
# and leaves; quillon-agent (private backplane, its emulated modules latch a
# few times a second, --rate 50) publishes events at QoS 1 for S seconds
# and a random part of one more (default 20); the broker gets SIGKILL while the events still flow and is
# started again on the same port and database; the agent reconnects and
# sends again what the broker had not acknowledged, then stops (SIGTERM:
# its queue is sent first); the subscriber comes back and takes what the
# broker kept. Every event carries its slot's `seq` (from 1, without gaps),
# so the missing numbers below the last one received are the events the
# broker acknowledged and then lost. The agent is taken from --agent, else
# build/release, else build/dev. --signal TERM stops the broker cleanly
# instead (it saves as it exits), for comparison. Needs mosquitto,
# mosquitto_sub and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

agent=
repeat=3
seconds=20
signal=KILL
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --signal) signal=$2; shift 2 ;;
    *) echo "usage: $0 [--agent PATH] [--repeat N] [--seconds S] [--signal KILL|TERM]" >&2; exit 2 ;;
  esac
done
. bench/agent_bench_support.sh
agent=$(find_agent "$agent")

work=$(mktemp -d "${TMPDIR:-/tmp}/broker-persistence-kill.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'cleanup; rm -rf "$work"' EXIT


# name|configuration lines (\n between them)
settings=(
  "on_changes, default interval|autosave_on_changes true"
  "on_changes, interval 1|autosave_on_changes true\nautosave_interval 1"
  "every second|autosave_on_changes false\nautosave_interval 1"
)

echo "agent: $agent; events for ${seconds} s before SIG$signal, $repeat runs per setting"
printf '%-28s %4s %10s %10s %10s\n' "setting (persistence true)" "run" "events" "received" "lost"
for setting in "${settings[@]}"; do
  name=${setting%%|*}
  for run in $(seq 1 "$repeat"); do
    cleanup
    dir="$work/run"
    rm -rf "$dir"
    mkdir -p "$dir/db"
    port=$(free_port)
    # `user`: run as root, mosquitto would switch to the user mosquitto,
    # which cannot write this database directory.
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\npersistence true\npersistence_location %s/\n%b\n' \
      "$port" "$(id -un)" "$dir/db" "${setting#*|}" >"$dir/broker.conf"
    start_broker() {
      "$mosquitto" -c "$dir/broker.conf" >>"$dir/broker.log" 2>&1 &
      broker=$!
      pids+=("$broker")
      # Ready when a client gets through.
      local deadline=$((SECONDS + 30))
      until mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -n 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "the broker did not start" >&2; cat "$dir/broker.log" >&2; exit 1; }
        sleep 0.1
      done
    }
    start_broker
    # The subscriber's persistent session, then it leaves.
    mosquitto_sub -h 127.0.0.1 -p "$port" -c -i persistent-sub -q 1 -t 'quillon/pers1/slot/+/event' -E
    # A watcher that stays connected (and connects again after the kill)
    # sees the agent's last sequence numbers.
    mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'quillon/pers1/slot/+/event' >"$dir/watched" 2>/dev/null &
    watcher=$!
    pids+=("$watcher")
    QUILLON_BACKPLANE=private "$agent" --broker "mqtt://127.0.0.1:$port" --id pers1 --rate 50 \
      --reconnect-max 1 --state-file "$dir/state.json" 2>"$dir/agent.log" &
    agent_pid=$!
    pids+=("$agent_pid")
    wait_lines "$dir/agent.log" 60 1 ": connected to "
    # At a random moment within a second, so that the kills fall at every
    # point of the events' and the broker's saves' rhythm.
    sleep "$seconds.$(printf '%03d' $((RANDOM % 1000)))"
    kill -"$signal" "$broker"
    wait "$broker" 2>/dev/null || true
    start_broker
    wait_lines "$dir/agent.log" 60 2 ": connected to "
    sleep 2
    kill -TERM "$agent_pid"
    wait "$agent_pid" || true
    sleep 1
    kill "$watcher"
    # The subscriber comes back for what was kept for it.
    mosquitto_sub -h 127.0.0.1 -p "$port" -c -i persistent-sub -q 1 -t 'quillon/pers1/slot/+/event' \
      -W 5 >"$dir/received" 2>/dev/null || true
    read -r events received lost < <(python3 - "$dir/received" "$dir/watched" <<'PY'
import json, sys
def seqs_of(path):
    seqs = {}
    for line in open(path):
        try:
            event = json.loads(line)
        except ValueError:
            continue
        seqs.setdefault(event["slot"], set()).add(event["seq"])
    return seqs
kept, watched = seqs_of(sys.argv[1]), seqs_of(sys.argv[2])
slots = set(kept) | set(watched)
events = sum(max(kept.get(s, {0}) | watched.get(s, {0})) for s in slots)
received = sum(len(kept.get(s, ())) for s in slots)
print(events, received, events - received)
PY
)
    printf '%-28s %4s %10s %10s %10s\n' "$name" "$run" "$events" "$received" "$lost"
  done
done
