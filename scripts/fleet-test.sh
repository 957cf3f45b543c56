#!/usr/bin/env bash
# Fleet test: three machines, one etcd, exactly one active daemon.
#
# Starts a single-member etcd on 127.0.0.1 (free ports, scratch data directory) and three
# jobrunner-ha supervisors, each in a working directory of its own standing for one machine, all on
# one configuration that launches a recorder every second. The recorder appends "<machine> <unix
# ns>" to one shared record. Then:
#   1. every second is launched by exactly one machine;
#   2. SIGKILL of the active supervisor: its daemon dies with it, another machine takes over;
#   3. SIGSTOP of the active supervisor past the TTL: its daemon stops launching on its own,
#      another machine takes over, and after SIGCONT no second is launched twice; then SIGTERM of
#      the new active one: it exits 0 and gives the lease back, so the last machine takes over;
#   4. etcd killed: no daemon launches later than one TTL after.
# Prints the takeover times, the seconds missed at each takeover and the seconds launched by two
# machines (must be 0); exits non-zero when a check fails. Takes about two minutes. Every process
# it started is killed on exit, also on failure; the scratch directory is kept on failure.
#
# Environment: BUILD_DIR (default build/test), TTL (lease TTL in seconds, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps
jobrunner_ensure_fleet_deps

BUILD_DIR="${BUILD_DIR:-build/test}"
TTL="${TTL:-5}"
KEY=/jobrunner-fleet-test/active
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target jobrunner jobrunner-ha jr_fleet_recorder >/dev/null
BIN="$(cd "$BUILD_DIR" && pwd)"

WORK="$(mktemp -d /tmp/jobrunner-fleet.XXXXXX)"
REC="$WORK/record"
ETCD_PID=""
declare -A SUP=()   # machine -> supervisor pid (also its process group: started with setsid)
FAILED=0

cleanup() {
  local m
  for m in "${!SUP[@]}"; do
    kill -CONT "${SUP[$m]}" 2>/dev/null || true
    kill -KILL -- "-${SUP[$m]}" 2>/dev/null || true
  done
  if [ -n "$ETCD_PID" ]; then kill -KILL "$ETCD_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ "$FAILED" = 0 ]; then
    rm -rf "$WORK"
  else
    echo "logs kept in $WORK" >&2
  fi
}
trap cleanup EXIT
trap 'FAILED=1; exit 1' INT TERM

fail() {
  FAILED=1
  echo "FAIL: $*" >&2
  local m
  for m in m1 m2 m3; do
    echo "--- $m.log (last lines)" >&2
    tail -n 8 "$WORK/$m.log" >&2 || true
  done
  exit 1
}

now() { date +%s.%N; }

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p hex
  while :; do
    p=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$p")
    if ! grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

# Launches in the record as "machine seconds" lines, in time order.
launches() { awk '{ printf "%s %.6f\n", $1, $2 / 1e9 }' "$REC" 2>/dev/null | sort -k2,2n; }
# The machine of the latest launch.
latest_machine() { launches | tail -n 1 | cut -d' ' -f1; }
# How many launches machine $1 made after moment $2 ("*" for any machine).
launches_after() { launches | awk -v m="$1" -v t="$2" '($1 == m || m == "*") && $2 > t' | wc -l; }
# The first launch moment after $2 by a machine other than $1, or nothing.
first_other_after() { launches | awk -v m="$1" -v t="$2" '$1 != m && $2 > t { print $2; exit }'; }

# Waits up to $1 seconds for the command "$2..." to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.2
  done
}

CLIENT_PORT=$(free_port)
PEER_PORT=$(free_port)
while [ "$PEER_PORT" = "$CLIENT_PORT" ]; do PEER_PORT=$(free_port); done
ENDPOINT="http://127.0.0.1:$CLIENT_PORT"
etcd --name fleet --data-dir "$WORK/etcd" \
  --listen-client-urls "$ENDPOINT" --advertise-client-urls "$ENDPOINT" \
  --listen-peer-urls "http://127.0.0.1:$PEER_PORT" --initial-advertise-peer-urls "http://127.0.0.1:$PEER_PORT" \
  --initial-cluster "fleet=http://127.0.0.1:$PEER_PORT" >"$WORK/etcd.log" 2>&1 &
