#!/usr/bin/env bash
# Builds the Debian package and checks it the way a user meets it:
#   - lintian reports no error and no warning;
#   - unpacked into a scratch root (dpkg -x, nothing is installed on this machine), the shipped
#     programs answer --version, and jobrunner-check accepts the shipped (empty) configuration
#     and finds exactly the one deliberate parse failure in the shipped example;
#   - every shipped manual page renders without a groff warning;
#   - systemd-analyze verify accepts both units (the plain one and the supervisor's), where that
#     program exists; the supervisor's defaults file is a conffile;
#   - a source install under another prefix writes units that name that prefix.
# Exits non-zero at the first failed check. Installs the Debian packages it needs with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_packages lintian dpkg-dev fakeroot man-db groff scdoc

BUILD_DIR="${BUILD_DIR:-build/package}"
export BUILD_DIR

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

step "building the package"
deb="$(scripts/package.sh | tail -n 1)"
[ -f "$deb" ] || fail "scripts/package.sh named no package file (got '$deb')"
echo "$deb"
version="$(dpkg-deb -f "$deb" Version)"

step "lintian"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian found errors or warnings"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
dpkg -x "$deb" "$root"

step "installed programs: --version"
# A bounded wait: a daemon that took the option for a configuration path would run for ever.
for prog in usr/sbin/jobrunner usr/bin/jobrunner-check usr/sbin/jobrunner-ha; do
  name="$(basename "$prog")"
  rc=0
  out="$(timeout 30 "$root/$prog" --version 2>"$tmp/stderr")" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name --version exited with status $rc: $(cat "$tmp/stderr")"
  [[ "$out" =~ ^$name\ ${version//./\\.}\ \(built\ [0-9]{14}\)$ ]] ||
    fail "$name --version printed '$out', expected '$name $version (built YYYYMMDDhhmmss)'"
  echo "$out"
done

step "jobrunner-check on the installed configuration"
check="$root/usr/bin/jobrunner-check"
rc=0
out="$("$check" "$root/etc/jobrunner/jobrunner.conf" 2>&1)" || rc=$?
[ "$rc" -eq 0 ] || fail "the shipped configuration: exit status $rc, expected 0: $out"
grep -q '^0 non-empty lines: 0 become schedules, 0 fail' <<<"$out" ||
  fail "the shipped configuration is not empty: $out"

step "jobrunner-check on the installed example"
# The example holds one line that begins with "#" on purpose (the language has no comments):
# exactly that line must fail, as a parse failure, and the other three must become schedules.
example="$root/usr/share/doc/jobrunner/examples/jobrunner.conf"
rc=0
out="$("$check" --json "$example" 2>&1)" || rc=$?
[ "$rc" -eq 1 ] || fail "the example: exit status $rc, expected 1: $out"
errors="$(grep -c '"error":"' <<<"$out" || true)"
fine="$(grep -c '"error":null' <<<"$out" || true)"
[ "$errors" -eq 1 ] && [ "$fine" -eq 3 ] ||
  fail "the example: $errors failing and $fine good lines, expected 1 and 3: $out"
grep -q '"line":3,.*"error":"解析失败:# ' <<<"$out" ||
  fail "the example: line 3 is not the parse failure: $out"

step "manual pages"
shopt -s nullglob
pages=("$root"/usr/share/man/man*/*.gz)
[ ${#pages[@]} -gt 0 ] || fail "the package holds no manual page"
scripts/check-man.sh "${pages[@]}"

step "systemd units"
unit="$root/lib/systemd/system/jobrunner.service"
ha_unit="$root/lib/systemd/system/jobrunner-ha.service"
grep -qx 'ExecStart=/usr/sbin/jobrunner /etc/jobrunner/jobrunner.conf' "$unit" ||
  fail "the unit does not start /usr/sbin/jobrunner on /etc/jobrunner/jobrunner.conf"
[ -f "$ha_unit" ] || fail "the package holds no jobrunner-ha.service"
grep -qx 'ExecStart=/usr/sbin/jobrunner-ha $JOBRUNNER_HA_OPTS /etc/jobrunner/jobrunner.conf' "$ha_unit" ||
  fail "the supervisor's unit does not start /usr/sbin/jobrunner-ha on /etc/jobrunner/jobrunner.conf"
grep -qx 'EnvironmentFile=-/etc/default/jobrunner-ha' "$ha_unit" ||
  fail "the supervisor's unit does not read /etc/default/jobrunner-ha"
# Administrators edit the defaults file; it must survive upgrades.
dpkg-deb -e "$deb" "$tmp/control"
grep -qx '/etc/default/jobrunner-ha' "$tmp/control/conffiles" ||
  fail "/etc/default/jobrunner-ha is not a conffile"
[ -f "$root/etc/default/jobrunner-ha" ] || fail "the package holds no /etc/default/jobrunner-ha"
if command -v systemd-analyze >/dev/null; then
  # The units name programs under /usr/sbin, which are not installed here: point copies of them
  # at the unpacked programs, and let their Documentation= pages be found in the unpacked root.
  # Both are verified together, as systemd loads them (the supervisor's conflicts with the other).
  mkdir -p "$tmp/unit"
  for u in "$unit" "$ha_unit"; do
    sed -e "s#/usr/sbin/#$root/usr/sbin/#" -e "s#/etc/default/#$root/etc/default/#" "$u" \
      >"$tmp/unit/$(basename "$u")"
  done
  MANPATH="$root/usr/share/man" systemd-analyze verify "$tmp/unit/jobrunner.service" \
    "$tmp/unit/jobrunner-ha.service" || fail "systemd-analyze verify rejected a unit"
  echo "systemd-analyze verify: ok"
else
  echo "systemd-analyze not present; units not verified"
fi

step "source install under another prefix"
# The same build, configured for /usr/local and installed with --prefix: the unit is written at
# install time and must name the prefix it was installed under.
cmake -S . -B "$BUILD_DIR" -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
prefix="$tmp/prefix"
cmake --install "$BUILD_DIR" --prefix "$prefix" >/dev/null
grep -qx "ExecStart=$prefix/sbin/jobrunner $prefix/etc/jobrunner/jobrunner.conf" \
  "$prefix/lib/systemd/system/jobrunner.service" ||
  fail "the unit of the source install does not name $prefix: $(grep ExecStart "$prefix/lib/systemd/system/jobrunner.service")"
grep -qx "ExecStart=$prefix/sbin/jobrunner-ha \$JOBRUNNER_HA_OPTS $prefix/etc/jobrunner/jobrunner.conf" \
  "$prefix/lib/systemd/system/jobrunner-ha.service" ||
  fail "the supervisor's unit of the source install does not name $prefix"
grep -qx "EnvironmentFile=-$prefix/etc/default/jobrunner-ha" "$prefix/lib/systemd/system/jobrunner-ha.service" ||
  fail "the supervisor's unit of the source install does not read $prefix/etc/default/jobrunner-ha"
[ -f "$prefix/etc/default/jobrunner-ha" ] || fail "the source install has no $prefix/etc/default/jobrunner-ha"
[ -f "$prefix/etc/jobrunner/jobrunner.conf" ] || fail "the source install has no configuration file"
"$prefix/bin/jobrunner-check" "$prefix/etc/jobrunner/jobrunner.conf" >/dev/null ||
  fail "jobrunner-check of the source install rejects its configuration"

echo "package checks passed: $deb"
