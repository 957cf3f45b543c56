"""The cost of watching jobs (see bench/observe.sh): job output into the log, the status
listener under load, and the idle cost with every option on. Launch delays are measured as in
bench/precision_check.py: the recorder's first act is to read CLOCK_REALTIME, and the delay is
that reading minus the whole second it was due at."""
import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

daemon, recorder = sys.argv[1], sys.argv[2]
LISTEN_SECONDS = float(os.environ.get("OBSERVE_SECONDS", "60"))
IDLE_SECONDS = float(os.environ.get("OBSERVE_IDLE_SECONDS", "60"))


def start(workdir, config, args, env_extra=None):
    env = dict(os.environ, JR_RECORD=os.path.join(workdir, "launches.txt"), **(env_extra or {}))
    log = open(os.path.join(workdir, "daemon.log"), "wb")
    return subprocess.Popen([daemon] + args + [config], cwd=workdir, env=env, stdout=subprocess.DEVNULL,
                            stderr=log)


def stop(p):
    p.send_signal(signal.SIGKILL)
    p.wait()


def pct(vals, p):
    v = sorted(vals)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else float("nan")


def delays_ms(workdir, tag, since_ns=0, until_ns=1 << 62):
    out = []
    path = os.path.join(workdir, "launches.txt")
    if os.path.exists(path):
        for line in open(path):
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3 and parts[1] == tag and since_ns <= int(parts[0]) < until_ns:
                out.append((int(parts[0]) % 10**9) / 1e6)
    return out


def status(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        fields[k] = v.strip()
    return fields


def kib(pid, key):
    return int(status(pid)[key].split()[0])


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def output_flood():
    with tempfile.TemporaryDirectory() as d:
        flood = os.path.join(d, "flood.sh")
        with open(flood, "w") as f:
            f.write("#!/bin/sh\nhead -c 7500000 /dev/zero | base64\n")  # 10 MB of lines of 76
        os.chmod(flood, 0o755)
        config = os.path.join(d, "jobs.conf")
        at = int(time.time()) + 8
        lt = time.localtime(at)
        with open(config, "w") as f:
            f.write(f"0-59 {recorder} second 0\n")
            f.write(f"{lt.tm_sec} {lt.tm_min} {lt.tm_hour} {lt.tm_mday} {flood}\n")
        p = start(d, config, ["--job-output=log"])
        try:
            time.sleep(at - time.time() - 2)
            rss_before = kib(p.pid, "VmRSS")
            time.sleep(12)
            rss_after, hwm = kib(p.pid, "VmRSS"), kib(p.pid, "VmHWM")
        finally:
            stop(p)
        during = delays_ms(d, "second", at * 10**9, (at + 10) * 10**9)
        logged = open(os.path.join(d, "daemon.log"), "rb").read()
        print(f"[10 MB of output] every-second schedule while it ran: n {len(during)}, median "
              f"{pct(during, 50):.1f} ms, p99 {pct(during, 99):.1f} ms; RSS {rss_before} -> {rss_after} KiB "
              f"(+{rss_after - rss_before} KiB, peak {hwm} KiB); log {len(logged)} bytes, "
              f"cap reported: {b'65536' in logged}")


def listener_load(clients=100, per_second=10):
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "jobs.conf")
        with open(config, "w") as f:
            f.write(f"0-59 {recorder} second 0\n")
            for i in range(50):
                f.write(f"0 0 3 1 * * {recorder} never {i}\n")
        p = start(d, config, ["--listen=127.0.0.1:0"])
        try:
            port = None
            deadline = time.time() + 10
            while port is None and time.time() < deadline:
                time.sleep(0.2)
                for line in open(os.path.join(d, "daemon.log"), encoding="utf-8", errors="replace"):
                    if "端口" in line:
                        port = int(line.rsplit("端口", 1)[1].strip())
            time.sleep(2)
            before = counts(p.pid)
            stop_at = time.time() + LISTEN_SECONDS
            ok = [0] * clients
            errors = [0] * clients

            def client(i):
                while time.time() < stop_at:
                    t = time.time()
                    try:
                        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                        c.request("GET", "/metrics")
                        c.getresponse().read()
                        c.close()
                        ok[i] += 1
                    except (OSError, http.client.HTTPException):
                        errors[i] += 1
                    time.sleep(max(0.0, 1.0 / per_second - (time.time() - t)))

            t0 = time.time()
            ts = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in ts:
                t.start()
            time.sleep(LISTEN_SECONDS / 2)
            during = counts(p.pid)
            for t in ts:
                t.join()
            t1 = time.time()
            time.sleep(3)
            after = counts(p.pid)
        finally:
            stop(p)
        lat = delays_ms(d, "second", int(t0 * 1e9), int(t1 * 1e9))
        print(f"[listener] {clients} clients x {per_second}/s for {LISTEN_SECONDS:g} s: {sum(ok)} answers "
              f"({sum(ok) / (t1 - t0):.0f}/s), {sum(errors)} errors; every-second schedule: n {len(lat)}, median "
              f"{pct(lat, 50):.1f} ms, p99 {pct(lat, 99):.1f} ms")
        print(f"[listener] threads/descriptors before {before}, during {during}, after {after}")


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            cpu = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
            vol = 0
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if line.startswith("voluntary_ctxt_switches:"):
                    vol = int(line.split()[1])
            out[int(tid)] = (cpu, vol)
        except OSError:
            pass
    return out


def idle_all_options(n=10000):
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "jobs.conf")
        first = int(time.time()) + 4
        lt = time.localtime(first)
        with open(config, "w") as f:
            f.write(f"{lt.tm_sec} {lt.tm_min} {lt.tm_hour} {lt.tm_mday} {recorder} once 0\n")
            for i in range(n):
                f.write(f"0 0 3 1 * * {recorder} never {i}\n")
        sock_path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        args = ["--listen=127.0.0.1:0", "--job-output=log", "-L", "7", "--overlap=skip", "--timeout=1h",
                "--stop-jobs"]
        if os.environ.get("OBSERVE_JSON", "1") == "1":
            args.append("--log-format=json")
        p = start(d, config, args, {"NOTIFY_SOCKET": sock_path, "WATCHDOG_USEC": "30000000"})
        try:
            # Past the one firing and its run's aftermath (the executor's run thread, the output pipes).
            time.sleep(max(0.0, first - time.time()) + 20)
            t0, a = time.time(), threads(p.pid)
            time.sleep(IDLE_SECONDS)
            t1, b = time.time(), threads(p.pid)
        finally:
            stop(p)
            sock.close()
        per_min = 60.0 / (t1 - t0)
        cpu = sum(b[t][0] - a[t][0] for t in b if t in a) / 1e6 * per_min
        wakes = sum(b[t][1] - a[t][1] for t in b if t in a) * per_min
        print(f"[idle, every option on] {n} never-due schedules, {len(b)} threads: {cpu:.2f} ms CPU and "
              f"{wakes:.0f} wake-ups per minute in the threads that lived throughout (the executor's "
              f"short-lived run threads are not seen) ({' '.join(args)})")


print(f"[machine] {os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[0]} at start")
output_flood()
if LISTEN_SECONDS > 0:
    listener_load()
if IDLE_SECONDS > 0:
    idle_all_options()
