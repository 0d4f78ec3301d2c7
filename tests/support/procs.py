"""What the tests that run our programs as processes share: reading their
output lines with a time-out, a loopback echo game, whether a process
listens on a port, and marlix-cli copies with configurations of their own."""

import json
import os
import queue
import re
import shutil
import socket
import subprocess
import threading
import time


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def lines_of(stream):
    """A process's output lines, readable with a time-out; None at the end."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_line(lines, pattern, seen, timeout):
    """The match of the first line matching pattern within timeout seconds;
    every line read is added to seen."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise Failed("no line matching %r within %d s; saw %r" % (pattern, timeout, seen[-20:]))
        if line is None:
            raise Failed("output ended before a line matching %r; saw %r" % (pattern, seen[-20:]))
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            return match


def echo_game(port=0):
    """A game server on 127.0.0.1 that echoes every byte; port 0 takes a free
    one. Returns the listening socket (closing it stops the game)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def listening(pid, port):
    """Whether process pid has a socket listening on the port. Asked of the
    kernel's tables rather than by connecting: tests running beside this one
    may bind a port the process has just given up."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


class Cli:
    """One marlix-cli copy in a folder of its own: its config.dat is its own."""

    def __init__(self, source, folder, env, timeout):
        os.makedirs(folder, exist_ok=True)
        self.path = shutil.copy(source, os.path.join(folder, "marlix-cli"))
        self.env = env
        self.timeout = timeout

    def call(self, name, *args, ok=True):
        """The operation's JSON result, or with ok=False its error text (the
        call must fail)."""
        result = subprocess.run([self.path, "call", name] + [json.dumps(a) for a in args], env=self.env,
                                capture_output=True, text=True, timeout=self.timeout)
        if ok:
            check(result.returncode == 0, "%s failed: %s" % (name, result.stderr.strip()))
            return json.loads(result.stdout) if result.stdout.strip() else None
        check(result.returncode != 0, "%s succeeded but should not have: %s" % (name, result.stdout.strip()))
        return result.stderr.strip()

    def sign_up(self, user):
        """Registers user with the code a development relay hands back, and
        signs in, remembered."""
        email = user + "@example.com"
        code = self.call("SendEmailCode", email)
        check(code["sent"] is False and re.fullmatch(r"\d{6}", code["devCode"]), "e-mail code reply %r" % code)
        self.call("Register", user, email, "secret1", code["devCode"])
        self.call("Login", user, "secret1", True)


def stop(process, timeout):
    """Ends a process politely (SIGTERM), killing it when it has not ended
    within timeout seconds."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
