#!/usr/bin/env bash
# Builds everything (library, daemon, tools, tests, benchmarks) and runs the whole test suite.
# Exits non-zero on any build or test failure.
#
# Environment:
#   BUILD_DIR  build directory (default build/test, or build/<sanitizer> when SANITIZE is set)
#   SANITIZE   sanitizers to build with: "address,undefined" or "thread" (default none)
#   WERROR     1 to turn warnings into errors (default 0; CI sets 1)
#   JOBS       parallel build and test jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps

SANITIZE="${SANITIZE:-}"
WERROR="${WERROR:-0}"
JOBS="${JOBS:-$(nproc)}"
if [ -n "$SANITIZE" ]; then
  BUILD_DIR="${BUILD_DIR:-build/${SANITIZE//,/-}}"
else
  BUILD_DIR="${BUILD_DIR:-build/test}"
fi
werror=OFF
[ "$WERROR" = "1" ] && werror=ON

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJOBRUNNER_WERROR="$werror" -DJOBRUNNER_SANITIZE="$SANITIZE" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"

# A sanitizer report must fail the test that produced it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600
