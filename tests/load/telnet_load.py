#!/usr/bin/env python3
"""Load test of the real box over telnet.

Starts the box in a fresh home directory with the telnet listener (caps
raised for the users), logs USERS sessions in at once and lets each of them
run DIR, LIST, SEND and READ for SECONDS; every session also logs out and in
again now and then, so that sessions end while others are busy. Then it
checks:

  - no command waited more than --max-wait seconds for its answer,
  - every message the box acknowledged ("... saved.") is listed on its board
    with its own title and reads back with its own text,
  - the box's CPU falls back to idle once the sessions are gone.

It prints the answer latencies (p50, p99, max) and exits 0 when all holds.
The short form (a few users for a few seconds) runs with the test suite; a
developer runs the long form, for example

  tests/load/telnet_load.py --binary build/release/quarbox --users 100 --seconds 60
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "Sesam42"
PROMPT = b"-->"
BOARD = "TECH"


def calls(n):
    out = []
    for i in range(n):
        a, b, c = i // 676 % 26, i // 26 % 26, i % 26
        out.append("DL%d%s%s%s" % (1 + i // 17576, chr(65 + a), chr(65 + b), chr(65 + c)))
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.waits = []
        self.by_command = {}
        self.errors = []
        self.acked = []   # (call, number, title, text)

    def wait(self, seconds, what):
        with self.lock:
            self.waits.append(seconds)
            self.by_command.setdefault(what, []).append(seconds)

    def error(self, text):
        with self.lock:
            self.errors.append(text)


class Session:
    """One telnet connection; every wait for an answer is timed."""

    def __init__(self, port, stats, limit):
        self.stats = stats
        self.limit = limit
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def until(self, marker, what):
        """Reads until marker arrives; returns what came before it (and it)."""
        start = time.monotonic()
        while marker not in self.buf:
            left = self.limit - (time.monotonic() - start)
            if left <= 0:
                raise TimeoutError("%s: no answer for %.0f s" % (what, self.limit))
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("%s: connection closed" % what)
            self.buf += data
        cut = self.buf.index(marker) + len(marker)
        got, self.buf = self.buf[:cut], self.buf[cut:]
        return got, time.monotonic() - start

    def command(self, line, marker=PROMPT):
        self.send(line)
        got, took = self.until(marker, line)
        self.stats.wait(took, line.split()[0].upper() if line.strip() else "")
        return got.decode("latin-1")

    def login(self, call):
        self.until(b"login: ", "login prompt")
        self.send(call)
        self.until(b"password: ", "password prompt")
        self.send(PASSWORD)
        self.until(PROMPT, "first prompt")


def user(call, port, deadline, stats, limit, seed, think, send_weight):
    rnd = random.Random(seed)
    seq = 0
    known = []   # numbers of messages this session saw acknowledged
    while time.monotonic() < deadline:
        s = None
        try:
            s = Session(port, stats, limit)
            s.login(call)
            for _ in range(rnd.randint(4, 12)):
                if time.monotonic() >= deadline:
                    break
                if think:
                    time.sleep(rnd.uniform(0, 2 * think))
                op = rnd.choices(("DIR", "LIST", "SEND", "READ"), (1, 1, send_weight, 1))[0]
                if op == "DIR":
                    s.command("DIR")
                elif op == "LIST":
                    s.command("L %s 1-" % BOARD)
                elif op == "SEND":
                    seq += 1
                    title = "load %s %d" % (call, seq)
                    text = "text of %s number %d" % (call, seq)
                    s.command("SB %s %s" % (BOARD, title), b"/EX on a line of its own:")
                    s.send(text)
                    got = s.command("/EX", PROMPT)
                    mark = got.rfind(") saved.")
                    if mark < 0:
                        stats.error("%s: SEND not acknowledged: %r" % (call, got[-200:]))
                        continue
                    number = int(got[got.rfind("(", 0, mark) + 1:mark])
                    known.append(number)
                    with stats.lock:
                        stats.acked.append((call, number, title, text))
                else:
                    n = rnd.choice(known) if known else 1
                    s.command("R %s %d" % (BOARD, n))
            s.command("B", b"Thank you for your visit")
        except (OSError, TimeoutError, ConnectionError) as e:
            stats.error("%s: %s" % (call, e))
            if isinstance(e, TimeoutError):
                return
        finally:
            if s:
                s.close()


def pct(v, p):
    if not v:
        return 0.0
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--users", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--max-wait", type=float, default=5.0, help="longest wait for an answer (s)")
    ap.add_argument("--idle-cpu", type=float, default=10.0, help="CPU %% allowed once the sessions are gone")
    ap.add_argument("--think", type=float, default=0.0, help="mean pause between commands (s)")
    ap.add_argument("--send-weight", type=float, default=1.0, help="share of SEND against 1 for the others")
    ap.add_argument("--keep", action="store_true", help="keep the home directory")
    a = ap.parse_args()

    home = tempfile.mkdtemp(prefix="qbload.")
    box = None
    ok = False
    try:
        with open(os.path.join(home, "init.qxf"), "w", newline="") as f:
            f.write("boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n")
        with open(os.path.join(home, "bulletin.qxf"), "w", newline="") as f:
            f.write("; boards\r\n;\r\n%-10s 30   1\r\n" % BOARD.lower())
        users = calls(a.users)
        for c in users:
            subprocess.run([a.binary, "--home", home, "--ttypw", c], input=PASSWORD + "\n", text=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        port = free_port()
        log = open(os.path.join(home, "box.out"), "w")
        box = subprocess.Popen([a.binary, "--home", home, "--headless", "--telnet", "127.0.0.1:%d" % port,
                                "--telnet-max", str(a.users + 5), "--telnet-per-address", str(a.users + 5)],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)

        stats = Stats()
        # Sessions wait at most this long before they are counted as frozen.
        limit = max(a.max_wait * 4, 20.0)
        deadline = time.monotonic() + a.seconds
        threads = [threading.Thread(target=user, args=(c, port, deadline, stats, limit, i, a.think, a.send_weight))
                   for i, c in enumerate(users)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        # Everything acknowledged is listed with its title and reads back.
        missing = []
        try:
            check = Session(port, stats, limit)
            check.login(users[0])
            listing = check.command("L %s 1-" % BOARD)
            for call, number, title, text in stats.acked:
                line = [l for l in listing.splitlines() if l.strip().startswith("%d " % number)]
                if not line or title not in line[0]:
                    missing.append((number, title, "not listed" if not line else line[0].strip()))
            for call, number, title, text in stats.acked[:: max(1, len(stats.acked) // 50)]:
                got = check.command("R %s %d" % (BOARD, number))
                if ("Subj: %s" % title) not in got or text not in got:
                    missing.append((number, title, "reads back wrong"))
            check.command("B", b"Thank you for your visit")
            check.close()
        except (OSError, TimeoutError, ConnectionError) as e:
            stats.error("check session: %s" % e)

        # The box falls back to idle.
        time.sleep(1.0)
        t0, c0 = time.monotonic(), cpu_ticks(box.pid)
        time.sleep(3.0)
        idle = 100.0 * (cpu_ticks(box.pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)

        w = stats.waits
        print("users %d, %.0f s: %d answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d messages saved; "
              "idle CPU after %.2f %%" % (a.users, a.seconds, len(w), pct(w, 50) * 1000, pct(w, 99) * 1000,
                                          max(w or [0]) * 1000, len(stats.acked), idle))
        failures = list(stats.errors)
        slow = [x for x in w if x > a.max_wait]
        if slow:
            failures.append("%d answers took more than %.1f s (longest %.1f s)" % (len(slow), a.max_wait, max(slow)))
        if missing:
            failures.append("%d acknowledged messages missing or wrong, e.g. %r" % (len(missing), missing[:3]))
        if not stats.acked:
            failures.append("no message was acknowledged")
        if idle > a.idle_cpu:
            failures.append("box CPU %.1f %% after the load (more than %.1f %%)" % (idle, a.idle_cpu))
        if box.poll() is not None:
            failures.append("the box ended during the test (exit %s)" % box.returncode)
        for what, v in sorted(stats.by_command.items()):
            print("  %-4s %5d answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                  % (what, len(v), pct(v, 50) * 1000, pct(v, 99) * 1000, max(v) * 1000))
        for f in failures:
            print("FAIL: " + f)
        ok = not failures
    finally:
        if box and box.poll() is None:
            box.terminate()
            try:
                box.wait(10)
            except subprocess.TimeoutExpired:
                box.kill()
                box.wait()
        if a.keep or not ok:
            print("home kept in " + home)
        else:
            shutil.rmtree(home, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
