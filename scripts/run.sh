#!/usr/bin/env bash
# Builds a Release build of the daemon if needed and starts it on CONFIG
# (default: the shipped examples/jobrunner.conf). The daemon logs to standard error and writes
# crash dumps under log/ in the current working directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/deps.sh"
jobrunner_ensure_deps

config="${1:-$root/examples/jobrunner.conf}"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DJOBRUNNER_BUILD_TESTS=OFF -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/jobrunner" ]; then
  echo "The library is built, but the jobrunner daemon itself is not part of this tree yet;" >&2
  echo "there is nothing to start." >&2
  exit 1
fi
exec "$build/jobrunner" "$config"
