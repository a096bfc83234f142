"""Driving a real quarbox process from outside: a home directory with a
small configuration, start and kill, and telnet sessions that log in, send,
list and read messages."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PASSWORD = "Sesam42"
INIT = ("boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\n"
        "disable 0\r\nboxheader Testbox\r\n")
TREE = "; boards\r\n;\r\ntech       30   1\r\nall        30   1\r\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Box:
    """One home directory and the box process running in it."""

    def __init__(self, binary, home=None, calls=(), extra_init=""):
        self.binary = os.path.abspath(binary)
        self.home = home or tempfile.mkdtemp(prefix="qbcrash.")
        self.proc = None
        self.port = None
        self.starts = 0
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "init.qxf"), "w", newline="") as f:
            f.write(INIT + extra_init)
        with open(os.path.join(self.home, "bulletin.qxf"), "w", newline="") as f:
            f.write(TREE)
        for call in calls:
            r = subprocess.run([self.binary, "--home", self.home, "--ttypw", call],
                               input=PASSWORD + "\n", capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("ttypw %s: %s" % (call, r.stdout + r.stderr))

    def path(self, rel):
        return os.path.join(self.home, rel)

    def write(self, rel, text):
        with open(self.path(rel), "w", newline="") as f:
            f.write(text)

    def start(self, extra=()):
        self.port = free_port()
        self.starts += 1
        out = open(self.path("stdout.%d" % self.starts), "w")
        self.proc = subprocess.Popen(
            [self.binary, "--home", self.home, "--headless", "--telnet", "127.0.0.1:%d" % self.port] + list(extra),
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        end = time.time() + 20
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    return False
                time.sleep(0.05)
        return False

    def kill9(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()
        self.proc = None

    def stop(self, timeout=20):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill9()
        self.proc = None

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Session:
    """A telnet user session."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(0.2)
        self.buf = ""
        self.timeout = timeout
        self.closed = False

    def line(self, text):
        self.sock.sendall((text + "\r\n").encode("latin-1"))

    def wait(self, pattern, timeout=None):
        """Reads until the regular expression matches the text received since
        the last match; returns the match (None on timeout or close)."""
        end = time.time() + (timeout or self.timeout)
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.buf)
            if m:
                rest = self.buf[m.end():]
                self.buf = rest
                return m
            if self.closed or time.time() >= end:
                return None
            try:
                d = self.sock.recv(65536)
                if not d:
                    self.closed = True
                else:
                    self.buf += d.decode("latin-1")
            except socket.timeout:
                pass
            except OSError:
                self.closed = True

    def login(self, call):
        if not self.wait(r"login: "):
            return False
        self.line(call)
        if not self.wait(r"password: "):
            return False
        self.line(PASSWORD)
        return self.wait(r"-->") is not None

    def command(self, text, timeout=None):
        """Sends a command; the output up to the next prompt (None if none)."""
        self.line(text)
        m = self.wait(r"(?s)(.*?)\(\w+\)-->", timeout)
        return m.group(1) if m else None

    def send(self, head, title, text_lines, timeout=None):
        """Sends one message; its number when the box said "saved", else None.
        head is the SEND line without the title ("SB TECH @ WW $BID")."""
        personal = head.split()[0].upper() == "SP"
        if personal:
            self.line(head)
            m = self.wait(r"Title: |No, [^\r\n]*", timeout)
            if not m or m.group(0).startswith("No,"):
                return None
            self.line(title)
        else:
            self.line(head + " " + title)
        # A bulletin asks for its text; a personal mail names its addressee.
        if not self.wait(r"Enter the text[^\r\n]*\r\n|Mail to [^\r\n]*\r\n", timeout):
            return None
        for t in text_lines:
            self.line(t)
        self.line("/EX")
        m = self.wait(r"\((\d+)\) saved\.|No, [^\r\n]*|\(\w+\)-->", timeout)
        if m and m.group(1):
            return int(m.group(1))
        return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def board_listing(sess, board):
    """{number: title} of a board as LIST shows it."""
    out = sess.command("LIST %s" % board, timeout=900)
    if out is None:
        return None
    rows = {}
    for ln in out.split("\r\n"):
        m = re.match(r"\s*(\d+) \S+\s+\d\d\.\d\d\.\d\d \d\d:\d\d\s+\d+\s+(.*)$", ln)
        if m:
            rows[int(m.group(1))] = m.group(2).rstrip()
    return rows


def read_message(sess, board, number):
    """(title, text lines) of a message as READ shows it, or None."""
    out = sess.command("READ %s %d" % (board, number), timeout=60)
    if out is None:
        return None
    m = re.search(r"Subj: ([^\r\n]*)\r\n", out)
    if not m:
        return None
    body = out.split("\r\n\r\n", 1)
    text = body[1].split("\r\n") if len(body) > 1 else []
    return m.group(1), text


def error_lines(text):
    """Lines of a log with an error or fatal mark (levels 2 to 4)."""
    return [ln for ln in text.splitlines() if re.search(r"#[SFA] ", ln)]
