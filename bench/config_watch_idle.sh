#!/usr/bin/env bash
# Idle cost of watching the configuration file: runs the daemon on a file whose only schedule is
# not due for hours, lets it settle, and counts the context switches (each one a wake-up) of its
# main thread and of the whole process over SECONDS seconds (default 60), from
# /proc/PID/task/*/status. The main thread sleeps in poll(2) until the file's directory changes
# or SIGHUP arrives, so its figure should be 0 on a local file system; on a network or FUSE file
# system (DIR on such a mount) it looks at the file once a second instead.
#
# Usage: bench/config_watch_idle.sh [SECONDS] [DIR]
# Environment:
#   BUILD_DIR  build directory holding jobrunner (default build/bench-idle, built Release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$(realpath -m "${BUILD_DIR:-$root/build/bench-idle}")"
if [ ! -x "$build/jobrunner" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DJOBRUNNER_BUILD_TESTS=OFF -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target jobrunner >/dev/null
fi
dir="$(mktemp -d "${2:-${TMPDIR:-/tmp}}/jobrunner-idle.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# Due at a second twelve hours from now: nothing fires during the run.
hour=$(( ($(date +%-H) + 12) % 24 ))
echo "0 0 $hour /bin/true" > "$dir/jobs.conf"
# The log goes outside the watched directory, as it would to the journal.
(cd "$dir" && exec "$build/jobrunner" jobs.conf 2>/dev/null) &
pid=$!
sleep 3

switches() {  # $1: a status file; voluntary plus involuntary context switches
  awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$1"
}
total() {
  local n=0 f
  for f in /proc/"$pid"/task/*/status; do n=$(( n + $(switches "$f") )); done
  echo "$n"
}
main0=$(switches /proc/"$pid"/task/"$pid"/status); all0=$(total)
sleep "$seconds"
main1=$(switches /proc/"$pid"/task/"$pid"/status); all1=$(total)
threads=$(ls /proc/"$pid"/task | wc -l)
fstype=$(stat -f -c %T "$dir")
echo "file system: $fstype; threads: $threads; over ${seconds} s"
echo "main thread wake-ups per minute: $(( (main1 - main0) * 60 / seconds ))"
echo "whole process wake-ups per minute: $(( (all1 - all0) * 60 / seconds ))"
