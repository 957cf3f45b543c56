#!/usr/bin/env bash
# Scale check of the whole daemon (not part of CI):
#   1. 10,000 schedules due in the same second: are all launched, and how late after the second?
#   2. 10,000- and a 100,000-line configurations: load and reload (touch) times, wall and CPU, the
#      RSS per idle schedule, and the RSS after RELOADS reloads against that after the first load.
# Usage: bench/scale.sh [LINES_SAME_SECOND] [LINES_BIG] [RELOADS]
# (bench/scale.sh 0 100000 100 runs the reload series alone.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jobrunner -j "$(nproc)" >/dev/null
# The cheapest child there is, so the figures show the daemon, not the child.
source "$root/bench/recorder.sh"
build_recorder "$build/launch_recorder"
cc -O2 -o "$build/spawn_rate" "$root/bench/spawn_rate.c" -lpthread
exec python3 "$root/bench/scale_check.py" "$build/jobrunner" "$build/launch_recorder" "$build/spawn_rate" "${1:-10000}" "${2:-100000}" "${3:-3}"
