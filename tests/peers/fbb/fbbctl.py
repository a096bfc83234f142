#!/usr/bin/env python3
"""Sysop console of the test LinFBB (start-fbb.sh): runs console commands
through xfbbC and prints what the daemon answered.

  fbbctl.py HOME console 'CMD' ...   run commands
  fbbctl.py HOME provision           create the partner and the user accounts
  fbbctl.py HOME forward             forward to the partner now
"""
import os
import subprocess
import sys
import threading
import time


def env_of(home):
    env = {}
    with open(os.path.join(home, "kit.env")) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v
    return env


def console(home, lines, settle=1.5):
    """Feeds the lines to a console session, each once the daemon has
    answered the one before (a prompt ending in ">"), ends it with B and
    returns the output. Waits are bounded, so a slow machine only waits."""
    e = env_of(home)
    cmd = ["xfbbC", "-r", "-c", "-h", "127.0.0.1", "-p", e["FBB_CONSOLE_PORT"],
           "-i", e["FBB_CALL"], "-w", e["SYSOP_PASS"]]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    out = bytearray()
    lock = threading.Lock()

    def read():
        while True:
            chunk = p.stdout.read1(4096) if hasattr(p.stdout, "read1") else p.stdout.read(1)
            if not chunk:
                return
            with lock:
                out.extend(chunk)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def prompts():
        # A prompt, or the daemon's yes/no question.
        with lock:
            return out.count(b">") + out.count(b"(Y/N) ?")

    def wait_prompts(n, limit):
        end = time.time() + limit
        while time.time() < end and prompts() < n and p.poll() is None:
            time.sleep(0.05)

    try:
        wait_prompts(1, 20)   # the BBS prompt of the console session
        time.sleep(settle / 3)
        for line in lines:
            before = prompts()
            # Lines end with LF; the daemon answers each before the next comes.
            p.stdin.write((line + "\n").encode("latin-1"))
            p.stdin.flush()
            wait_prompts(before + 1, 10)
            time.sleep(0.1)
        time.sleep(settle / 3)
        # xfbbC spins on a bare end of input: it is told to log off first.
        p.stdin.write(b"B\n")
        p.stdin.flush()
        p.stdin.close()
    except BrokenPipeError:
        pass
    try:
        p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(timeout=5)
    with lock:
        return bytes(out).decode("latin-1", "replace")


def provision(home):
    e = env_of(home)
    # EU asks "Create it (Y/N) ?" for a new call; each flag letter toggles.
    lines = ["EU " + e["PARTNER_CALL"], "Y", "B", "M", "W " + e["PARTNER_PASS"], "",
             "EU " + e["USER_CALL"], "Y", "M", "W " + e["USER_PASS"], ""]
    out = console(home, lines)
    if e["PARTNER_PASS"].upper() not in out or e["USER_PASS"].upper() not in out:
        raise SystemExit("accounts not created:\n" + out)
    return out


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    home, what = sys.argv[1], sys.argv[2]
    if what == "console":
        print(console(home, sys.argv[3:]))
    elif what == "provision":
        print(provision(home))
    elif what == "forward":
        print(console(home, ["FW " + env_of(home)["PARTNER_CALL"]]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
