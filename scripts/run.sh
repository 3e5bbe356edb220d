#!/usr/bin/env bash
# Builds Quillon and starts it on the machine's shared simulated backplane
# (the one quillon-cli, quillon-sim and every other program see; see
# docs/backplane.md): slot 0 holds a Marden, slots 1 and 2 hold Vorells
# (firmware levels 4 and 3), and their counters turn while the program runs. Works from a fresh clone on Debian 12:
# installs the missing packages, configures and builds the release preset.
# Arguments are handed to Quillon, which accepts and ignores them.
set -euo pipefail
cd "$(dirname "$0")/.."

# Packages first, so that xvfb-run, named below, is there on a fresh machine.
scripts/install-deps.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillon needs a display and none is set (DISPLAY and WAYLAND_DISPLAY are empty); to run it on a virtual one anyway: xvfb-run -a scripts/run.sh" >&2
  exit 2
fi

cmake --preset release
cmake --build --preset release --target Quillon
exec build/release/bin/Quillon "$@"
