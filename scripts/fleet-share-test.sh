#!/usr/bin/env bash
# Fleet test of sharing one file: every line on exactly one live machine.
#
# Starts a three-member etcd on 127.0.0.1 (free ports, scratch data directories) and three
# `jobrunner-ha --share` supervisors, each in a working directory of its own standing for one
# machine, all on one file of LINES every-second lines. Each line launches a recorder that
# appends "<unix second> <line id> <machine>" to one shared record. Machine m3 reaches etcd only
# through a TCP proxy (tests/helpers/jr_ha_proxy.py) that can stop forwarding. Then, waiting
# after each change until every line is launched again:
#   1. steady state: every line launched each second by exactly one machine; the busiest
#      machine's lines against the mean;
#   2. SIGKILL of m1 (its watchdog and daemon die with it);
#   3. m4 added;
#   4. m3 cut off from etcd (the proxy goes silent): its daemon stops launching before its lease
#      can have expired; then the proxy heals and m3 joins again;
#   5. every machine restarted in turn (SIGTERM, which gives the lease back, then a new start).
# Prints the lines moved per change, the balance, the gaps (seconds a line was launched by no
# machine) and the seconds of a line launched by two machines. Fails when a line is ever launched
# in one second by two machines, when a gap exceeds TTL + 2 s, when the busiest machine runs more
# than 1.3 times the mean, or when the fleet does not recover within 60 s of a change. A gap on a
# line that did not move (the machine stalled for a second) is counted and printed, not failed:
# it says the machine was slow, not that two launched. Takes about three minutes.
# Every process it started is killed on exit; the scratch directory is kept on failure.
#
# Environment: BUILD_DIR (default build/test), TTL (default 5), LINES (default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
jobrunner_ensure_deps
jobrunner_ensure_fleet_deps

BUILD_DIR="${BUILD_DIR:-build/test}"
TTL="${TTL:-5}"
LINES="${LINES:-300}"
KEY=/jobrunner-fleet-share-test
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target jobrunner jobrunner-ha jr_ha_recorder >/dev/null
BIN="$(cd "$BUILD_DIR" && pwd)"
PROXY="$(pwd)/tests/helpers/jr_ha_proxy.py"

WORK="$(mktemp -d /tmp/jobrunner-fleet-share.XXXXXX)"
REC="$WORK/record"
EVENTS="$WORK/events"   # "<unix seconds> <change>" per change, for the analysis
declare -A SUP=()       # machine -> supervisor pid (also its process group: started with setsid)
ETCD_PIDS=()
PROXY_PID=""
FAILED=0

cleanup() {
  local m p
  for m in "${!SUP[@]}"; do kill -KILL -- "-${SUP[$m]}" 2>/dev/null || true; done
  if [ -n "$PROXY_PID" ]; then kill -KILL "$PROXY_PID" 2>/dev/null || true; fi
  for p in "${ETCD_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$FAILED" = 0 ]; then rm -rf "$WORK"; else echo "logs kept in $WORK" >&2; fi
}
trap cleanup EXIT
trap 'FAILED=1; exit 1' INT TERM

fail() {
  FAILED=1
  echo "FAIL: $*" >&2
  local m
  for m in m1 m2 m3 m4; do
    [ -f "$WORK/$m.log" ] || continue
    echo "--- $m.log (last lines)" >&2
    grep -v '\[daemon_\|\[main.cpp' "$WORK/$m.log" | tail -n 8 >&2 || true
  done
  exit 1
}

free_port() {
  local p hex
  while :; do
    p=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$p")
    if ! grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null && ! grep -qw "$p" "$WORK/ports" 2>/dev/null; then
      echo "$p" >>"$WORK/ports"
      echo "$p"
      return
    fi
  done
}

wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.5
  done
}

# A three-member etcd.
CLUSTER=""
declare -a CPORT PPORT
for i in 1 2 3; do
  CPORT[$i]=$(free_port)
  PPORT[$i]=$(free_port)
  CLUSTER+="${CLUSTER:+,}e$i=http://127.0.0.1:${PPORT[$i]}"
done
for i in 1 2 3; do
  etcd --name "e$i" --data-dir "$WORK/etcd$i" \
    --listen-client-urls "http://127.0.0.1:${CPORT[$i]}" --advertise-client-urls "http://127.0.0.1:${CPORT[$i]}" \
    --listen-peer-urls "http://127.0.0.1:${PPORT[$i]}" --initial-advertise-peer-urls "http://127.0.0.1:${PPORT[$i]}" \
    --initial-cluster "$CLUSTER" --initial-cluster-state new >"$WORK/etcd$i.log" 2>&1 &
  ETCD_PIDS+=($!)
