#!/usr/bin/env bash
# Launch precision and idle cost of the whole daemon (not part of CI), Release build:
#   1. one schedule every second and one every minute: the child's start after its second;
#   2. 200 schedules due at the same second, every 10 s;
#   3. 1,000 schedules due at once, beside the machine's own process-start ceiling;
#   4. idle with 10,000 never-due schedules after one firing: CPU and wake-ups per thread;
#   and after parts 1 and 2 the machine's floor for the same launches (bench/launch_floor.c:
#   one thread that sleeps to the second and calls posix_spawn), with the daemon's ratio to it.
# Environment: PRECISION_MINUTES (default 3), PRECISION_BURST_ROUNDS (6), PRECISION_BIG_BURST
# (1000), PRECISION_IDLE_SECONDS (60), PRECISION_FLOOR_SECONDS (60); 0 skips a part. A short run:
#   PRECISION_MINUTES=0.5 PRECISION_BURST_ROUNDS=2 PRECISION_IDLE_SECONDS=20 bench/precision.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jobrunner -j "$(nproc)" >/dev/null
# The cheapest child there is (static C): its first act is to read the clock.
source "$root/bench/recorder.sh"
build_recorder "$build/launch_recorder"
cc -O2 -o "$build/spawn_rate" "$root/bench/spawn_rate.c" -lpthread
cc -O2 -o "$build/launch_floor" "$root/bench/launch_floor.c"
exec python3 "$root/bench/precision_check.py" "$build/jobrunner" "$build/launch_recorder" "$build/spawn_rate" \
  "$build/launch_floor"
