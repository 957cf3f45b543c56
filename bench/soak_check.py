"""Soak run of the jobrunner daemon (see bench/soak.sh): drives it, then accounts for every launch.

Usage: soak_check.py DAEMON RECORDER SPAWN_RATE MINUTES PER_SECOND PER_TWO_SECONDS
       soak_check.py --replay DIR    (accounts again for a run kept with SOAK_KEEP=DIR)

Capacity. Before the daemon starts, SPAWN_RATE launches the recorder from 2 x cores threads for
2 s with no daemon involved. That is the most launches a second this machine can do; when the
soak asks for more, the report says so first, since lost and late launches then measure the
machine rather than the daemon.

Accounting. Each schedule owes one launch per due second: every second for "0-59", every even
second for "0/2". A firing lands anywhere inside its second (a schedule keeps the fraction of a
second of the moment it was armed), and a launch comes later still (executor, thread, process
start), so a launch is matched to a due second at most MAX_LATE s before it. The matching is the
order-preserving assignment of a schedule's launches to its due seconds that costs least: a
launch costs its lateness in seconds, an unmatched owed due second or an unmatched launch costs
PENALTY. An owed due second left unmatched is lost; a launch left unmatched is a duplicate.

Reloads. A reload stops every schedule and then creates it anew, and a new schedule first fires
at least 1.2 s after it is made, so a schedule legitimately misses the seconds between the two.
The window in which a due second may go unlaunched without counting as lost is bounded from what
is observed, never guessed wide:
  - The old schedule runs second S unless S's firing reaches the executor after the stop. That
    happens no later than S + (the launch lateness of that moment), so only seconds
    S > L - W can be missed, where L is the last moment the poller saw no reload line in the log
    (every stop comes after it) and W the largest lateness of any launch in the 12 s before L
    (a schedule's firings creep through their second and start over within that time).
  - The new schedule, made at b, owes every second from the one holding b + 1.2 s on; b is
    before E, the moment the daemon's main thread was seen back in its poll sleep. So only
    seconds S <= E + 0.2 can be missed.
W comes from a first matching pass; the second pass uses it. Unmatched due seconds inside a
window are reported as "not owed (reload)"; a launch left over inside one is still a duplicate.
"""
import bisect
import collections
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Set from the command line by main().
daemon = recorder = spawn_rate = ""
minutes, n_every, n_every2 = 0.0, 0, 0

RELOAD_EVERY = 30.0
SAMPLE_EVERY = 5.0
WARMUP = 20.0           # the first load and the executor's start-up are not counted
MAX_LATE = 3.0          # a launch is never matched to a due second more than this before it
TAIL = MAX_LATE + 2.0   # due seconds this close to the end may still have their launch on the way
EARLY = 0.05            # clock jitter between the daemon's second and the recorder's clock
PENALTY = 3.0
LATE_BEFORE_RELOAD = 12.0  # launches this long before a reload bound how late a firing may be
NEW_SCHEDULE_LEAD = 0.2   # a schedule made at b owes the second holding b + 1.2 s onwards
RELOAD_LINE = "重载配置文件".encode()


# ---- driving the daemon ----

