#!/usr/bin/env bash
# Builds the Debian package from a Release build: build/package/jobrunner_<version>_<arch>.deb.
# Prints the package's path as its last line. Installs the Debian packages it needs with apt-get.
#
# The build uses Debian's hardening flags (dpkg-buildflags), the prefix /usr, and neither tests
# nor benchmarks; cpack strips the programs and computes their dependencies with dpkg-shlibdeps.
#
# Environment:
#   BUILD_DIR  build directory (default build/package)
#   JOBS       parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps
jobrunner_ensure_packages scdoc dpkg-dev fakeroot file binutils

BUILD_DIR="${BUILD_DIR:-build/package}"
JOBS="${JOBS:-$(nproc)}"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

# The flags are read when the build directory is first configured; start afresh so a change of
# flags or prefix cannot be lost in an old cache.
rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DJOBRUNNER_BUILD_TESTS=OFF -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && fakeroot cpack -G DEB >/dev/null)

shopt -s nullglob
debs=("$BUILD_DIR"/jobrunner_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "expected one package in $BUILD_DIR, found ${#debs[@]}" >&2
  exit 1
fi
echo "${debs[0]}"
