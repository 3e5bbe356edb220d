# Shared by the agent's bench scripts (sourced, not run): finding the agent
# and the broker, a free port, and waiting for lines in a log.

# The quillon-agent to use: $1 if given, else the release build's, else the
# dev build's. Exits 2 when there is none.
find_agent() {
  local agent=$1
  if [ -z "$agent" ]; then
    for candidate in build/release/bin/quillon-agent build/dev/bin/quillon-agent; do
      if [ -x "$candidate" ]; then agent=$candidate; break; fi
    done
  fi
  [ -x "$agent" ] || { echo "no quillon-agent: build it or give --agent" >&2; exit 2; }
  echo "$agent"
}

mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $2 seconds until the file $1 holds $3 lines matching $4.
wait_lines() {
  local deadline=$((SECONDS + $2))
  while [ "$(grep -c -- "$4" "$1" || true)" -lt "$3" ]; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for \"$4\" in $1" >&2; cat "$1" >&2; return 1; }
    sleep 0.1
  done
}
