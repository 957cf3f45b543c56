"""Measures how soon after its second the daemon launches a job, and what it costs when idle
(see bench/precision.sh). Every launch runs the recorder, whose first act is to read
CLOCK_REALTIME; the delay of a launch is that reading minus the whole second it was due at."""
import os
import signal
import subprocess
import sys
import tempfile
import time

daemon, recorder, spawn_rate, launch_floor = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
MINUTES = float(os.environ.get("PRECISION_MINUTES", "3"))
BURST_ROUNDS = int(os.environ.get("PRECISION_BURST_ROUNDS", "6"))
IDLE_SECONDS = float(os.environ.get("PRECISION_IDLE_SECONDS", "60"))
BIG_BURST = int(os.environ.get("PRECISION_BIG_BURST", "1000"))
# Seconds of the every-second floor (bench/launch_floor.c); its 200-at-once rounds follow
# PRECISION_BURST_ROUNDS.
FLOOR_SECONDS = int(os.environ.get("PRECISION_FLOOR_SECONDS", "60"))


def start(workdir, config, record):
    env = dict(os.environ, JR_RECORD=record)
    log = open(os.path.join(workdir, "daemon.log"), "wb")
    return subprocess.Popen([daemon, config], cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=log)


def stop(p):
    p.send_signal(signal.SIGKILL)
    p.wait()


def pct(sorted_vals, p):
    return sorted_vals[min(len(sorted_vals) - 1, int(p / 100.0 * len(sorted_vals)))]


def summary(delays_ms):
    d = sorted(delays_ms)
    if not d:
        return "no launches"
    return (f"n {len(d)}, min {d[0]:.1f}, median {pct(d, 50):.1f}, p90 {pct(d, 90):.1f}, "
            f"p99 {pct(d, 99):.1f}, max {d[-1]:.1f} ms")


def read_records(record):
    """[(unix ns, tag, number)] of every launch recorded."""
    out = []
    if not os.path.exists(record):
        return out
    with open(record) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3:
                out.append((int(parts[0]), parts[1], parts[2]))
    return out


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_launch_rate(workdir):
    env = dict(os.environ, JR_RECORD=os.path.join(workdir, "rate.txt"))
    out = subprocess.run([spawn_rate, recorder, str(2 * os.cpu_count()), "3"], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0])


def floor(tag, rounds, count, stride):
    """The machine's floor (bench/launch_floor.c): the child's start after its second, in ms, for
    `rounds` rounds of `count` launches from one thread that slept to the second."""
    with tempfile.TemporaryDirectory() as d:
        record = os.path.join(d, "launches.txt")
        env = dict(os.environ, JR_RECORD=record)
        subprocess.run([launch_floor, recorder, tag, str(rounds), str(count), str(stride)], env=env, check=True)
        return [(ns % 10**9) / 1e6 for ns, _, _ in read_records(record)]


def versus(what, daemon_ms, floor_ms):
    """One line setting the daemon's delays beside the floor's: medians, p99s and their ratios."""
    if not daemon_ms or not floor_ms:
        return
    d, f = sorted(daemon_ms), sorted(floor_ms)
    dm, fm, d99, f99 = pct(d, 50), pct(f, 50), pct(d, 99), pct(f, 99)
    print(f"[vs floor] {what}: median {dm:.2f} ms against the floor's {fm:.2f} ({dm / fm:.2f}x), "
          f"p99 {d99:.2f} against {f99:.2f} ({d99 / f99:.2f}x)")


