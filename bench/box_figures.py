#!/usr/bin/env python3
"""Figures of the real box, to compare run to run.

Starts the program (best the release build) in a fresh home directory with
the telnet listener and prints:

  - start to the first "login: " on a connection,
  - wake-ups per second and CPU share while idle (no sessions) over --idle s,
  - resident memory with 0, 20 and 200 idle sessions logged in,
  - command latency p50/p99 of L and READ,
  - box CPU of one DIR ALL over --messages messages (and their storing rate),
  - SIGTERM to exit.

The messages are sent through the box itself; --store DIR keeps the filled
home there and starts from a copy of it next time.

  bench/box_figures.py --binary build/release/quarbox
"""
import argparse
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
module_def = importlib.util.spec_from_file_location("telnet_load", os.path.join(HERE, "..", "tests", "load", "telnet_load.py"))
load = importlib.util.module_from_spec(module_def)
module_def.loader.exec_module(load)

BOARD = "ALL"


def threads_of(pid):
    return [t for t in os.listdir("/proc/%d/task" % pid)]


def wakeups(pid):
    n = 0
    for t in threads_of(pid):
        with open("/proc/%d/task/%s/status" % (pid, t)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
    return n


def cpu_ns(pid):
    """CPU time of the whole process in ns (every thread's scheduler account)."""
    n = 0
    for t in threads_of(pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            n += int(f.read().split()[0])
    return n


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_home(home, calls, binary):
    with open(os.path.join(home, "init.qxf"), "w", newline="") as f:
        f.write("boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n")
    with open(os.path.join(home, "bulletin.qxf"), "w", newline="") as f:
        f.write("; boards\r\n;\r\n%-10s 999  1\r\n" % BOARD.lower())
    set_passwords(home, calls, binary)


def set_passwords(home, calls, binary):
    for c in calls:
        subprocess.run([binary, "--home", home, "--ttypw", c], input=load.PASSWORD + "\n", text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


class Box:
    def __init__(self, binary, home, cap):
        self.port = load.free_port()
        self.log = open(os.path.join(home, "box.out"), "a")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "--home", home, "--headless", "--telnet", "127.0.0.1:%d" % self.port,
                                      "--telnet-max", str(cap), "--telnet-per-address", str(cap)],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.banner_s = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.banner_s is None:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.settimeout(5)
                got = b""
                while b"login: " not in got:
                    d = s.recv(4096)
                    if not d:
                        break
                    got += d
                if b"login: " in got:
                    self.banner_s = time.monotonic() - self.started
                s.close()
            except OSError:
                time.sleep(0.002)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        t = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return time.monotonic() - t


def login_many(port, calls, stats, limit):
    sessions = []
    lock = threading.Lock()

    def one(c):
        s = load.Session(port, stats, limit)
        s.login(c)
        with lock:
            sessions.append(s)

    threads = [threading.Thread(target=one, args=(c,)) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sessions


def fill(port, calls, count, stats, limit):
    per = (count + len(calls) - 1) // len(calls)
    done = [0]
    lock = threading.Lock()

    def sender(c, n):
        s = load.Session(port, stats, limit)
        s.login(c)
        for i in range(n):
            s.command("SB %s %s number %d" % (BOARD, c, i), b"/EX on a line of its own:")
            s.send("Text of message %d from %s." % (i, c))
            got = s.command("/EX")
            if ") saved." in got:
                with lock:
                    done[0] += 1
        s.command("B", b"Thank you for your visit")
        s.close()

    t0 = time.monotonic()
    left = count
    threads = []
    for c in calls:
        n = min(per, left)
        left -= n
        if n:
            threads.append(threading.Thread(target=sender, args=(c, n)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return done[0], time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--idle", type=float, default=30, help="seconds of the idle measure")
    ap.add_argument("--sessions", type=int, default=200, help="most idle sessions for the memory figure")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--commands", type=int, default=300, help="commands of the latency figures")
    ap.add_argument("--store", help="keep the filled home here and reuse it")
    a = ap.parse_args()

    calls = load.calls(max(a.sessions, 20))
    cap = a.sessions + 10
    home = tempfile.mkdtemp(prefix="qbfig.")
    stats = load.Stats()
    limit = 60.0
    try:
        marker = os.path.join(a.store, ".filled-%d" % a.messages) if a.store else None
        if marker and os.path.exists(marker):
            shutil.rmtree(home)
            shutil.copytree(a.store, home, symlinks=True)
            for f in ("quarbox.pid", "console.sock"):
                if os.path.exists(os.path.join(home, f)):
                    os.unlink(os.path.join(home, f))
            set_passwords(home, calls, a.binary)
            filled = None
        else:
            write_home(home, calls, a.binary)
            filled = (0, 0.0)

        box = Box(a.binary, home, cap)
        print("start to first login prompt: %.1f ms" % ((box.banner_s or 0) * 1000))
        time.sleep(1.0)
        w0, c0, t0 = wakeups(box.pid), cpu_ns(box.pid), time.monotonic()
        time.sleep(a.idle)
        dt = time.monotonic() - t0
        print("idle over %.0f s: %.2f wake-ups/s, CPU %.3f %%" %
              (dt, (wakeups(box.pid) - w0) / dt, (cpu_ns(box.pid) - c0) / 1e9 / dt * 100))

        rss0 = rss_kb(box.pid)
        s20 = login_many(box.port, calls[:20], stats, limit)
        time.sleep(1.0)
        rss20 = rss_kb(box.pid)
        more = login_many(box.port, calls[20:a.sessions], stats, limit) if a.sessions > 20 else []
        time.sleep(1.0)
        rssn = rss_kb(box.pid)
        print("RSS: %d kB idle, %d kB with 20 sessions, %d kB with %d sessions (%.1f kB a session)" %
              (rss0, rss20, rssn, len(s20) + len(more), (rssn - rss0) / max(1, len(s20) + len(more))))
        for s in s20 + more:
            s.close()
        time.sleep(1.0)

        if filled is not None:
            n, took = fill(box.port, calls[:20], a.messages, stats, limit)
            filled = (n, took)
            print("stored %d messages in %.1f s (%.0f a minute)" % (n, took, n / took * 60 if took else 0))
            if a.store:
                box.stop()
                if os.path.exists(a.store):
                    shutil.rmtree(a.store)
                shutil.copytree(home, a.store, symlinks=True)
                open(os.path.join(a.store, ".filled-%d" % a.messages), "w").close()
                box = Box(a.binary, home, cap)

        quiet = load.Stats()
        s = load.Session(box.port, quiet, limit)
        s.login(calls[0])
        for what, cmd in (("L", "L"), ("READ", "R %s %d" % (BOARD, a.messages))):
            lat = []
            for _ in range(a.commands):
                t = time.monotonic()
                s.command(cmd)
                lat.append(time.monotonic() - t)
            print("%-4s latency: p50 %.2f ms, p99 %.2f ms" % (what, load.pct(lat, 50) * 1000, load.pct(lat, 99) * 1000))
        c = cpu_ns(box.pid)
        t = time.monotonic()
        out = s.command("DIR %s" % BOARD)
        took = time.monotonic() - t
        print("DIR %s: %d kB of answer, box CPU %.2f ms, %.1f ms until the prompt" %
              (BOARD, len(out) // 1024, (cpu_ns(box.pid) - c) / 1e6, took * 1000))
        s.command("B", b"Thank you for your visit")
        s.close()
        time.sleep(1.0)
        print("SIGTERM to exit: %.1f ms" % (box.stop() * 1000))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
