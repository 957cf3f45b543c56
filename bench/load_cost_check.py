"""What a load costs the daemon, started as a new user would with the file already written (see
bench/load_cost.sh): for 1, N and BIG lines of never-due schedules, RSS and its peak (VmHWM) one
second after the load, and the whole process's CPU from exec to that moment, all threads,
ended ones included. Each size runs ROUNDS times; the figures are medians."""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

daemon, recorder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sizes = [int(x) for x in sys.argv[3].split(",")]
rounds = int(sys.argv[4])
LOADED = "配置文件已加载".encode()


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def one_run(n_lines):
    """(RSS KiB, VmHWM KiB, CPU ms) one second after a daemon started on n_lines lines has loaded."""
    with tempfile.TemporaryDirectory() as d:
        config, log_path = os.path.join(d, "jobs.conf"), os.path.join(d, "daemon.log")
        with open(config, "w") as f:
            for i in range(n_lines):
                f.write(f"0 0 3 1 * * {recorder} big {i}\n")
        env = dict(os.environ, JR_RECORD=os.path.join(d, "launches.txt"))
        with open(log_path, "wb") as log:
            p = subprocess.Popen([daemon, config], cwd=d, env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.time() + 120
            while time.time() < deadline:
                with open(log_path, "rb") as f:
                    if LOADED in f.read():
                        break
                time.sleep(0.002)
            else:
                raise RuntimeError(f"no load within 120 s (log: {log_path})")
            time.sleep(1)
            rss, hwm = status_kib(p.pid, "VmRSS"), status_kib(p.pid, "VmHWM")
        finally:
            p.send_signal(signal.SIGKILL)
        # The rusage of a reaped process counts every thread it ever had.
        _, _, ru = os.wait4(p.pid, 0)
        return rss, hwm, (ru.ru_utime + ru.ru_stime) * 1000.0


results = {}
for n in sizes:
    runs = [one_run(n) for _ in range(rounds)]
    results[n] = tuple(statistics.median(r[i] for r in runs) for i in range(3))
    rss, hwm, cpu = results[n]
    cpus = sorted(r[2] for r in runs)
    print(f"[load] {n:>7} lines: RSS {rss:.0f} KiB, peak {hwm:.0f} KiB (+{100.0 * (hwm - rss) / rss:.1f}%), "
          f"CPU exec..1 s after load {cpu:.1f} ms (runs {', '.join(f'{c:.1f}' for c in cpus)})")
one = sizes[0]
for n in sizes[1:]:
    rss1, _, cpu1 = results[one]
    rss, hwm, cpu = results[n]
    print(f"[load] {n} vs {one}: {(rss - rss1) * 1024.0 / (n - one):.0f} bytes per idle schedule, "
          f"peak {hwm - rss:.0f} KiB above settled, {cpu - cpu1:.1f} ms CPU beyond {one} line(s)")