def machine_launch_rate(workdir):
    """Launches per second the machine manages with the recorder alone, no daemon."""
    env = dict(os.environ, JR_RECORD=os.path.join(workdir, "rate.txt"))
    threads = 2 * (os.cpu_count() or 1)
    out = subprocess.run([spawn_rate, recorder, str(threads), "2"], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    os.unlink(os.path.join(workdir, "rate.txt"))
    return float(out[0]), threads


def proc_sample(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return {
        "rss_kib": int(out["VmRSS"].split()[0]),
        "threads": int(out["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def main_thread_sleeping(pid):
    """True while the daemon's main thread sits in its once-a-second poll sleep (the only sleep
    it has: a reload waits on locks, not on a timer)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/syscall") as f:
            return f.read().split()[0] in ("7", "219", "230", "35")  # poll (also restarted), clock_nanosleep, nanosleep (x86-64)
    except (OSError, IndexError):
        try:
            with open(f"/proc/{pid}/task/{pid}/wchan") as f:
                return "nanosleep" in f.read()
        except OSError:
            return False


class LogWatch:
    """Counts the reload lines of the daemon's log as it grows, reading only what is new."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.carry = b""
        self.count = 0

    def poll(self):
        data = self.carry + self.f.read()
        self.count += data.count(RELOAD_LINE)
        # A line may be half written: keep the bytes that could begin a match for the next read.
        # They cannot hold a whole match, so nothing is counted twice.
        self.carry = data[max(0, len(data) - len(RELOAD_LINE) + 1):]
        return self.count


def drive(workdir):
    config = os.path.join(workdir, "jobs.conf")
    record = os.path.join(workdir, "launches.txt")
    log_path = os.path.join(workdir, "daemon.log")
    out_path = os.path.join(workdir, "daemon.out")
    with open(config, "w") as f:
        for i in range(n_every):
            f.write(f"0-59 {recorder} s1 {i}\n")
        for i in range(n_every2):
            f.write(f"0/2 {recorder} s2 {i}\n")
    env = dict(os.environ, JR_RECORD=record)
    log, out = open(log_path, "wb"), open(out_path, "wb")
    t_start = time.time()
    p = subprocess.Popen([daemon, config], cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=log)
    watch = LogWatch(log_path)
    samples, reloads, died = [], [], None
    t_end = t_start + minutes * 60
    next_sample, next_reload = t_start, t_start + RELOAD_EVERY
    try:
        while time.time() < t_end and died is None:
            now = time.time()
            if p.poll() is not None:
                died = (now - t_start, p.returncode)
                break
            if now >= next_sample:
                s = proc_sample(p.pid)
                s["t"] = now - t_start
                samples.append(s)
                next_sample += SAMPLE_EVERY
            if now >= next_reload:
                seen = watch.poll()
                touch = time.time()
                os.utime(config)
                before = touch  # the last moment at which no reload line had been written
                began = end = None
                while time.time() < touch + 120 and p.poll() is None:
                    t = time.time()
                    if began is None:
                        if watch.poll() > seen:
                            began = t
                        else:
                            before = t
                    if began is not None and main_thread_sleeping(p.pid):
                        end = time.time()
                        break
                    time.sleep(0.005)
                reloads.append({"touch": touch, "before": before, "began": began, "end": end})
                next_reload += RELOAD_EVERY
            time.sleep(0.05)
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
        p.wait()
        log.close()
        out.close()
    time.sleep(1)  # recorders started just before the kill finish writing
    return {"t_start": t_start, "t_end": t_end, "samples": samples, "reloads": reloads, "died": died,
            "record": record, "log": log_path, "out": out_path, "workdir": workdir}


# ---- accounting ----

def account(launches, period, lo, hi, not_owed):
    """Matches one schedule's launches (sorted times) to its due seconds. The matching runs over a
    margin around [lo, hi) so that launches and due seconds near its ends find their partners,
    but only due seconds in [lo, hi) count as matched, lost or not owed, and only launches in
    [lo, hi) as duplicated. `not_owed` holds the due seconds inside reload windows. Returns the
    counted events: a list of ("match", due, launch), ("lost", due), ("notowed", due) and
    ("dup", launch)."""
    margin = MAX_LATE + 2
    first = math.ceil((lo - margin) / period) * period
    dues = list(range(first, int(hi + margin) + 1, period))
    owed = [d not in not_owed for d in dues]
    ts = [t for t in launches if lo - margin <= t < hi + margin]

    def skip(m, k, cost, trail):
        """Leaves the due seconds m+1 .. k-1 unmatched."""
        for j in range(m + 1, k):
            if owed[j]:
                cost += PENALTY
                trail = (("lost", dues[j]), trail)
            else:
                trail = (("notowed", dues[j]), trail)
        return cost, trail

    # last matched due index (-1 for none) -> (cost, trail of events as a linked list)
    states = {-1: (0.0, None)}
    for t in ts:
        new = {}

        def offer(k, cost, trail):
            if k not in new or cost < new[k][0]:
                new[k] = (cost, trail)

        k_lo = max(0, math.ceil((t - MAX_LATE - first) / period))
        k_hi = min(len(dues) - 1, math.floor((t + EARLY - first) / period))
        for m, (cost, trail) in states.items():
            offer(m, cost + PENALTY, (("dup", t), trail))
            for k in range(max(k_lo, m + 1), k_hi + 1):
                c, tr = skip(m, k, cost, trail)
                offer(k, c + max(0.0, t - dues[k]), (("match", dues[k], t), tr))
        states = dict(sorted(new.items(), key=lambda kv: kv[1][0])[:8])
    best = min((skip(m, len(dues), cost, trail) for m, (cost, trail) in states.items()), key=lambda ct: ct[0])
    events, trail = [], best[1]
    while trail is not None:
        ev, trail = trail
        if lo <= ev[1] < hi:  # the due second, or a duplicate's launch
            events.append(ev)
    events.reverse()
    return events


def load_launches(record):
    launches = collections.defaultdict(list)
    with open(record) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3:
                launches[(parts[1], int(parts[2]))].append(int(parts[0]) / 1e9)
    for ts in launches.values():
        ts.sort()
    return launches


def account_all(launches, lo, hi, windows):
    """Every schedule's events; `windows` are (after, upto): a due second d with after < d <= upto
    is not owed."""
    not_owed = {d for a, b in windows for d in range(math.floor(a) + 1, math.floor(b) + 1)}
    result = {}
    for tag, period, n in (("s1", 1, n_every), ("s2", 2, n_every2)):
        for i in range(n):
            result[(tag, i)] = account(launches.get((tag, i), []), period, lo, hi, not_owed)
    return result


def reload_windows(reloads, late_before):
    """(after, upto) for every finished reload; late_before(L) is the largest lateness of a launch
    in the LATE_BEFORE_RELOAD seconds before L."""
    windows = []
    for r in reloads:
        if r["began"] is None or r["end"] is None:
            continue
        w = late_before(r["before"]) + EARLY
        r["w"] = w
        windows.append((r["before"] - w, r["end"] + NEW_SCHEDULE_LEAD + EARLY))
    return windows


def lateness_lookup(results):
    """A function L -> the largest lateness of a matched launch in [L - LATE_BEFORE_RELOAD, L)."""
    pairs = sorted((ev[2], ev[2] - ev[1]) for evs in results.values() for ev in evs if ev[0] == "match")
    times = [t for t, _ in pairs]

    def late_before(at):
        a, b = bisect.bisect_left(times, at - LATE_BEFORE_RELOAD), bisect.bisect_left(times, at)
        return max((pairs[i][1] for i in range(a, b)), default=0.0)

    return late_before


# ---- report ----

def pct(vals, p):
    return vals[min(len(vals) - 1, int(p / 100.0 * len(vals)))] if vals else float("nan")


def log_kind(line):
    """The kind of a log line, for counting: its level and message with the variable parts cut."""
    for level in ("[warn]", "[info]"):
        if level in line:
            text = line.split(level, 1)[1]
            if text.startswith("执行:") and "异常:" in text:
                return level + "执行:…, 异常:" + text.split("异常:", 1)[1]
            return level + (text.split(":", 1)[0] if ":" in text else text)
    # The library's own diagnostics: their moments and numbers vary from line to line.
    return re.sub(r"[0-9]+", "N", re.sub(r"\([^)]*\)", "(…)", line.strip()))[:100]


def report(run, rate, rate_after, threads, load_before):
    asked = n_every + n_every2 / 2.0
    t_start, t_end = run["t_start"], run["t_end"]
    print(f"soak: {minutes:g} min, {n_every} schedules every second (0-59) + {n_every2} every two seconds (0/2), "
          f"reload every {RELOAD_EVERY:g} s, on {os.cpu_count()} cores (load average before the start "
          f"{load_before[0]:.1f})")
    print(f"capacity: the machine launches the recorder at most {rate:.0f} times a second "
          f"({threads} threads spawning, no daemon); this soak asks for {asked:.0f} a second "
          f"({100.0 * asked / rate:.0f}% of that); measured again after the run: {rate_after:.0f} a second")
    if asked > rate:
        print(f"!!! THE LAUNCH RATE ASKED FOR EXCEEDS WHAT THIS MACHINE SUSTAINS ({asked:.0f} > {rate:.0f} a second):")
        print("!!! lost and late launches below measure the machine, not the daemon. Run fewer schedules.")
    elif asked > 0.7 * rate:
        print("!!! the launch rate asked for is close to what this machine sustains; expect lateness from CPU alone")
    if run["died"] is not None:
        print(f"!!! THE DAEMON ENDED {run['died'][0]:.0f} s into the run with status {run['died'][1]}")

    launches = load_launches(run["record"])
    lo, hi = t_start + WARMUP, t_end - TAIL
    # The first pass only serves to measure lateness; any plausible window will do for it.
    first = account_all(launches, lo, hi, reload_windows(run["reloads"], lambda at: 1.0))
    windows = reload_windows(run["reloads"], lateness_lookup(first))
    results = account_all(launches, lo, hi, windows)

    print(f"counted: due seconds from {WARMUP:g} s after the start to {TAIL:g} s before the end ({hi - lo:.0f} s); "
          f"a launch more than {MAX_LATE:g} s after its second counts as a loss plus a duplicate")
    done = [r for r in run["reloads"] if r["began"] is not None and r["end"] is not None]
    if len(done) < len(run["reloads"]):
        print(f"!!! {len(run['reloads']) - len(done)} reloads were not seen to finish within 120 s; "
              "their seconds are all counted as owed")
    if done:
        detect = [r["began"] - r["touch"] for r in done]
        busy = [r["end"] - r["before"] for r in done]
        spans = [b - a for a, b in windows]
        print(f"reloads: {len(done)}; noticed {min(detect):.2f}..{max(detect):.2f} s after the touch, "
              f"main thread busy {min(busy):.2f}..{max(busy):.2f} s (mean {sum(busy) / len(busy):.2f} s); "
              f"not-owed window per reload {min(spans):.2f}..{max(spans):.2f} s "
              f"(of which before the reload {min(r['w'] for r in done):.2f}..{max(r['w'] for r in done):.2f} s)")

    totals = collections.Counter()
    lateness, worst = [], []
    for (tag, i), evs in results.items():
        kinds = collections.Counter(ev[0] for ev in evs)
        for kind in ("match", "lost", "notowed", "dup"):
            totals[(tag, kind)] += kinds[kind]
        totals[(tag, "dupwin")] += sum(1 for ev in evs if ev[0] == "dup" and any(a < ev[1] <= b + MAX_LATE
                                                                                  for a, b in windows))
        # Lost seconds close to a reload are still lost, but point at the reload's side effects.
        totals[(tag, "lostnear")] += sum(1 for ev in evs if ev[0] == "lost" and any(a - 2 < ev[1] <= b + 2
                                                                                     for a, b in windows))
        lateness.extend(ev[2] - ev[1] for ev in evs if ev[0] == "match")
        if kinds["lost"] or kinds["dup"]:
            worst.append((kinds["lost"] + kinds["dup"], tag, i, kinds["lost"], kinds["dup"]))
    for tag, n in (("s1", n_every), ("s2", n_every2)):
        if n == 0:
            continue
        owed = totals[(tag, "match")] + totals[(tag, "lost")]
        print(f"[{tag}] owed {owed}: launched {totals[(tag, 'match')]}, LOST {totals[(tag, 'lost')]} "
              f"(of which within 2 s of a reload window {totals[(tag, 'lostnear')]}); "
              f"DUPLICATED {totals[(tag, 'dup')]} (of which inside reload windows {totals[(tag, 'dupwin')]}); "
              f"not owed (reload) {totals[(tag, 'notowed')]} = {totals[(tag, 'notowed')] / max(1, n * len(done)):.2f} "
              f"per schedule and reload")
    counted = sum(1 for ts in launches.values() for t in ts if lo <= t < hi)
    print(f"launch rate achieved over the counted time: {counted / (hi - lo):.0f} a second (asked {asked:.0f})")
    lateness.sort()
    if lateness:
        print(f"lateness of launches after their due second (recorder start): median {pct(lateness, 50):.3f} s, "
              f"p99 {pct(lateness, 99):.3f} s, max {lateness[-1]:.3f} s")
    if worst:
        worst.sort(reverse=True)
        print("schedules with lost or duplicated launches (tag/index:lost/duplicated):",
              ", ".join(f"{t}/{i}:{l}/{d}" for _, t, i, l, d in worst[:10]))

    with open(run["log"], "rb") as f:
        log_lines = f.read().decode("utf-8", "replace").splitlines()
    kinds = collections.Counter(log_kind(line) for line in log_lines)
    print("daemon log lines by kind:")
    for kind, n in kinds.most_common():
        print(f"  {n:8d}  {kind}")
    with open(run["out"], "rb") as f:
        out_lines = f.read().decode("utf-8", "replace").splitlines()
    dumps = os.listdir(os.path.join(run["workdir"], "log")) if os.path.isdir(os.path.join(run["workdir"], "log")) else []
    print(f"standard output lines: {len(out_lines)}; crash dump files: {len(dumps)}")

    all_times = sorted(t for ts in launches.values() for t in ts)
    print("samples (t s, RSS KiB, threads, fds, launches/s since the previous sample):")
    prev = None
    step = SAMPLE_EVERY if len(run["samples"]) <= 30 else 30.0
    for s in run["samples"]:
        rate_now = ""
        if prev is not None:
            a = bisect.bisect_left(all_times, t_start + prev["t"])
            b = bisect.bisect_left(all_times, t_start + s["t"])
            rate_now = f"{(b - a) / (s['t'] - prev['t']):.0f}"
        if prev is None or s["t"] % step < SAMPLE_EVERY or s is run["samples"][-1]:
            print(f"  {s['t']:6.0f} {s['rss_kib']:8d} {s['threads']:6d} {s['fds']:5d} {rate_now:>6}")
        prev = s
    after = [s for s in run["samples"] if s["t"] >= 60]
    if len(after) >= 2:
        first_min = [s for s in after if s["t"] < after[0]["t"] + 60]
        last_min = [s for s in after if s["t"] >= after[-1]["t"] - 60]
        for key in ("rss_kib", "threads", "fds"):
            vals = [s[key] for s in after]
            print(f"after the first minute: {key} min {min(vals)} max {max(vals)}; "
                  f"max of the first minute {max(s[key] for s in first_min)}, "
                  f"of the last minute {max(s[key] for s in last_min)}")
    return results, windows


def keep_run(keep, run, results, windows, figures):
    """Copies what a closer look needs into `keep`: the launches, the daemon's output and crash
    dumps, the run's timing and figures (run.json, enough for --replay), and every lost second,
    not-owed second and duplicate launch per schedule (accounting.tsv)."""
    os.makedirs(keep, exist_ok=True)
    for name in ("record", "log", "out"):
        shutil.copy(run[name], keep)
    dumps = os.path.join(run["workdir"], "log")
    if os.path.isdir(dumps):
        shutil.copytree(dumps, os.path.join(keep, "log"), dirs_exist_ok=True)
    with open(os.path.join(keep, "run.json"), "w") as f:
        json.dump({k: run[k] for k in ("t_start", "t_end", "samples", "reloads", "died")} | figures |
                  {"windows": windows, "counted": [run["t_start"] + WARMUP, run["t_end"] - TAIL]}, f)
    with open(os.path.join(keep, "accounting.tsv"), "w") as f:
        f.write("tag\tindex\tevent\tdue\tlaunch\n")
        for (tag, i), evs in results.items():
            for ev in evs:
                if ev[0] == "match":
                    continue
                due, at = (ev[1], "") if ev[0] != "dup" else ("", ev[1])
                f.write(f"{tag}\t{i}\t{ev[0]}\t{due}\t{at}\n")
    print(f"kept in {keep}: launches.txt, daemon.log, daemon.out, run.json, accounting.tsv")


def main():
    global daemon, recorder, spawn_rate, minutes, n_every, n_every2
    if len(sys.argv) == 3 and sys.argv[1] == "--replay":
        # Accounts again for a run kept with SOAK_KEEP, without running anything.
        d = os.path.abspath(sys.argv[2])
        with open(os.path.join(d, "run.json")) as f:
            saved = json.load(f)
        minutes, n_every, n_every2 = saved["minutes"], saved["n_every"], saved["n_every2"]
        run = {k: saved[k] for k in ("t_start", "t_end", "samples", "reloads", "died")}
        run |= {"record": os.path.join(d, "launches.txt"), "log": os.path.join(d, "daemon.log"),
                "out": os.path.join(d, "daemon.out"), "workdir": d}
        report(run, saved["rate"], saved["rate_after"], saved["threads"], saved["load_before"])
        return
    if len(sys.argv) != 7:
        sys.exit("usage: soak_check.py DAEMON RECORDER SPAWN_RATE MINUTES PER_SECOND PER_TWO_SECONDS\n"
                 "       soak_check.py --replay KEPT_DIR")
    daemon, recorder, spawn_rate = (os.path.abspath(a) for a in sys.argv[1:4])
    minutes, n_every, n_every2 = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    keep = os.environ.get("SOAK_KEEP")
    with tempfile.TemporaryDirectory(prefix="jobrunner-soak-") as workdir:
        load_before = os.getloadavg()
        rate, threads = machine_launch_rate(workdir)
        run = drive(workdir)
        rate_after, _ = machine_launch_rate(workdir)
        results, windows = report(run, rate, rate_after, threads, load_before)
        if keep:
            keep_run(keep, run, results, windows,
                     {"minutes": minutes, "n_every": n_every, "n_every2": n_every2, "rate": rate,
                      "rate_after": rate_after, "threads": threads, "load_before": load_before})


if __name__ == "__main__":
    main()