ETCD_PID=$!
etcd_healthy() { ETCDCTL_API=3 etcdctl --endpoints "$ENDPOINT" --command-timeout=2s endpoint health >/dev/null 2>&1; }
wait_for 30 etcd_healthy || fail "etcd did not start (see $WORK/etcd.log)"
echo "etcd on $ENDPOINT (pid $ETCD_PID), lease TTL $TTL s"

echo "0-59 $BIN/jr_fleet_recorder" >"$WORK/jobrunner.conf"
start_machine() {
  local m=$1
  mkdir -p "$WORK/$m"
  # exec keeps the pid: the supervisor leads a process group holding its watchdog and daemon.
  (cd "$WORK/$m" && exec env JR_RECORD="$REC" JR_MACHINE="$m" setsid "$BIN/jobrunner-ha" \
    --endpoints "http://127.0.0.1:1,$ENDPOINT" --key "$KEY" --ttl "$TTL" --name "$m" \
    "$WORK/jobrunner.conf" >"$WORK/$m.log" 2>&1) &
  SUP[$m]=$!
}
for m in m1 m2 m3; do start_machine "$m"; done
# Processes left in machine $1's group besides its supervisor (the watchdog and the daemon).
helpers_of() { pgrep -g "${SUP[$1]}" | grep -vx "${SUP[$1]}" | wc -l; }

