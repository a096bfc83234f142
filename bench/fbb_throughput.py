#!/usr/bin/env python3
"""Forward throughput between two boxes over loopback TCP in the FBB protocol:
box A (DB0AAA) holds N bulletins of about 2 kB for box B (DB0BBB); the
sysop of A starts the forward (SF) and the clock runs until B has stored
all of them. Prints messages per second and bytes of message text per
second, for the plain protocol (FB) and the compressed one (B1).

    bench/fbb_throughput.py --binary build/release/quarbox [--messages 1000] [--variant fb|b1|both]

Both boxes offer B1 in their identifiers. A small relay between them
passes every byte unchanged; for FB it takes the letters B1 and D1 out of
B's identifier on the way to A, so that both sides settle on the plain
protocol. The homes are temporary and removed at the end.
"""
import argparse
import os
import re
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "crash"))
import boxlib  # noqa: E402

SYSOP_PW = "Geheimnis4711Sysop"
SID = b"[Quarbox-1.06b51-AB1D1FHMRW$]"
PLAIN_SID = b"[Quarbox-1.06b51-AFHMRW$]"


def init_for(call):
    return ("boxcall %s\r\nboxaddress %s.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n"
            "boxheader Benchbox\r\nfwdtrace 1\r\n" % (call, call))


class Relay:
    """Listens on a port and joins each connection to the target port."""

    def __init__(self, target, plain):
        self.target = target
        self.plain = plain
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            a, _ = self.sock.accept()
            b = socket.create_connection(("127.0.0.1", self.target))
            for s in (a, b):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.pump, args=(a, b, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(b, a, self.plain), daemon=True).start()

    @staticmethod
    def pump(src, dst, edit):
        held = b""
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                if edit:
                    # Until the identifier has passed: the bytes from a "["
                    # without its "]" wait for the rest.
                    d, held = held + d, b""
                    if SID in d:
                        d = d.replace(SID, PLAIN_SID, 1)
                        edit = False
                    else:
                        cut = d.rfind(b"[")
                        if cut >= 0 and b"]" not in d[cut:] and len(d) - cut < len(SID):
                            d, held = d[:cut], d[cut:]
                if d:
                    dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def user_call(u):
    return "dl%dr%s" % (1 + u // 26, chr(97 + u % 26))


def text_lines(i):
    # About 2 kB: 32 lines of 62 characters and their line ends.
    return [("Message %05d line %02d " % (i, k) + "abcdefghijklmnopqrstuvwxyz0123456789" * 2)[:62]
            for k in range(32)]


def fill(port, count, users):
    done = [0] * users

    def run(u):
        s = boxlib.Session(port, timeout=60)
        if not s.login(user_call(u)):
            return
        for i in range(u, count, users):
            if s.send("SB TECH @ WW", "Bench %05d" % i, text_lines(i)) is None:
                break
            done[u] += 1
        s.close()

    threads = [threading.Thread(target=run, args=(u,)) for u in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done)


def become_sysop(s, call):
    s.line("SYSOP")
    m = s.wait(call + r">  (\d+) (\d+) (\d+) (\d+) (\d+)")
    if not m:
        return False
    s.line("".join(SYSOP_PW[int(m.group(k)) - 1] for k in range(1, 6)))
    time.sleep(0.3)
    return True


def stored(box, board="info/tech"):
    d = box.path(board)
    try:
        return sum(1 for n in os.listdir(d) if len(n) == 7 and not n.startswith("."))
    except OSError:
        return 0


def run_variant(binary, variant, count, users):
    tmp = tempfile.mkdtemp(prefix="qbfwdbench.")
    fill_users = [user_call(u) for u in range(users)]
    b = boxlib.Box(binary, home=os.path.join(tmp, "b"), calls=["db0aaa"])
    b.write("init.qxf", init_for("DB0BBB"))
    b.write("fwd.qxf", "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW -U\r\n")
    a = boxlib.Box(binary, home=os.path.join(tmp, "a"), calls=fill_users + ["dl9sys"])
    a.write("init.qxf", init_for("DB0AAA"))
    a.write("fwd.qxf", "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n WW -U\r\n")
    a.write("passwd.qxf", SYSOP_PW + "\r\nmd2pass\r\nmd5pass\r\n")
    try:
        # A is filled before it knows how to reach B, then started again.
        extra = ["--telnet-max", str(users + 5), "--telnet-per-address", str(users + 5)]
        if not a.start(extra):
            print("box A did not start")
            return None
        n = fill(a.port, count, users)
        a.stop()
        if n != count:
            print("only %d of %d messages stored on A" % (n, count))
            return None
        if not b.start():
            print("box B did not start")
            return None
        relay = Relay(b.port, variant == "fb")
        os.chmod(a.path("."), 0o700)
        a.write("tcppart.qxf", "DB0BBB 127.0.0.1 %d db0aaa %s\r\n" % (relay.port, boxlib.PASSWORD))
        os.chmod(a.path("tcppart.qxf"), 0o600)
        if not a.start(extra):
            print("box A did not start again")
            return None
        op = boxlib.Session(a.port, timeout=60)
        if not op.login("dl9sys") or not become_sysop(op, "DB0AAA"):
            print("no sysop session on A")
            return None
        start = time.time()
        op.line("SF DB0BBB")
        last, last_change = 0, time.time()
        while stored(b) < count:
            time.sleep(0.05)
            now = stored(b)
            if now != last:
                last, last_change = now, time.time()
            elif time.time() - last_change > 120:
                print("stalled at %d of %d" % (now, count))
                print(open(a.path("trace/t_db0bbb.qxf"), errors="replace").read()[-3000:])
                return None
        took = time.time() - start
        op.close()
        text_bytes = sum(len("\r\n".join(text_lines(i))) + 2 for i in range(count))
        trace = open(a.path("trace/t_db0bbb.qxf"), errors="replace").read()
        used = sorted(set(re.findall(r"S (F[ABD]) B ", trace)))
        return took, text_bytes, "/".join(used)
    finally:
        a.stop()
        b.stop()
        a.remove()
        b.remove()
        try:
            os.rmdir(tmp)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--users", type=int, default=10, help="telnet users filling box A")
    ap.add_argument("--variant", choices=["fb", "b1", "both"], default="both")
    a = ap.parse_args()
    variants = ["fb", "b1"] if a.variant == "both" else [a.variant]
    rc = 0
    for v in variants:
        r = run_variant(a.binary, v, a.messages, a.users)
        if r is None:
            rc = 1
            continue
        took, text_bytes, used = r
        print("%s (proposed as %s): %d messages of %.0f bytes in %.1f s: %.1f messages/s, %.0f bytes/s of text" %
              (v.upper(), used, a.messages, text_bytes / a.messages, took, a.messages / took, text_bytes / took))
    return rc


if __name__ == "__main__":
    sys.exit(main())
