#!/usr/bin/env bash
# Opens the status page in a real browser: installs Chromium if it is missing, builds the
# listener's test and runs its browser case, which serves a known state on 127.0.0.1, loads the
# page in headless Chromium (--dump-dom) and reads the table back.
#
# Where Chromium cannot start (no package, a sandbox or kernel that refuses it) the case is
# skipped with the browser's own words, and this script says so and exits 0: a machine without a
# browser is not a fault of the page. Any other failure exits non-zero.
#
# Environment:
#   BUILD_DIR  build directory (default build/browser)
#   BROWSER    the browser program (default chromium)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps
jobrunner_ensure_browser_deps || echo "browser-check: chromium could not be installed" >&2

BUILD_DIR="${BUILD_DIR:-build/browser}"
BROWSER="${BROWSER:-chromium}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target daemon_http_test -j "${JOBS:-2}"

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
JOBRUNNER_BROWSER="$BROWSER" "$BUILD_DIR/daemon_http_test" --gtest_filter='*ABrowserShowsThePageTable*' \
  --gtest_brief=0 | tee "$out"
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "browser-check: SKIPPED, the browser could not run here (see above)" >&2
fi