# 1. One active machine.
has_launches() { [ "$(launches_after '*' 0)" -gt 0 ]; }
wait_for 30 has_launches || fail "no launch within 30 s"
T0=$(launches | head -n 1 | cut -d' ' -f2)
sleep 10
T1=$(now)
A1=$(latest_machine)
read -r STEADY_MACHINES STEADY_LAUNCHES STEADY_SECONDS < <(launches | awk -v a="$T0" -v b="$T1" '
  $2 >= int(a) + 1 && $2 < int(b) { n++; seen[$1] = 1 }
  END { k = 0; for (m in seen) k++; print k, n, int(b) - int(a) - 1 }')
echo "steady: $STEADY_LAUNCHES launches in $STEADY_SECONDS s, by $STEADY_MACHINES machine(s), active $A1"
[ "$STEADY_MACHINES" = 1 ] || fail "$STEADY_MACHINES machines launched at once"
[ $((STEADY_LAUNCHES - STEADY_SECONDS)) -le 2 ] && [ $((STEADY_SECONDS - STEADY_LAUNCHES)) -le 2 ] ||
  fail "$STEADY_LAUNCHES launches in $STEADY_SECONDS s"

# 2. SIGKILL of the active supervisor: its watchdog and daemon die with it.
T_KILL=$(now)
# (Waited for inside the redirection, so that the shell's "Killed" notice does not clutter the output.)
{ kill -KILL "${SUP[$A1]}"; wait "${SUP[$A1]}"; } 2>/dev/null || true
no_helpers() { [ "$(helpers_of "$1")" = 0 ]; }
wait_for 10 no_helpers "$A1" || fail "the daemon of killed $A1 outlived its supervisor"
other_launched() { [ -n "$(first_other_after "$1" "$2")" ]; }
wait_for 30 other_launched "$A1" "$T_KILL" || fail "no takeover within 30 s of killing $A1"
T_NEW=$(first_other_after "$A1" "$T_KILL")
TAKEOVER_KILL=$(awk -v a="$T_KILL" -v b="$T_NEW" 'BEGIN { printf "%.2f", b - a }')
LATE=$(launches_after "$A1" "$(awk -v t="$T_KILL" 'BEGIN { printf "%.3f", t + 1.5 }')")
[ "$LATE" = 0 ] || fail "killed $A1 still launched $LATE times"
unset 'SUP[$A1]'
sleep 6
A2=$(latest_machine)
echo "SIGKILL of $A1: $A2 took over after $TAKEOVER_KILL s"

# 3. SIGSTOP of the active supervisor past the TTL, then SIGCONT.
T_STOP=$(now)
kill -STOP "${SUP[$A2]}"
wait_for 30 other_launched "$A2" "$T_STOP" || fail "no takeover within 30 s of freezing $A2"
T_NEW=$(first_other_after "$A2" "$T_STOP")
TAKEOVER_STOP=$(awk -v a="$T_STOP" -v b="$T_NEW" 'BEGIN { printf "%.2f", b - a }')
past_ttl() { awk -v t="$T_STOP" -v ttl="$TTL" -v n="$(now)" 'BEGIN { exit !(n > t + ttl + 2) }'; }
wait_for 30 past_ttl
kill -CONT "${SUP[$A2]}"
T_CONT=$(now)
standing_by_again() { grep -q "lost" "$WORK/$A2.log" && tail -n 1 "$WORK/$A2.log" | grep -q "standing by"; }
wait_for 30 standing_by_again || fail "$A2 did not go back to standing by after SIGCONT"
sleep 4
A3=$(latest_machine)
LATE=$(launches_after "$A2" "$(awk -v t="$T_STOP" -v ttl="$TTL" 'BEGIN { printf "%.3f", t + ttl }')")
[ "$LATE" = 0 ] || fail "frozen $A2's daemon launched $LATE times more than one TTL after the freeze"
[ "$(helpers_of "$A2")" = 0 ] || fail "resumed $A2 runs a daemon while $A3 is active"
FROZEN_LAST=$(launches | awk -v m="$A2" -v t="$T_STOP" '$1 == m { last = $2 } END { printf "%.2f", last - t }')
echo "SIGSTOP of $A2: its daemon's last launch $FROZEN_LAST s after the freeze; $A3 took over after $TAKEOVER_STOP s; $A2 resumed $(awk -v a="$T_STOP" -v b="$T_CONT" 'BEGIN { printf "%.1f", b - a }') s later and stands by"

# 3b. SIGTERM of the active supervisor: it kills its daemon, gives the lease back and exits 0,
# so the next machine need not wait for the TTL.
T_TERM=$(now)
kill -TERM "${SUP[$A3]}"
TERM_STATUS=0
wait "${SUP[$A3]}" || TERM_STATUS=$?
[ "$TERM_STATUS" = 0 ] || fail "$A3 exited with status $TERM_STATUS after SIGTERM"
unset 'SUP[$A3]'
wait_for 30 other_launched "$A3" "$T_TERM" || fail "no takeover within 30 s of stopping $A3"
T_NEW=$(first_other_after "$A3" "$T_TERM")
TAKEOVER_TERM=$(awk -v a="$T_TERM" -v b="$T_NEW" 'BEGIN { printf "%.2f", b - a }')
LATE=$(launches_after "$A3" "$(awk -v t="$T_TERM" 'BEGIN { printf "%.3f", t + 1.5 }')")
[ "$LATE" = 0 ] || fail "stopped $A3 still launched $LATE times"
sleep 3
echo "SIGTERM of $A3: exit status 0, $(latest_machine) took over after $TAKEOVER_TERM s"

# 4. etcd goes away: the active daemon stops within the TTL, and nobody launches.
T_ETCD=$(now)
{ kill -KILL "$ETCD_PID"; wait "$ETCD_PID"; } 2>/dev/null || true
ETCD_PID=""
sleep $((TTL + 4))
LATE=$(launches_after '*' "$(awk -v t="$T_ETCD" -v ttl="$TTL" 'BEGIN { printf "%.3f", t + ttl }')")
[ "$LATE" = 0 ] || fail "$LATE launches more than one TTL after etcd went away"
for m in "${!SUP[@]}"; do
  [ "$(helpers_of "$m")" = 0 ] || fail "$m still runs a daemon without etcd"
  kill -0 "${SUP[$m]}" 2>/dev/null || fail "supervisor $m exited without etcd"
done
LAST=$(launches_after '*' 0 >/dev/null; launches | tail -n 1 | cut -d' ' -f2)
echo "etcd killed: last launch $(awk -v a="$T_ETCD" -v b="$LAST" 'BEGIN { printf "%.2f", b - a }') s after, none later"

# Whole record: a second launched by two machines, and the seconds missed at each takeover.
read -r DOUBLED MISSED HANDOVERS < <(launches | awk '
  { s = int($2); if (!((s, $1) in seen)) { seen[s, $1] = 1; count[s]++ } }
  prev != "" && $1 != prev { missed += s - int(prevt) - 1; handovers++ }
  { prev = $1; prevt = $2 }
  END { d = 0; for (s in count) if (count[s] > 1) d++; print d, missed + 0, handovers + 0 }')
echo "fleet: takeover after SIGKILL $TAKEOVER_KILL s, after SIGSTOP $TAKEOVER_STOP s, after SIGTERM $TAKEOVER_TERM s;" \
  "$HANDOVERS handovers, $MISSED seconds missed in them; seconds launched by two machines: $DOUBLED"
[ "$DOUBLED" = 0 ] || fail "$DOUBLED seconds were launched by two machines"
[ "$HANDOVERS" = 3 ] || fail "$HANDOVERS handovers where 3 were caused"
echo "fleet test passed"
