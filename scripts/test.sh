#!/usr/bin/env bash
# Runs every test from a fresh clone: installs what is missing, builds the
# whole project under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the suite.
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
ctest --preset dev
stage_done "sanitizer suite"

echo "All stages passed in $((SECONDS - started)) s"
