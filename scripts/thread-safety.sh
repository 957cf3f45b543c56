#!/usr/bin/env bash
# Builds the library, the daemon, the tools and the tests with clang and its thread-safety
# analysis as errors: a field marked GUARDED_BY that is touched without its lock, or a function
# marked REQUIRES called without it, fails the build (utils/utils_thread_annotations.h). Runs
# nothing. Installs clang 14 with apt-get when it is missing.
#
# Environment:
#   BUILD_DIR  build directory (default build/thread-safety)
#   JOBS       parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps

# clang 14, the same way deps.sh installs the build's packages.
if ! dpkg-query -W -f='${Status}' clang-14 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: clang-14" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq </dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-14 </dev/null >/dev/null
fi

BUILD_DIR="${BUILD_DIR:-build/thread-safety}"
JOBS="${JOBS:-$(nproc)}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DJOBRUNNER_WERROR=ON -DJOBRUNNER_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