def every_second_and_minute():
    """One schedule firing every second and one at second 0 of every minute, for MINUTES."""
    with tempfile.TemporaryDirectory() as d:
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        with open(config, "w") as f:
            f.write(f"0-59 {recorder} second 0\n")
            f.write(f"0 {recorder} minute 0\n")
        p = start(d, config, record)
        began = time.time()
        try:
            time.sleep(MINUTES * 60 + 1.5)
        finally:
            stop(p)
        recs = read_records(record)
        sec = [ns for ns, tag, _ in recs if tag == "second"]
        minute = [ns for ns, tag, _ in recs if tag == "minute"]
        # Each launch belongs to the second it starts in: a launch a whole second late would show
        # up as a missing second and a doubled one.
        seconds = [ns // 10**9 for ns in sec]
        missing = sum(1 for s in range(min(seconds), max(seconds) + 1) if s not in set(seconds)) if seconds else 0
        doubled = len(seconds) - len(set(seconds))
        print(f"[every second] {MINUTES:g} min from {time.strftime('%H:%M:%S', time.localtime(began))}: "
              f"{len(sec)} launches, {missing} seconds missing, {doubled} doubled")
        print(f"[every second] child's start after its second: {summary([(ns % 10**9) / 1e6 for ns in sec])}")
        print(f"[every minute] child's start after its minute: "
              f"{summary([(ns % (60 * 10**9)) / 1e6 for ns in minute])}")
        return [(ns % 10**9) / 1e6 for ns in sec]


def burst_every_10s(n=200):
    """n schedules due at the same second, every 10 s, for BURST_ROUNDS rounds."""
    with tempfile.TemporaryDirectory() as d:
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        with open(config, "w") as f:
            for i in range(n):
                f.write(f"0/10 {recorder} burst {i}\n")
        p = start(d, config, record)
        try:
            time.sleep(BURST_ROUNDS * 10 + 3)
        finally:
            stop(p)
        recs = read_records(record)
        rounds = {}
        for ns, _, _ in recs:
            rounds.setdefault(ns // (10 * 10**9), []).append((ns % (10 * 10**9)) / 1e6)
        full = [r for r in sorted(rounds) if len(rounds[r]) == n]
        delays = [x for r in full for x in rounds[r]]
        print(f"[{n} every 10 s] {len(full)} complete rounds of {len(rounds)} seen; "
              f"child's start after the second: {summary(delays)}")
        return delays


def big_burst(n):
    """n schedules due at the same second, once; with the machine's own launch ceiling."""
    with tempfile.TemporaryDirectory() as d:
        rate = machine_launch_rate(d)
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        boundary = int(time.time()) + 8
        with open(config, "w") as f:
            for i in range(n):
                f.write(f"{boundary % 60} {recorder} big {i}\n")
        p = start(d, config, record)
        try:
            deadline = boundary + 30
            while time.time() < deadline:
                time.sleep(0.5)
                if time.time() > boundary and len(read_records(record)) >= n:
                    break
        finally:
            stop(p)
        delays = [(ns - boundary * 10**9) / 1e6 for ns, _, _ in read_records(record)]
        print(f"[{n} at once] machine ceiling without the daemon: ~{rate:.0f} launches/s "
              f"({os.cpu_count()} cores), so {n} launches need >= {1000.0 * n / rate:.0f} ms here")
        print(f"[{n} at once] child's start after the second: {summary(delays)}")


def threads(pid):
    """{tid: (name, cpu ns, voluntary switches, involuntary switches)} of every thread."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0])
            vol = invol = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol = int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[int(tid)] = (name, cpu, vol, invol)
        except OSError:
            pass  # a launch thread that ended meanwhile
    return out


def idle(n=10000):
    """n never-due schedules, after one firing has started the executor: CPU and wake-ups."""
    with tempfile.TemporaryDirectory() as d:
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        first = int(time.time()) + 4
        lt = time.localtime(first)
        with open(config, "w") as f:
            # Fires once (at that second of today), which starts the executor.
            f.write(f"{lt.tm_sec} {lt.tm_min} {lt.tm_hour} {lt.tm_mday} {recorder} once 0\n")
            for i in range(n):
                f.write(f"0 0 3 1 * * {recorder} never {i}\n")
        p = start(d, config, record)
        try:
            while time.time() < first + 3 or not read_records(record):
                time.sleep(0.5)
                if time.time() > first + 30:
                    break
            time.sleep(2)
            t0, a = time.time(), threads(p.pid)
            time.sleep(IDLE_SECONDS)
            t1, b = time.time(), threads(p.pid)
        finally:
            stop(p)
        per_min = 60.0 / (t1 - t0)
        tids = sorted(b)
        total_cpu = total_wake = 0.0
        print(f"[idle] {n} never-due schedules, {t1 - t0:.0f} s after one firing; per minute:")
        for tid in tids:
            if tid not in a:
                continue
            name, cpu, vol, invol = b[tid]
            cpu_ms = (cpu - a[tid][1]) / 1e6 * per_min
            wakes = (vol - a[tid][2]) * per_min
            invol_n = (invol - a[tid][3]) * per_min
            total_cpu += cpu_ms
            total_wake += wakes
            # Each thread the daemon starts names itself (cron-wheel, supervisor, spawn-helper, ...).
            role = "main" if tid == p.pid else name
            print(f"[idle]   {role:14s} tid {tid}: {cpu_ms:.2f} ms CPU, {wakes:.0f} wake-ups "
                  f"(+{invol_n:.0f} involuntary)")
        print(f"[idle]   whole process: {total_cpu:.2f} ms CPU, {total_wake:.0f} wake-ups")


print(f"[machine] {os.cpu_count()} cores, load average {load_average()} at start")
if MINUTES > 0:
    daemon_second = every_second_and_minute()
    if FLOOR_SECONDS > 0:
        floor_second = floor("floor", FLOOR_SECONDS, 1, 1)
        print(f"[floor every second] one thread, sleep to the second, posix_spawn: {summary(floor_second)}")
        versus("every second", daemon_second, floor_second)
if BURST_ROUNDS > 0:
    daemon_burst = burst_every_10s()
    floor_burst = floor("floor", BURST_ROUNDS, 200, 2)
    print(f"[floor 200 at once] one thread, 200 posix_spawns back to back: {summary(floor_burst)}")
    versus("200 at once", daemon_burst, floor_burst)
if BIG_BURST > 0:
    big_burst(BIG_BURST)
if IDLE_SECONDS > 0:
    idle()
print(f"[machine] load average {load_average()} at the end")
