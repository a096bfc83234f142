#!/usr/bin/env python3
"""Stored messages per minute through the real program: N telnet users send
bulletins back to back for a while; the rate is the number of messages the
box acknowledged with "saved", per minute. Run it on the release build:

    bench/store_rate.py --binary build/release/quarbox --users 20 --seconds 60
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "crash"))
import boxlib  # noqa: E402


def user(port, call, until, counts, i):
    s = boxlib.Session(port, timeout=60)
    if not s.login(call):
        return
    n = 0
    while time.time() < until:
        n += 1
        if s.send("SB TECH @ WW $S%s%d" % (call[-3:], n), "Rate %s %d" % (call, n), ["line one", "line two"]) is None:
            break
        counts[i] += 1
    s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--users", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    calls = ["DL%dR%s%s" % (1 + i // 676, chr(65 + i // 26 % 26), chr(65 + i % 26)) for i in range(a.users)]
    box = boxlib.Box(a.binary, calls=calls, extra_init="")
    if not box.start(["--telnet-max", str(a.users + 5), "--telnet-per-address", str(a.users + 5)]):
        print("box did not start")
        return 1
    time.sleep(1)
    counts = [0] * a.users
    start = time.time()
    until = start + a.seconds
    threads = [threading.Thread(target=user, args=(box.port, c, until, counts, i), daemon=True)
               for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(a.seconds + 120)
    took = time.time() - start
    total = sum(counts)
    print("store rate: %d users, %d messages in %.1f s, %.0f per minute" % (a.users, total, took, total * 60 / took))
    box.stop()
    box.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
