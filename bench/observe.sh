#!/usr/bin/env bash
# What watching the jobs costs (not part of CI), Release build:
#   1. a job writing 10 MB to the log as fast as it can (--job-output=log) beside an every-second
#      schedule: that schedule's launch after its second, and the daemon's RSS growth;
#   2. the status listener (--listen) polled for /metrics by 100 clients ten times a second:
#      the every-second schedule's precision, and threads and descriptors before, during, after;
#   3. idle with every option on and 10,000 never-due schedules: CPU and wake-ups per minute.
# Environment: OBSERVE_SECONDS (listener load, default 60), OBSERVE_IDLE_SECONDS (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jobrunner -j "$(nproc)" >/dev/null
source "$root/bench/recorder.sh"
build_recorder "$build/launch_recorder"
exec python3 "$root/bench/observe_check.py" "$build/jobrunner" "$build/launch_recorder"
