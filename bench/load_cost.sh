#!/usr/bin/env bash
# The cost of a load, Release build (not part of CI): the daemon started on a file of 1, 10,000
# and 100,000 never-due lines; per size the RSS and its peak one second after the load, and the
# whole process's CPU from exec to then. Prints the bytes per idle schedule against one line,
# the peak above the settled RSS and the CPU a load costs beyond one line. Medians of ROUNDS.
# Usage: bench/load_cost.sh [SIZES] [ROUNDS]   (default 1,10000,100000 and 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps
build="${BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jobrunner -j "$(nproc)" >/dev/null
source "$root/bench/recorder.sh"
build_recorder "$build/launch_recorder"
exec python3 "$root/bench/load_cost_check.py" "$build/jobrunner" "$build/launch_recorder" "${1:-1,10000,100000}" "${2:-5}"
