#!/usr/bin/env bash
# Assembles the build context of the container image: OUT/Containerfile (packaging/container/) and
# OUT/rootfs/, the image's whole file system, since the image starts FROM scratch. Prints OUT as its
# last line. Installs the Debian packages it needs with apt-get.
#
# The root file system holds:
#   /usr/sbin/jobrunner, /usr/sbin/jobrunner-ha, /usr/bin/jobrunner-check
#                       a stripped Release build with Debian's hardening flags, as the package has
#   the shared libraries ldd names for those three, at the paths it names, and the dynamic loader
#   /etc/jobrunner/jobrunner.conf
#                       the shipped configuration (empty: it schedules nothing); mount your own
#   /usr/share/zoneinfo and /etc/localtime (UTC)
#                       the daemon reads local time through the C library, which follows TZ (a
#                       zone name under /usr/share/zoneinfo) or else /etc/localtime
#   /etc/nsswitch.conf  host names from /etc/hosts, then DNS (jobrunner-ha's etcd endpoints)
#   /tmp (1777), /var/lib/jobrunner (the working directory, where crash dumps land)
# and nothing else: no shell, no /etc/passwd (the daemon names owners by number then), no
# addr2line (crash dumps list raw addresses). Jobs can run only the three programs unless you add
# more to the image.
#
# Environment:
#   BUILD_DIR  the Release build directory (default build/container-release)
#   OUT        the build context, made afresh (default build/container)
#   JOBS       parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/deps.sh
jobrunner_ensure_deps
jobrunner_ensure_packages dpkg-dev binutils tzdata

BUILD_DIR="$(realpath -m "${BUILD_DIR:-build/container-release}")"
OUT="$(realpath -m "${OUT:-build/container}")"
JOBS="${JOBS:-$(nproc)}"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DJOBRUNNER_BUILD_TESTS=OFF -DJOBRUNNER_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target jobrunner jobrunner-check jobrunner-ha >&2

rm -rf "$OUT"
fs="$OUT/rootfs"
mkdir -p "$fs"/usr/sbin "$fs"/usr/bin "$fs"/etc/jobrunner "$fs"/usr/share "$fs"/var/lib/jobrunner \
  "$fs"/tmp "$fs"/proc "$fs"/sys "$fs"/dev
chmod 1777 "$fs/tmp"

install -m 0755 -s "$BUILD_DIR/jobrunner" "$fs/usr/sbin/jobrunner"
install -m 0755 -s "$BUILD_DIR/jobrunner-ha" "$fs/usr/sbin/jobrunner-ha"
install -m 0755 -s "$BUILD_DIR/jobrunner-check" "$fs/usr/bin/jobrunner-check"

# Every library the loader will map, at the path ldd found it (the loader searches the same
# directories inside the image), and the loader itself; "=> not found" stops the build.
libs=()
for prog in jobrunner jobrunner-ha jobrunner-check; do
  out="$(ldd "$BUILD_DIR/$prog")"
  if grep -q 'not found' <<<"$out"; then
    echo "ldd cannot resolve every library of $prog:" >&2
    echo "$out" >&2
    exit 1
  fi
  while read -r lib; do libs+=("$lib"); done < <(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' <<<"$out")
done
for lib in $(printf '%s\n' "${libs[@]}" | sort -u); do
  mkdir -p "$fs$(dirname "$lib")"
  cp -L "$lib" "$fs$lib"
done

install -m 0644 packaging/jobrunner.conf "$fs/etc/jobrunner/jobrunner.conf"
cp -a /usr/share/zoneinfo "$fs/usr/share/zoneinfo"
ln -s ../usr/share/zoneinfo/Etc/UTC "$fs/etc/localtime"
printf 'hosts: files dns\n' >"$fs/etc/nsswitch.conf"
chmod 0644 "$fs/etc/nsswitch.conf"

cp packaging/container/Containerfile "$OUT/Containerfile"
echo "rootfs: $(du -sh "$fs" | cut -f1) in $(find "$fs" -type f | wc -l) files" >&2
echo "$OUT"
