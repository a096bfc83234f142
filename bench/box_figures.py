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

With --scale it also writes two stores in the on-disk formats (10,000
messages in 5 boards with 100 users, 1,000,000 in 500 boards with 10,000
users) and prints start-up, DIR NEWS and READ on both.
"""
import argparse
import importlib.util
import os
import shutil
import signal
import socket
import struct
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


def write_home(home, calls, binary, boards=(BOARD,)):
    with open(os.path.join(home, "init.qxf"), "w", newline="") as f:
        f.write("boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n")
    with open(os.path.join(home, "bulletin.qxf"), "w", newline="") as f:
        f.write("; boards\r\n;\r\n" + "".join("%-10s 999  1\r\n" % b.lower() for b in boards))
    set_passwords(home, calls, binary)


def set_passwords(home, calls, binary):
    for c in calls:
        subprocess.run([binary, "--home", home, "--ttypw", c], input=load.PASSWORD + "\n", text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


class Box:
    def __init__(self, binary, home, cap, extra=(), env=None, screen=False):
        self.port = load.free_port()
        self.log = open(os.path.join(home, "box.out"), "a")
        self.started = time.monotonic()
        args = [binary, "--home", home] + ([] if screen else ["--headless"]) + [
            "--telnet", "127.0.0.1:%d" % self.port, "--telnet-max", str(cap), "--telnet-per-address", str(cap)]
        self.proc = subprocess.Popen(list(extra) + args if screen else args + list(extra),
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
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


# ---------------------------------------------------------------------------
# A store written directly in the box's on-disk formats (for the scale
# figures): message files, board indexes, the check list, the BID records
# and the user records. The BID chain heads and the user hash are left for
# the box to rebuild from the records on its first start.

def code_char(v):
    return chr(48 + v) if v < 10 else chr(v + 55)


def timecode(t):
    g = time.gmtime(t)
    return "".join(code_char(v) for v in (g.tm_year - 1990, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min // 2,
                                           (g.tm_min % 2) * 15 + g.tm_sec // 4, 0))


def dezasc(v, n):
    return "".join(chr(((v >> (7 * (n - 1 - i))) & 0x7F) + 33) for i in range(n))


def make_store(home, binary, calls, boards, per_board, board_prefix="B"):
    """Writes boards x per_board bulletins and len(calls) users into home.
    The last message of the first five boards is half an hour old, every
    other one older than two hours; the users saw everything up to an hour
    ago (DIR NEWS lists five lines)."""
    write_home(home, calls[:1], binary, boards=[])
    now = int(time.time())
    names = ["%s%03d" % (board_prefix, b) for b in range(boards)]
    with open(os.path.join(home, "bulletin.qxf"), "w", newline="") as f:
        f.write("; boards\r\n;\r\n" + "".join("%-10s 999  1\r\n" % n.lower() for n in names))
    step = 1200
    base = now - 7200 - per_board * step
    os.makedirs(os.path.join(home, "info"), exist_ok=True)
    fwd, rd = "." * 168 + "\r\n", "." * 252 + "\r\n"
    check = open(os.path.join(home, "check.qxf"), "wb")
    checknum = open(os.path.join(home, "checknum.qxf"), "wb")
    bids = open(os.path.join(home, "bids2.qxf"), "wb")
    total = boards * per_board
    bids.write(b"\0" * 30 + struct.pack("<I", total))
    index = []
    for n in names:
        os.makedirs(os.path.join(home, "info", n.lower()), exist_ok=True)
        index.append(open(os.path.join(home, "info", n.lower(), "list.qxf"), "wb"))
    for j in range(per_board):
        for b, board in enumerate(names):
            t = base + j * step + b * 2
            if j == per_board - 1 and b < 5:
                t = now - 1800 + b * 4
            name = timecode(t)
            sender = calls[(j * boards + b) % len(calls)]
            bid = "%s%dM%05d" % (board_prefix, b, j)
            title = "Bulletin %d of %s from %s" % (j + 1, board, sender)
            text = "Text of bulletin %d of %s.\r\nSecond line.\r\n" % (j + 1, board)
            lines, size = 2, len(text) - 2
            counters = "%" + dezasc(lines, 2) + dezasc(size, 3) + " =" + dezasc(0, 3) + " "
            head = "%s < %s @%-39s $%-12s #000 999 %s|B!!!!!!!!!!!!!!! \r\n" % (board, sender, "", bid, counters)
            rline = "R:%s @:DB0TST.#BAY.DEU.EU [Quarbox]\r\n" % time.strftime("%y%m%d/%H%Mz", time.gmtime(t))
            body = (head + fwd + rd + title + "\r\n" + rline + "From: %s @ DB0TST.#BAY.DEU.EU\r\nTo:   %s\r\n\r\n"
                    % (sender, board) + text)
            fd = os.open(os.path.join(home, "info", board.lower(), name.lower()), os.O_WRONLY | os.O_CREAT, 0o640)
            os.write(fd, body.encode("latin-1"))
            os.close(fd)
            fixed = "<%-6.6s>%-8.8s~%-6.6s@%-6.6s$%-12.12s#%3d%%" % (sender, board, "", "", bid, 999)
            fixed += dezasc(lines, 2) + dezasc(size, 3) + "|B!!!!!!!!!!!!!!!-"
            line = (name + fixed + "%-48.48s" % title + "\r\n").encode("latin-1")
            index[b].write(line)
            check.write(line)
            checknum.write(struct.pack("<H", j + 1))
            bids.write(bid.encode().ljust(13, b"\0") + ("%s/%s" % (board, name)).encode("latin-1").ljust(17, b"\0")
                       + b"\0\0\0\0")
    for f in index + [check, checknum, bids]:
        f.close()
    # The directories and indexes carry the time of their last message, as
    # on a box that has been running.
    for b, board in enumerate(names):
        t = now - 1800 + b * 4 if b < 5 else base + (per_board - 1) * step + b * 2
        for p in (os.path.join(home, "info", board.lower(), "list.qxf"), os.path.join(home, "info", board.lower())):
            os.utime(p, (t, t))
    with open(os.path.join(home, "bidh2.qxf"), "wb") as f:
        f.write(b"\0" * 65536 * 4)
    # Users: the record the box wrote for the first call, copied for every call.
    users = os.path.join(home, "users4.qxf")
    with open(users, "rb") as f:
        data = f.read()
    zero, template = data[:640], bytearray(data[640:1280])
    struct.pack_into("<I", template, 308, now - 3600)   # newdate: what DIR NEWS lists from
    with open(users, "wb") as f:
        f.write(zero)
        for c in calls:
            template[0:7] = c.encode().ljust(7, b"\0")
            f.write(template)
    if os.path.exists(os.path.join(home, "userh2.qxf")):
        os.unlink(os.path.join(home, "userh2.qxf"))
    return names


def du_mb(path):
    out = subprocess.run(["du", "-sm", path], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else 0


def scale_figures(binary, label, boards, per_board, users, commands, keep):
    """Start-up, DIR NEWS and READ on a store written directly."""
    home = keep or tempfile.mkdtemp(prefix="qbscale.")
    os.makedirs(home, exist_ok=True)
    calls = load.calls(users)
    try:
        marker = os.path.join(home, ".scale-%d-%d-%d" % (boards, per_board, users))
        fresh = not os.path.exists(marker)
        if fresh:
            t = time.monotonic()
            names = make_store(home, binary, calls, boards, per_board)
            print("%s: wrote %d messages in %d boards and %d users in %.1f s (%d MB on disk)" %
                  (label, boards * per_board, boards, users, time.monotonic() - t, du_mb(home)))
            open(marker, "w").close()
        else:
            names = ["B%03d" % b for b in range(boards)]
        for f in ("quarbox.pid", "console.sock"):
            if os.path.exists(os.path.join(home, f)):
                os.unlink(os.path.join(home, f))
        box = Box(binary, home, 20)
        print("%s: %s to login prompt: %.1f ms" %
              (label, "first start (rebuilds the BID heads and the user hash, counts every board)" if fresh
               else "a first start", (box.banner_s or 0) * 1000))
        box.stop()
        starts = []
        for _ in range(3):
            box = Box(binary, home, 20)
            starts.append(box.banner_s or 0)
            if len(starts) < 3:
                box.stop()
        print("%s: start to first login prompt: %.1f ms (best of 3; %s)" %
              (label, min(starts) * 1000, ", ".join("%.1f" % (x * 1000) for x in starts)))
        quiet = load.Stats()
        s = load.Session(box.port, quiet, 120)
        s.login(calls[0])
        c = cpu_ns(box.pid)
        t = time.monotonic()
        out = s.command("DIR NEWS")
        took = time.monotonic() - t
        print("%s: DIR NEWS (%d new lines): box CPU %.2f ms, %.2f ms until the prompt" %
              (label, out.count("Bulletin "), (cpu_ns(box.pid) - c) / 1e6, took * 1000))
        figures = {"start": min(starts), "news_first": took}
        for what, cmd in (("DIR NEWS (nothing new)", "DIR NEWS"),
                          ("READ", "R %s %d" % (names[boards // 2], per_board // 2))):
            lat = []
            c = cpu_ns(box.pid)
            for _ in range(commands):
                t = time.monotonic()
                s.command(cmd)
                lat.append(time.monotonic() - t)
            cpu = (cpu_ns(box.pid) - c) / 1e6 / commands
            print("%s: %s latency: p50 %.2f ms, p99 %.2f ms, box CPU %.2f ms a command" %
                  (label, what, load.pct(lat, 50) * 1000, load.pct(lat, 99) * 1000, cpu))
            figures[what] = load.pct(lat, 50)
        s.command("B", b"Thank you for your visit")
        s.close()
        box.stop()
        return figures
    finally:
        if not keep:
            shutil.rmtree(home, ignore_errors=True)


# ---------------------------------------------------------------------------
# Idle with an AGW engine attached: one Dire Wolf of the kit in
# /work/shared/peers/direwolf (or $QB_DIREWOLF_KIT), in loop mode.

def kit_dir():
    return os.environ.get("QB_DIREWOLF_KIT", "/work/shared/peers/direwolf")


def idle_measure(pid, seconds):
    w0, c0, t0 = wakeups(pid), cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    return (wakeups(pid) - w0) / dt, (cpu_ns(pid) - c0) / 1e9 / dt * 100


def agw_idle(binary, seconds):
    run = tempfile.mkdtemp(prefix="qbagw.")
    home = tempfile.mkdtemp(prefix="qbagwhome.")
    env = None
    started = False
    try:
        for attempt in range(20):
            base = 30000 + (os.getpid() * 7 + attempt * 131) % 1900 * 10
            env = dict(os.environ, RUN=run, MODE="loop", FAST="1", BAUD="9600", DURATION="600",
                       A_AGW=str(base), A_KISS=str(base + 1), A_UDP=str(base + 4))
            r = subprocess.run([os.path.join(kit_dir(), "start.sh")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                started = True
                break
        if not started:
            print("AGW idle: the Dire Wolf kit did not start")
            return
        write_home(home, [], binary)
        box = Box(binary, home, 10, extra=["--agw", "127.0.0.1:%d" % base])
        time.sleep(3.0)
        with open(os.path.join(home, "trace", "syslog.qxf"), errors="replace") as f:
            attached = "agw" in f.read().lower()
        wake, cpu = idle_measure(box.pid, seconds)
        print("idle with an AGW engine attached%s over %.0f s: %.2f wake-ups/s, CPU %.3f %%" %
              ("" if attached else " (no AGW line in the log)", seconds, wake, cpu))
        box.stop()
    finally:
        if started:
            subprocess.run([os.path.join(kit_dir(), "stop.sh")], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(run, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def screen_idle(binary, seconds):
    """Idle with the terminal desktop running under tmux (a server of its own)."""
    if not shutil.which("tmux"):
        print("idle with the desktop: tmux is not installed")
        return
    home = tempfile.mkdtemp(prefix="qbscreen.")
    sock = "qbfig%d" % os.getpid()
    try:
        write_home(home, [], binary)
        port = load.free_port()
        subprocess.run(["tmux", "-L", sock, "new-session", "-d", "-s", "box", "-x", "120", "-y", "40",
                        "exec %s --home %s --telnet 127.0.0.1:%d" % (binary, home, port)], check=True)
        time.sleep(3.0)
        pid = int(subprocess.run(["tmux", "-L", sock, "list-panes", "-t", "box", "-F", "#{pane_pid}"],
                                 capture_output=True, text=True).stdout.split()[0])
        wake, cpu = idle_measure(pid, seconds)
        print("idle with the desktop under tmux over %.0f s: %.2f wake-ups/s, CPU %.3f %%" % (seconds, wake, cpu))
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            if not os.path.exists("/proc/%d" % pid):
                break
            time.sleep(0.05)
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--idle", type=float, default=30, help="seconds of the idle measure")
    ap.add_argument("--sessions", type=int, default=200, help="most idle sessions for the memory figure")
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--commands", type=int, default=300, help="commands of the latency figures")
    ap.add_argument("--store", help="keep the filled home here and reuse it")
    ap.add_argument("--scale", action="store_true",
                    help="also the scale figures: a store of 10,000 messages (5 boards, 100 users) against one of "
                         "1,000,000 (500 boards, 10,000 users), both written directly")
    ap.add_argument("--scale-only", action="store_true", help="only the scale figures")
    ap.add_argument("--scale-dir", help="keep the big store here (about 5 GB) and reuse it")
    ap.add_argument("--agw", action="store_true", help="also idle with an AGW engine (the Dire Wolf kit) attached")
    ap.add_argument("--screen", action="store_true", help="also idle with the terminal desktop under tmux")
    a = ap.parse_args()
    if a.agw:
        agw_idle(a.binary, a.idle)
    if a.screen:
        screen_idle(a.binary, a.idle)
    if a.scale or a.scale_only:
        small = scale_figures(a.binary, "10k", 5, 2000, 100, a.commands, None)
        big = scale_figures(a.binary, "1M", 500, 2000, 10000, a.commands, a.scale_dir)
        for k in ("start", "news_first", "DIR NEWS (nothing new)", "READ"):
            print("scale %-22s 10k %8.2f ms, 1M %8.2f ms: %.1f times" %
                  (k, small[k] * 1000, big[k] * 1000, big[k] / small[k] if small[k] else 0))
        if a.scale_only:
            return 0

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
