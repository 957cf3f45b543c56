#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 under AddressSanitizer+UndefinedBehaviorSanitizer
# and runs each for SECONDS seconds (default 60; 0 only replays the seeds), starting from its seeds
# in fuzz/corpus/<target>/. The cron target shares its SECONDS among the local zones in FUZZ_ZONES,
# one run each. With FUZZ_RUNS set, each target stops after that many executions instead (shared
# the same way), however long it takes: the long runs, e.g. FUZZ_RUNS=10000000 scripts/fuzz.sh.
#
# scripts/fuzz.sh --merge keeps what the runs found: for each target it adds to fuzz/corpus/<target>/
# those inputs of the scratch corpus that reach coverage the committed ones do not (libFuzzer's
# -merge=1, under each of FUZZ_ZONES for the cron target). Commit the new files by hand.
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
#   FUZZ_RUNS   executions per target instead of a time limit (default unset)
#   FUZZ_TARGETS  the targets to build and run or merge, e.g. "duration_fuzz cron_line_fuzz"
#               (default every fuzz/*_fuzz.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/deps.sh
jobrunner_ensure_deps

MERGE=0
if [ "${1:-}" = "--merge" ]; then
  MERGE=1
  shift
fi
SECONDS_EACH="${1:-60}"
BUILD_DIR="$(realpath -m "${BUILD_DIR:-build/fuzz}")"
FUZZ_ZONES="${FUZZ_ZONES:-Europe/Berlin Australia/Lord_Howe}"
usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] | scripts/fuzz.sh --merge" >&2
  exit 2
}
if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || [ $# -gt 1 ] || { [ "$MERGE" = 1 ] && [ $# -gt 0 ]; }; then usage; fi
if [ -n "${FUZZ_RUNS:-}" ] && ! [[ "$FUZZ_RUNS" =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_RUNS must be a positive number of executions" >&2
  exit 2
fi
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for name in $FUZZ_TARGETS; do
    if ! [ -f "fuzz/$name.cpp" ]; then
      echo "no fuzz target $name (there are: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=($FUZZ_TARGETS)
fi

# clang 14 and its runtime libraries.
jobrunner_ensure_packages clang-14 libclang-rt-14-dev llvm-14

cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -x /usr/bin/llvm-symbolizer-14 ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14; fi

mkdir -p "$BUILD_DIR/logs"
failed=()
summary=()

# run_target NAME LABEL SECONDS RUNS [ENV...]: one libFuzzer run of target NAME, its log called
# LABEL, for SECONDS or, when RUNS is not empty, for RUNS executions.
run_target() {
  local name="$1" label="$2" seconds="$3" runs="$4"
  shift 4
  local work="$BUILD_DIR/corpus/$name" artifacts="$BUILD_DIR/artifacts/$name/" log="$BUILD_DIR/logs/$label.log"
  mkdir -p "$work" "$artifacts"
  # The scratch corpus starts from the committed seeds (plus what earlier runs found).
  cp -f "$root/fuzz/corpus/$name"/* "$work"/
  local limit=(-max_total_time="$seconds") what="${seconds}s"
  if [ "$seconds" = "0" ]; then limit=(-runs=0); fi
  if [ -n "$runs" ]; then limit=(-runs="$runs") what="$runs runs"; fi
  if [ -n "${FUZZ_SEED:-}" ]; then limit+=(-seed="$FUZZ_SEED"); fi
  echo "=== $label: $what"
  if env "$@" "$BUILD_DIR/$name" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" </dev/null >"$log" 2>&1; then
    local execs cov corp speed
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)"
    corp="$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 || true)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
    summary+=("$label: ok, ${execs:-?} runs (${speed:-?}/s), ${cov:-cov: ?}, ${corp:-corp: ?}")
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

# merge_target NAME LABEL [ENV...]: adds to the committed corpus of NAME what its scratch corpus
# covers beyond it.
merge_target() {
  local name="$1" label="$2"
  shift 2
  local work="$BUILD_DIR/corpus/$name" keep="$root/fuzz/corpus/$name" log="$BUILD_DIR/logs/$label-merge.log"
  if ! [ -d "$work" ]; then
    summary+=("$label: nothing to merge (no $work)")
    return
  fi
  local before
  before="$(find "$keep" -type f | wc -l)"
  if env "$@" "$BUILD_DIR/$name" -merge=1 -timeout=30 -rss_limit_mb=2048 \
       "$keep" "$work" </dev/null >"$log" 2>&1; then
    local after bytes
    after="$(find "$keep" -type f | wc -l)"
    bytes="$(du -cb "$keep"/* | tail -n 1 | cut -f1)"
    summary+=("$label: $(( after - before )) new input(s) in fuzz/corpus/$name/, $after files, $bytes bytes")
  else
    summary+=("$label: merge FAILED (log $log)")
    failed+=("$label")
  fi
  echo "${summary[-1]}"
}

for name in "${targets[@]}"; do
  if [ "$name" = "cron_line_fuzz" ]; then
    zones=($FUZZ_ZONES)
    share=$(( SECONDS_EACH / ${#zones[@]} ))
    if [ "$SECONDS_EACH" != "0" ] && [ "$share" -lt 1 ]; then share=1; fi
    runs_share=""
    if [ -n "${FUZZ_RUNS:-}" ]; then runs_share=$(( (FUZZ_RUNS + ${#zones[@]} - 1) / ${#zones[@]} )); fi
    for zone in "${zones[@]}"; do
      if [ "$MERGE" = 1 ]; then
        merge_target "$name" "$name-${zone//\//_}" TZ="$zone"
      else
        run_target "$name" "$name-${zone//\//_}" "$share" "$runs_share" TZ="$zone"
      fi
    done
  elif [ "$MERGE" = 1 ]; then
    merge_target "$name" "$name"
  else
    run_target "$name" "$name" "$SECONDS_EACH" "${FUZZ_RUNS:-}"
  fi
done

echo "=== fuzzing summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
if [ "$MERGE" = 1 ]; then echo "merged; commit the new files in fuzz/corpus/ by hand"; else echo "fuzzing passed"; fi