done
DIRECT="http://127.0.0.1:${CPORT[1]},http://127.0.0.1:${CPORT[2]},http://127.0.0.1:${CPORT[3]}"
etcd_healthy() { ETCDCTL_API=3 etcdctl --endpoints "$DIRECT" --command-timeout=2s endpoint health >/dev/null 2>&1; }
wait_for 60 etcd_healthy || fail "etcd did not start (see $WORK/etcd*.log)"

# m3's way to etcd: a proxy per member.
declare -a XPORT
SPECS=()
for i in 1 2 3; do
  XPORT[$i]=$(free_port)
  SPECS+=("${XPORT[$i]}:${CPORT[$i]}")
done
python3 "$PROXY" "${SPECS[@]}" >"$WORK/proxy.log" 2>&1 &
PROXY_PID=$!
wait_for 30 grep -q ready "$WORK/proxy.log" || fail "the proxy did not start"
PROXIED="http://127.0.0.1:${XPORT[1]},http://127.0.0.1:${XPORT[2]},http://127.0.0.1:${XPORT[3]}"
echo "etcd of three members on $DIRECT; m3 through a proxy; lease TTL $TTL s; $LINES lines"

for i in $(seq 1 "$LINES"); do echo "0-59 $BIN/jr_ha_recorder L$i"; done >"$WORK/shared.conf"

CHANGE_AT=0  # the unix second of the last change: the fleet has settled only in seconds after it
event() {
  echo "$(date +%s.%N) $*" >>"$EVENTS"
  [ "$1" = settled ] || CHANGE_AT=$(date +%s)
}

start_machine() {
  local m=$1 endpoints=$DIRECT
  [ "$m" = m3 ] && endpoints=$PROXIED
  mkdir -p "$WORK/$m"
  (cd "$WORK/$m" && exec env JR_RECORD="$REC" JR_MACHINE="$m" setsid "$BIN/jobrunner-ha" --share \
    --endpoints "$endpoints" --key "$KEY" --ttl "$TTL" --name "$m" --state-dir "$WORK/$m/state" \
    "$WORK/shared.conf" >>"$WORK/$m.log" 2>&1) &
  SUP[$m]=$!
}
helpers_of() { pgrep -g "${SUP[$1]}" | grep -vx "${SUP[$1]}" | wc -l; }

# Whether every line was launched in each of the last two whole seconds, by exactly one
# machine each, by the machines in "$@" and no other, each of them launching some.
covered() {
  local s
  s=$(($(date +%s) - 1))
  [ $((s - 2)) -gt "$CHANGE_AT" ] || return 1
  tail -n $((LINES * 12)) "$REC" 2>/dev/null | awk -v s="$s" -v n="$LINES" -v ok=" $* " -v k="$#" '
    $1 == s - 1 || $1 == s - 2 { if (!(($1, $2) in who)) { who[$1, $2] = $3; c[$1]++ } else if (who[$1, $2] != $3) bad = 1
                                 if (index(ok, " " $3 " ") == 0) bad = 1
                                 if (!($3 in seen)) { seen[$3] = 1; machines++ } }
    END { exit !(!bad && c[s - 1] == n && c[s - 2] == n && machines == k) }'
}
settle() {
  wait_for 60 covered "$@" || fail "the lines were not all launched again by $* within 60 s of the change"
  event settled
  sleep 2
}

for m in m1 m2 m3; do start_machine "$m"; done
settle m1 m2 m3
event steady
sleep 6
event "m1 killed"
{ kill -KILL "${SUP[m1]}"; wait "${SUP[m1]}"; } 2>/dev/null || true
no_helpers() { [ "$(helpers_of "$1")" = 0 ]; }
wait_for 10 no_helpers m1 || fail "the daemon of killed m1 outlived its supervisor"
unset 'SUP[m1]'
settle m2 m3

event "m4 added"
start_machine m4
settle m2 m3 m4

