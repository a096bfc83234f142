#!/usr/bin/env python3
"""Crash test of the mail store through the real program.

Several telnet sessions send bulletins and personal mails while the box runs
its start-up REORG and PURGE (and again every minute); the box is killed
with SIGKILL at a random moment and restarted at once, many times. At the
end the box is started once more and checked as a user sees it: every
message the box acknowledged with "saved" is listed in its board and reads
back with its own title and text, and the start logs no error line.

Short form (CI, through ctest):  crash_test.py --binary build/debug/quarbox
Long form (by hand):             crash_test.py --binary ... --rounds 60 --sessions 8
Exit code 0 when nothing was lost, 1 otherwise."""
import argparse
import hashlib
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boxlib  # noqa: E402

ADDRESSEE = "DL1ZZ"
BATCH = "REORG\r\nPURGE\r\n"


def body(tag):
    digest = hashlib.sha1(tag.encode()).hexdigest()[:16]
    return ["Text of " + tag, "check " + digest]


class Sender(threading.Thread):
    def __init__(self, port, call, rnd, seq, acked, lock, stop):
        super().__init__(daemon=True)
        self.port, self.call, self.rnd, self.seq = port, call, rnd, seq
        self.acked, self.lock, self.stop = acked, lock, stop
        self.sent = 0

    def run(self):
        try:
            s = boxlib.Session(self.port, timeout=15)
        except OSError:
            return
        try:
            if not s.login(self.call):
                return
            n = 0
            while not self.stop.is_set():
                n += 1
                tag = "R%d %s N%d" % (self.rnd, self.call, n)
                bid = "C%d%s%d" % (self.rnd, self.call[-2:], n)
                if n % 2:
                    board, head = "TECH", "SB TECH @ WW $%s" % bid
                else:
                    board, head = ADDRESSEE, "SP %s @ DB0TST" % ADDRESSEE
                self.sent += 1
                number = s.send(head, tag, body(tag), timeout=30)
                if number is None:
                    return
                with self.lock:
                    self.acked.append((board, tag, number))
        finally:
            s.close()


def verify(box, acked, log):
    """Returns (lost, details, error lines of the final start)."""
    mark = os.path.getsize(box.path("trace/syslog.qxf")) if os.path.exists(box.path("trace/syslog.qxf")) else 0
    if not box.start():
        return len(acked), ["box did not start"], []
    # The start-up REORG and PURGE run first; give them time to finish.
    end = time.time() + 120
    while time.time() < end:
        with open(box.path("trace/syslog.qxf"), errors="replace") as f:
            f.seek(mark)
            tail = f.read()
        if "purge: ready" in tail.lower() or "reorg: ready" in tail.lower():
            if tail.lower().count("ready") >= 2:
                break
        time.sleep(0.2)
    time.sleep(1)
    lost, details = 0, []
    by_board = {}
    for board, tag, number in acked:
        by_board.setdefault(board, []).append((tag, number))
    s = boxlib.Session(box.port, timeout=60)
    if not s.login(ADDRESSEE):
        return len(acked), ["verifier could not log in"], []
    for board, items in sorted(by_board.items()):
        rows = boxlib.board_listing(s, board) or {}
        where = {}
        for num, title in rows.items():
            where.setdefault(title, []).append(num)
        for tag, number in items:
            nums = where.get(tag, [])
            if len(nums) != 1:
                lost += 1
                details.append("%s %r (acknowledged as %d): listed %d times" % (board, tag, number, len(nums)))
                continue
            got = boxlib.read_message(s, board, nums[0])
            want = body(tag)
            if not got or got[0] != tag or got[1][:2] != want:
                lost += 1
                details.append("%s %d %r reads back as %r" % (board, nums[0], tag, got))
    s.line("BYE")
    s.close()
    box.stop()
    with open(box.path("trace/syslog.qxf"), errors="replace") as f:
        f.seek(mark)
        errors = boxlib.error_lines(f.read())
    return lost, details, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=8, help="kills (default 8)")
    ap.add_argument("--sessions", type=int, default=4)
    ap.add_argument("--min-run", type=float, default=1.5, help="shortest run before a kill, seconds")
    ap.add_argument("--max-run", type=float, default=4.0)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the home directory")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    calls = ["DL1C" + chr(ord("A") + i) for i in range(a.sessions)]
    box = boxlib.Box(a.binary, calls=calls + [ADDRESSEE])
    box.write("startup.imp", BATCH)
    box.write("minute.imp", BATCH)
    acked, lock = [], threading.Lock()
    sent = 0
    kills = 0
    t0 = time.time()
    for rnd in range(1, a.rounds + 1):
        if not box.start():
            print("round %d: box did not start; see %s" % (rnd, box.home))
            return 1
        stop = threading.Event()
        senders = [Sender(box.port, c, rnd, i, acked, lock, stop) for i, c in enumerate(calls)]
        for t in senders:
            t.start()
        time.sleep(rng.uniform(a.min_run, a.max_run))
        box.kill9()
        kills += 1
        stop.set()
        for t in senders:
            t.join(40)
            sent += t.sent
    lost, details, errors = verify(box, acked, print)
    took = time.time() - t0
    print("crash test: seed %d, %d kills, %d messages sent, %d acknowledged, %d lost, %.0f s" %
          (seed, kills, sent, len(acked), lost, took))
    for d in details[:40]:
        print("  lost: " + d)
    for e in errors[:40]:
        print("  error at start: " + e)
    ok = lost == 0 and not errors and len(acked) > 0
    if a.keep or not ok:
        print("home kept: " + box.home)
    else:
        box.remove()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
