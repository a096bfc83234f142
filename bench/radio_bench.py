#!/usr/bin/env python3
"""Radio benchmark on the simulated channel (two direwolf engines, 9600 bd).

  bench/radio_bench.py [--binary build/release/quarbox] [--kit ../shared/peers/direwolf]

1. Idle CPU of the box with its engine attached and 10 radio sessions open
   (from /proc/PID/stat over --idle seconds).
2. Bytes per second of a 10 kB read (READ of a stored 10 kB mail) at the
   station, against the channel's own limit: 10 kB sent between two plain
   AGW clients with the same window of outstanding frames.

Needs direwolf and python3; ports are picked from this process's id. The
engines, the box and their files live in a temporary directory that is
removed at the end.
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HDR = struct.Struct("<B3xcxBx10s10sII")
WINDOW = 7   # the box keeps at most this many frames outstanding


class Agw:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.data = {}     # peer -> bytes received
        self.frames = []

    def send(self, kind, frm="", to="", data=b"", pid=0):
        self.s.sendall(HDR.pack(0, kind.encode(), pid, frm.encode(), to.encode(), len(data), 0) + data)

    def pump(self, timeout):
        self.s.settimeout(timeout)
        try:
            d = self.s.recv(65536)
        except (socket.timeout, BlockingIOError):
            return
        if not d:
            raise EOFError("engine closed")
        self.buf += d
        while len(self.buf) >= 36:
            port, kind, pid, cf, ct, n, user = HDR.unpack(self.buf[:36])
            if len(self.buf) < 36 + n:
                break
            data = self.buf[36:36 + n]
            self.buf = self.buf[36 + n:]
            cf = cf.split(b"\0")[0].decode()
            ct = ct.split(b"\0")[0].decode()
            f = (kind.decode(), cf, ct, data, time.monotonic())
            self.frames.append(f)
            if f[0] == "D":
                self.data[cf] = self.data.get(cf, b"") + data

    def wait(self, cond, timeout=120):
        end = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > end:
                raise TimeoutError("timed out")
            self.pump(0.2)

    def register(self, call):
        self.send("X", call)
        self.wait(lambda: any(f[0] == "X" and f[1] == call for f in self.frames))

    def outstanding(self, call, peer):
        n = len([f for f in self.frames if f[0] == "Y"])
        self.send("Y", call, peer)
        self.wait(lambda: len([f for f in self.frames if f[0] == "Y"]) > n)
        return struct.unpack("<I", [f for f in self.frames if f[0] == "Y"][-1][3][:4])[0]


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])   # utime + stime


def free_base():
    for attempt in range(100):
        base = 20000 + ((os.getpid() * 7919 + attempt * 131) % 2900) * 10
        ok = True
        for i in range(6):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                s = socket.socket(socket.AF_INET, kind)
                try:
                    s.bind(("0.0.0.0", base + i))
                except OSError:
                    ok = False
                s.close()
        if ok:
            return base
    raise RuntimeError("no free ports")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(root, "build/release/quarbox"))
    ap.add_argument("--kit", default=os.path.join(root, "../shared/peers/direwolf"))
    ap.add_argument("--idle", type=float, default=60)
    a = ap.parse_args()
    if not shutil.which("direwolf"):
        print("direwolf is not installed")
        return 2
    tmp = tempfile.mkdtemp(prefix="qbradio.")
    base = free_base()
    env = dict(os.environ, RUN=tmp + "/dw", FAST="1", BAUD="9600", DURATION="1200", A_AGW=str(base),
               A_KISS=str(base + 1), B_AGW=str(base + 2), B_KISS=str(base + 3), A_UDP=str(base + 4),
               B_UDP=str(base + 5))
    box = None
    try:
        subprocess.run([a.kit + "/start.sh"], env=env, check=True, stdout=subprocess.DEVNULL)
        home = tmp + "/box"
        os.mkdir(home)
        with open(home + "/init.qxf", "w") as f:
            f.write("boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\nmycall DB0TST\r\n"
                    "disable 0\r\n")
        box = subprocess.Popen([a.binary, "--home", home, "--headless", "--agw", str(base)],
                               stdout=open(tmp + "/box.out", "w"), stderr=subprocess.STDOUT)
        time.sleep(3)

        # --- 10 sessions, idle ------------------------------------------------
        st = Agw(base + 2)
        calls = ["N0S" + chr(65 + i) + "A" for i in range(10)]   # valid calls: N0SAA ... N0SJA
        for c in calls:
            st.register(c)
            st.send("C", c, "DB0TST", pid=0xF0)
        for c in calls:
            st.wait(lambda c=c: st.data.get("DB0TST", b"") is not None and
                    any(f[0] == "D" and f[2] == c and b"-->" in f[3] for f in st.frames), 120)
        time.sleep(5)
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.monotonic(), cpu_ticks(box.pid)
        end = t0 + a.idle
        while time.monotonic() < end:
            st.pump(0.5)
        t1, c1 = time.monotonic(), cpu_ticks(box.pid)
        idle_cpu = 100.0 * (c1 - c0) / hz / (t1 - t0)
        print("idle CPU, engine attached, 10 radio sessions: %.2f %% of one core over %.0f s" % (idle_cpu, t1 - t0))
        for c in calls[1:]:
            st.send("d", c, "DB0TST")
        time.sleep(3)

        # --- a 10 kB mail, then its READ ----------------------------------------
        me = calls[0]
        size = 10240
        line = ("%s 0123456789 The quick brown fox jumps over the lazy dog." % me)
        text = []
        while sum(len(t) + 1 for t in text) < size:
            text.append(line)

        def command(cmd, prompt=b"-->", timeout=300):
            before = sum(f[3].count(prompt) for f in st.frames if f[0] == "D" and f[2] == me)
            st.send("D", me, "DB0TST", (cmd + "\r").encode(), pid=0xF0)
            st.wait(lambda: sum(f[3].count(prompt) for f in st.frames if f[0] == "D" and f[2] == me) > before,
                    timeout)

        command("A MYBBS DB0TST")
        command("SP %s" % me, b"Title: ")
        command("Ten kilobytes", b"Enter the text")
        for i in range(0, len(text), 8):
            chunk = "".join(t + "\r" for t in text[i:i + 8])
            while st.outstanding(me, "DB0TST") >= WINDOW:
                time.sleep(0.2)
            st.send("D", me, "DB0TST", chunk.encode(), pid=0xF0)
        command("/EX", b"saved.", 600)
        st.pump(1)
        first = len(st.frames)
        t_cmd = time.monotonic()
        command("READ %s 1" % me, b"-->", 600)
        got = [f for f in st.frames[first:] if f[0] == "D" and f[2] == me]
        nbytes = sum(len(f[3]) for f in got)
        t_first, t_last = got[0][4], got[-1][4]
        box_rate = nbytes / (t_last - t_first)
        print("READ of the 10 kB mail: %d bytes, first byte after %.2f s, %.0f bytes/s (first to last byte)"
              % (nbytes, t_first - t_cmd, box_rate))
        st.send("d", me, "DB0TST")

        # --- the channel's own limit: two plain AGW clients ---------------------
        a_cl = Agw(base)
        b_cl = Agw(base + 2)
        a_cl.register("N0AAA")
        b_cl.register("N0BBB")
        a_cl.send("C", "N0AAA", "N0BBB", pid=0xF0)
        a_cl.wait(lambda: any(f[0] == "C" for f in a_cl.frames), 60)
        payload = (line + "\r").encode() * (size // (len(line) + 1) + 1)
        payload = payload[:size]
        for i in range(0, len(payload), 256):
            while a_cl.outstanding("N0AAA", "N0BBB") >= WINDOW:
                time.sleep(0.2)
            a_cl.send("D", "N0AAA", "N0BBB", payload[i:i + 256], pid=0xF0)
            b_cl.pump(0.001)
        b_cl.wait(lambda: len(b_cl.data.get("N0AAA", b"")) >= size, 300)
        got = [f for f in b_cl.frames if f[0] == "D"]
        rate = size / (got[-1][4] - got[0][4])
        print("channel limit, two plain AGW clients, window %d: %.0f bytes/s (first to last byte)" % (WINDOW, rate))
        print("box / channel: %.0f %%" % (100.0 * box_rate / rate))
        a_cl.send("d", "N0AAA", "N0BBB")
        time.sleep(2)
        return 0
    except Exception:
        sys.stdout.write(open(tmp + "/box.out").read()[-3000:])
        raise
    finally:
        if box:
            box.terminate()
            try:
                box.wait(10)
            except subprocess.TimeoutExpired:
                box.kill()
        subprocess.run([a.kit + "/stop.sh"], env=env, stdout=subprocess.DEVNULL)
        if os.environ.get("KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
