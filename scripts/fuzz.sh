#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer+UndefinedBehaviorSanitizer
# and runs each for SECONDS seconds (default 60; 0 only replays the seed corpus), starting from its
# seeds in fuzz/corpus/<target>/. The cron target shares its SECONDS among the local zones in
# FUZZ_ZONES, one run each.
# Exits non-zero when any target crashes, leaks, hangs or breaks one of its invariants; the input
# that did it is kept in BUILD_DIR/artifacts/<target>/ and the run's output in BUILD_DIR/logs/.
#
# Environment:
#   BUILD_DIR   build directory (default build/fuzz)
#   FUZZ_ZONES  local zones for the cron target (default "Europe/Berlin Australia/Lord_Howe")
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/deps.sh
jobrunner_ensure_deps

SECONDS_EACH="${1:-60}"
BUILD_DIR="${BUILD_DIR:-build/fuzz}"
FUZZ_ZONES="${FUZZ_ZONES:-Europe/Berlin Australia/Lord_Howe}"

# clang 14 and its runtime libraries (libFuzzer and the sanitizers).
fuzz_ensure_deps() {
  local missing=()
  for p in clang libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
fuzz_ensure_deps

cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$BUILD_DIR/logs"
failed=()

# run_target NAME LABEL SECONDS [ENV...]: one libFuzzer run of target NAME, its log called LABEL.
run_target() {
  local name="$1" label="$2" seconds="$3"
  shift 3
  local work="$BUILD_DIR/corpus/$name" artifacts="$BUILD_DIR/artifacts/$name/" log="$BUILD_DIR/logs/$label.log"
  mkdir -p "$work" "$artifacts"
  local limit=(-max_total_time="$seconds")
  if [ "$seconds" = "0" ]; then limit=(-runs=0); fi
  echo "=== $label: ${seconds}s"
  if env "$@" "$BUILD_DIR/$name" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' '
    echo
  else
    echo "!!! $label failed; the end of $log:"
    tail -n 60 "$log"
    failed+=("$label")
  fi
}

for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  if [ "$name" = "cron_line_fuzz" ]; then
    zones=($FUZZ_ZONES)
    share=$(( SECONDS_EACH / ${#zones[@]} ))
    if [ "$SECONDS_EACH" != "0" ] && [ "$share" -lt 1 ]; then share=1; fi
    for zone in "${zones[@]}"; do
      run_target "$name" "$name-${zone//\//_}" "$share" TZ="$zone"
    done
  else
    run_target "$name" "$name" "$SECONDS_EACH"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed"
