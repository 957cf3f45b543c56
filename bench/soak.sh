#!/usr/bin/env bash
# Soak run of the whole daemon (not part of CI): PER_SECOND schedules "0-59" (every second,
# default 1,000) and PER_TWO_SECONDS schedules "0/2" (every two seconds, default 1,000) for
# MINUTES minutes (default 10), with a reload (a touch of the configuration) every 30 s. Every
# launch is recorded by a small static program; the report counts lost and duplicated launches,
# keeps apart the seconds that a reload legitimately skips, and samples RSS, threads and open
# descriptors over time. It first measures how many launches a second the machine can do at all
# and says so when the soak asks for more.
#
# Usage: bench/soak.sh [MINUTES] [PER_SECOND] [PER_TWO_SECONDS]
# Environment:
#   BUILD_DIR  build directory (default build/soak)
#   SOAK_KEEP  a directory to keep the raw launches, the daemon's log and the accounting in;
#              `python3 bench/soak_check.py --replay DIR` accounts for a kept run again
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps
build="${BUILD_DIR:-$root/build/soak}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DJOBRUNNER_BUILD_TESTS=OFF -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jobrunner -j "$(nproc)" >/dev/null
# The cheapest child there is, so the figures show the daemon, not the child.
source "$root/bench/recorder.sh"
build_recorder "$build/soak_recorder"
cc -O2 -o "$build/spawn_rate" "$root/bench/spawn_rate.c" -lpthread
exec python3 "$root/bench/soak_check.py" "$build/jobrunner" "$build/soak_recorder" "$build/spawn_rate" \
  "${1:-10}" "${2:-1000}" "${3:-1000}"
