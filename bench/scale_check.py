"""Drives the jobrunner daemon at scale and prints what it measured (see bench/scale.sh)."""
import os
import signal
import subprocess
import sys
import tempfile
import time

daemon, recorder, spawn_rate = sys.argv[1], sys.argv[2], sys.argv[3]
n_same, n_big = int(sys.argv[4]), int(sys.argv[5])
n_reloads = int(sys.argv[6]) if len(sys.argv) > 6 else 3


def start(workdir, config, record):
    env = dict(os.environ, JR_RECORD=record)
    log = open(os.path.join(workdir, "daemon.log"), "wb")
    return subprocess.Popen([daemon, config], cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=log)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of every live thread of the process, in nanoseconds (schedstat: not tick-rounded)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def main_thread_sleeping(pid):
    """True while the daemon's main thread sits in its sleep: poll(2) on the file watch and
    SIGHUP, or clock_nanosleep where it looks at the file every second."""
    with open(f"/proc/{pid}/task/{pid}/syscall") as f:
        return f.read().split()[0] in ("7", "219", "230")  # poll (also restarted after a signal), clock_nanosleep


def wait_reload(pid, since):
    """Waits for the main thread to leave its poll sleep (a reload began) and to return to it.
    Returns (seconds from `since` until the reload began, seconds the reload took)."""
    while main_thread_sleeping(pid):
        time.sleep(0.002)
    began = time.time()
    calm = 0
    while calm < 3:
        time.sleep(0.005)
        calm = calm + 1 if main_thread_sleeping(pid) else 0
    return began - since, time.time() - began


def report_log(workdir):
    """Prints how many warnings the daemon logged, with the distinct texts of the first few."""
    with open(os.path.join(workdir, "daemon.log"), errors="replace") as f:
        warnings = [line.rstrip("\n") for line in f if "[warn]" in line or "投递失败" in line]
    print(f"[log] {len(warnings)} warning lines")
    seen = set()
    for line in warnings:
        key = line.split("异常:")[-1] if "异常:" in line else line[-80:]
        if key not in seen and len(seen) < 5:
            seen.add(key)
            print(f"[log]   {line[:200]}")


def pct(sorted_vals, p):
    return sorted_vals[min(len(sorted_vals) - 1, int(p / 100.0 * len(sorted_vals)))]


def machine_launch_rate(workdir):
    """Launches per second this machine manages with the recorder and no daemon at all."""
    env = dict(os.environ, JR_RECORD=os.path.join(workdir, "rate.txt"))
    out = subprocess.run([spawn_rate, recorder, str(2 * os.cpu_count()), "3"], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0])


def same_second():
    with tempfile.TemporaryDirectory() as d:
        rate = machine_launch_rate(d)
        print(f"[same second] this machine launches the recorder at most ~{rate:.0f}/s without the daemon "
              f"({os.cpu_count()} cores): {n_same} launches need at least {n_same / rate:.1f} s here")
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        # Every schedule names the same second of the minute, 8 s from now: the whole burst is
        # one round, and the next is a minute away.
        boundary = int(time.time()) + 8
        with open(config, "w") as f:
            for i in range(n_same):
                f.write(f"{boundary % 60} {recorder} same {i}\n")
        p = start(d, config, record)
        try:
            deadline = boundary + 45
            while time.time() < deadline:
                time.sleep(1)
                if time.time() > boundary and os.path.exists(record):
                    with open(record) as f:
                        if sum(1 for _ in f) >= n_same:
                            break
            launches = {}
            with open(record) as f:
                for line in f:
                    parts = line.rstrip("\n").split("\t")
                    ns, tag = int(parts[0]), parts[2]
                    if boundary * 10**9 <= ns < (boundary + 50) * 10**9 and tag not in launches:
                        launches[tag] = ns
            delays = sorted((ns - boundary * 10**9) / 1e6 for ns in launches.values())
            print(f"[same second] {n_same} schedules due at {boundary}: {len(launches)} launched "
                  f"({n_same - len(launches)} missing)")
            if delays:
                print(f"[same second] launch delay after the second (ms): min {delays[0]:.0f}, "
                      f"p50 {pct(delays, 50):.0f}, p90 {pct(delays, 90):.0f}, p99 {pct(delays, 99):.0f}, "
                      f"max {delays[-1]:.0f}; within 2 s: {sum(1 for x in delays if x < 2000)}")
                span = delays[-1] / 1000.0
                print(f"[same second] daemon's launch rate over the burst: {len(delays) / span:.0f}/s "
                      f"({100.0 * len(delays) / span / rate:.0f}% of the machine's)")
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait()
            report_log(d)


def big_file(n_lines, reloads):
    """Loads n_lines idle schedules, then touches the file `reloads` times. Prints wall and CPU time
    of the load and of each reload, and RSS: per idle schedule, and after the reloads against after
    the first load."""
    with tempfile.TemporaryDirectory() as d:
        config, record = os.path.join(d, "jobs.conf"), os.path.join(d, "launches.txt")
        open(config, "w").close()
        p = start(d, config, record)
        try:
            time.sleep(2)
            base_rss = rss_kib(p.pid)
            with open(config + ".tmp", "w") as f:
                for i in range(n_lines):
                    f.write(f"0 0 3 1 * * {recorder} big {i}\n")
            cpu0 = cpu_ns(p.pid)
            t = time.time()
            os.rename(config + ".tmp", config)
            _, load = wait_reload(p.pid, t)
            load_cpu = (cpu_ns(p.pid) - cpu0) / 1e6
            rss = rss_kib(p.pid)
            print(f"[big file] {n_lines} lines: load {load * 1000:.0f} ms wall, {load_cpu:.0f} ms CPU, "
                  f"RSS {base_rss} KiB empty -> {rss} KiB loaded, "
                  f"{(rss - base_rss) * 1024 / n_lines:.0f} bytes per idle schedule")
            walls, cpus, first_rss = [], [], None
            for i in range(reloads):
                cpu0 = cpu_ns(p.pid)
                t = time.time()
                os.utime(config, ns=(time.time_ns(), time.time_ns() + i + 1))
                _, took = wait_reload(p.pid, t)
                walls.append(took * 1000)
                cpus.append((cpu_ns(p.pid) - cpu0) / 1e6)
                if first_rss is None:
                    first_rss = rss_kib(p.pid)
                if i < 3:
                    print(f"[big file] reload {i + 1} after touch: {walls[-1]:.0f} ms wall, {cpus[-1]:.0f} ms CPU, "
                          f"RSS {rss_kib(p.pid)} KiB")
            if reloads > 3:
                walls.sort()
                cpus.sort()
                last = rss_kib(p.pid)
                print(f"[big file] {reloads} reloads: wall ms p50 {pct(walls, 50):.0f} max {walls[-1]:.0f}; "
                      f"CPU ms p50 {pct(cpus, 50):.0f} max {cpus[-1]:.0f}")
                print(f"[big file] RSS after the first load {rss} KiB, after reload 1 {first_rss} KiB, "
                      f"after reload {reloads} {last} KiB ({100.0 * (last - rss) / rss:+.1f}% of the first load)")
        finally:
            p.send_signal(signal.SIGKILL)
            p.wait()


if n_same > 0:
    same_second()
if n_big > 0:
    big_file(10000, 3)
    big_file(n_big, n_reloads)
