#!/usr/bin/env bash
# Builds the library, the daemon, the tools and the tests with clang and its thread-safety
# analysis as errors: a field marked GUARDED_BY that is touched without its lock, or a function
# marked REQUIRES called without it, fails the build (utils/utils_thread_annotations.h). The
# build is a debug one, so it then runs the tests of the checks that only debug builds make (a
# loop-only step of the scheduler called from another thread). Installs clang 14 with apt-get
# when it is missing.
#
# Environment:
#   BUILD_DIR  build directory (default build/thread-safety)
#   JOBS       parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps

jobrunner_ensure_packages clang-14

BUILD_DIR="${BUILD_DIR:-build/thread-safety}"
JOBS="${JOBS:-$(nproc)}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DJOBRUNNER_WERROR=ON -DJOBRUNNER_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Release builds skip these; here they must run and pass.
ctest --test-dir "$BUILD_DIR" --output-on-failure -R 'RefusesOtherThreads|ThreadOnlyStepsRefuse'