event "m3 cut off"
kill -USR1 "$PROXY_PID"
T_CUT=$(date +%s.%N)
wait_for $((TTL + 10)) no_helpers m3 || fail "cut-off m3 still runs its daemon $((TTL + 10)) s later"
settle m2 m4
LATE=$(awk -v m=m3 -v t="$T_CUT" -v ttl="$TTL" '$3 == m && $1 > t + ttl' "$REC" | wc -l)
[ "$LATE" = 0 ] || fail "cut-off m3 launched $LATE times more than one TTL after the cut"
event "m3 back"
kill -USR2 "$PROXY_PID"
settle m2 m3 m4

for m in m2 m3 m4; do
  event "$m restarted"
  kill -TERM "${SUP[$m]}"
  STATUS=0
  wait "${SUP[$m]}" || STATUS=$?
  [ "$STATUS" = 0 ] || fail "$m exited with status $STATUS after SIGTERM"
  start_machine "$m"
  settle m2 m3 m4
done
event end

python3 - "$REC" "$EVENTS" "$TTL" "$LINES" <<'PY' || fail "the record shows a fault (above)"
import sys
from collections import defaultdict
rec, events_path, ttl, nlines = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
who = defaultdict(set)          # (second, line) -> machines
for row in open(rec):
    s, line, m = row.split()
    who[(int(s), line)].add(m)
raw = [(float(r.split(" ", 1)[0]), r.split(" ", 1)[1].strip()) for r in open(events_path)]
# Changes as (start, settled, name), from the first steady second to the end.
changes, steady_at, end_at = [], None, None
for i, (t, name) in enumerate(raw):
    if name == "steady":
        steady_at = int(t) + 1
    elif name == "end":
        end_at = int(t) - 1
    elif name != "settled" and steady_at is not None:
        settled = next(u for u, n in raw[i + 1:] if n == "settled")
        changes.append((t, settled, name))
lines = ["L%d" % i for i in range(1, nlines + 1)]
doubled = sorted((s, l, sorted(ms)) for (s, l), ms in who.items() if len(ms) > 1)
ok = True

def owners(a, b):
    """Each line's machine over whole seconds [a, b) when one machine launched it throughout."""
    out = {}
    for l in lines:
        ms = set()
        for s in range(a, b):
            ms |= who.get((s, l), set())
        out[l] = ms.pop() if len(ms) == 1 else None
    return out

own = owners(steady_at, steady_at + 5)
per = defaultdict(int)
for l, m in own.items():
    per[m] += 1
machines = [m for m in per if m is not None]
mean = nlines / len(machines)
busiest = max(per[m] for m in machines)
print("steady: lines per machine %s, busiest/mean %.2f (bound 1.30)" % (dict(sorted((m, per[m]) for m in machines)), busiest / mean))
if None in per or busiest > 1.3 * mean:
    ok = False
    print("FAIL: unbalanced, or a line without one machine in steady state")

# A line moves in a change when its machine after differs from before, or its machine stopped.
moved_in = []
for t, settled, name in changes:
    before = owners(int(t) - 2, int(t))
    after = owners(int(settled) + 1, int(settled) + 3)
    stopped = name.split()[0] if name.split()[1] in ("killed", "cut", "restarted") else None
    moved = {l for l in lines if before[l] != after[l] or before[l] == stopped}
    moved_in.append(moved)
    print("change %-14s %3d of %d lines moved (%.0f%%); all launched again %.1f s later"
          % (name + ":", len(moved), nlines, 100.0 * len(moved) / nlines, settled - t))

# Gaps: runs of whole seconds in which nobody launched a line.
move_gaps, stall_gaps, longest = 0, 0, 0
for l in lines:
    s = steady_at
    while s <= end_at:
        if who.get((s, l)):
            s += 1
            continue
        start = s
        while s <= end_at and not who.get((s, l)):
            s += 1
        length = s - start
        at_move = any(l in moved and t - 1 <= s and start <= settled + 1
                      for (t, settled, _), moved in zip(changes, moved_in))
        if at_move:
            move_gaps += 1
            longest = max(longest, length)
        else:
            stall_gaps += 1
        if length > ttl + 2:
            ok = False
            print("FAIL: line %s launched by nobody for %d s from second %d" % (l, length, start))
print("gaps: %d on moved lines, longest %d s (bound %d s); %d of one line that stayed (a stalled machine)"
      % (move_gaps, longest, ttl + 2, stall_gaps))
print("seconds of a line launched by two machines: %d" % len(doubled))
for d in doubled[:10]:
    print("  FAIL: second %d line %s by %s" % d)
if doubled:
    ok = False
sys.exit(0 if ok else 1)
PY
echo "fleet share test passed"
