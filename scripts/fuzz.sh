#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 under AddressSanitizer+UndefinedBehaviorSanitizer
# and runs each for SECONDS seconds (default 60; 0 only replays the seeds), starting from its seeds
# in fuzz/corpus/<target>/. The cron target shares its SECONDS among the local zones in FUZZ_ZONES,
# one run each.
#
# The seeds are copied into a scratch corpus, BUILD_DIR/corpus/<target>/, and the fuzzer adds what
# it finds there only, so the committed seeds never change behind anyone's back (copy a new input
# into fuzz/corpus/ by hand to keep it). Exits non-zero when any target crashes, leaks, hangs or
# breaks one of its invariants, and prints where the input that did it was saved (under
# BUILD_DIR/artifacts/<target>/) and how to replay it; each run's output is in BUILD_DIR/logs/.
#
# Installs clang 14 and its runtime libraries (libFuzzer, the sanitizers) with apt-get when they
# are missing; needs no terminal and no input.
#
# Environment:
#   BUILD_DIR   build directory (default build/fuzz)
#   FUZZ_ZONES  local zones for the cron target (default "Europe/Berlin Australia/Lord_Howe")
#   JOBS        parallel build jobs (default: number of cores)
#   FUZZ_SEED   libFuzzer's random seed (default: a new one each run); a fixed seed makes a run
#               repeat the same search, as far as its time allows
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/deps.sh
jobrunner_ensure_deps

SECONDS_EACH="${1:-60}"
BUILD_DIR="$(realpath -m "${BUILD_DIR:-build/fuzz}")"
FUZZ_ZONES="${FUZZ_ZONES:-Europe/Berlin Australia/Lord_Howe}"
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

# clang 14 and its runtime libraries.
jobrunner_ensure_packages clang-14 libclang-rt-14-dev llvm-14

cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -x /usr/bin/llvm-symbolizer-14 ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14; fi

mkdir -p "$BUILD_DIR/logs"
failed=()
summary=()

# run_target NAME LABEL SECONDS [ENV...]: one libFuzzer run of target NAME, its log called LABEL.
run_target() {
  local name="$1" label="$2" seconds="$3"
  shift 3
  local work="$BUILD_DIR/corpus/$name" artifacts="$BUILD_DIR/artifacts/$name/" log="$BUILD_DIR/logs/$label.log"
  mkdir -p "$work" "$artifacts"
  # The scratch corpus starts from the committed seeds (plus what earlier runs found).
  cp -f "$root/fuzz/corpus/$name"/* "$work"/
  local limit=(-max_total_time="$seconds")
  if [ "$seconds" = "0" ]; then limit=(-runs=0); fi
  if [ -n "${FUZZ_SEED:-}" ]; then limit+=(-seed="$FUZZ_SEED"); fi
  echo "=== $label: ${seconds}s"
  if env "$@" "$BUILD_DIR/$name" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" </dev/null >"$log" 2>&1; then
    local execs cov corp
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)"
    corp="$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 || true)"
    summary+=("$label: ok, ${execs:-?} runs, ${cov:-cov: ?}, ${corp:-corp: ?}")
    echo "${summary[-1]}"
  else
    echo "!!! $label failed; the end of $log:"
    tail -n 40 "$log"
    local saved
    saved="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")"
    if [ -n "$saved" ]; then
      while IFS= read -r f; do
        echo "!!! the input is saved in $f"
        echo "!!! replay it with: $(printf '%q ' env "$@")$BUILD_DIR/$name $f"
      done <<<"$saved"
    else
      echo "!!! no input was saved; see $log"
    fi
    summary+=("$label: FAILED, input: ${saved:-none} (log $log)")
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

echo "=== fuzzing summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed"
