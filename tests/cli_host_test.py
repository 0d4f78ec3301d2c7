#!/usr/bin/env python3
"""Runs `marlix-cli host` as a subprocess against a stub relay service and a
fake relay link on loopback: it must print the room number and address, keep
the room alive with heartbeats, report a member who joins, and leave the room
on Ctrl+C (SIGINT) within a few seconds even while the service sits on a
heartbeat, and likewise while its relay link has stopped taking data."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOM = {"id": "A1B2C3", "name": "测试房", "kind": "generic", "private": False, "host": "bob",
        "hostUser": "bob", "gamePort": 0, "publicIp": "", "joinPort": 30001,
        "members": [{"user": "bob", "name": "bob", "host": True, "avatar": ""}]}
GUEST = {"user": "amy", "name": "艾米", "host": False, "avatar": ""}

requests = []
requests_changed = threading.Condition()
# While set, heartbeats get no answer until release is set.
stall_heartbeats = threading.Event()
release = threading.Event()


class Stub(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the client gave up on this one (a stalled heartbeat)

    def record(self, body):
        with requests_changed:
            requests.append((self.command, self.path.split("?")[0], body))
            requests_changed.notify_all()

    def do_GET(self):
        self.record(None)
        path = self.path.split("?")[0]
        if path == "/v1/ping":
            self.reply({"ok": True})
        elif path == "/v1/profile":
            self.reply({"ok": True, "profile": {"name": "bob"}})
        else:
            self.reply({"ok": False, "error": "no route"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"{}")
        self.record(body)
        path = self.path
        user = {"email": "bob@example.com", "username": "bob", "nickname": "bob"}
        if path in ("/v1/auth/login", "/v1/auth/me"):
            self.reply({"ok": True, "token": "tok", "user": user})
        elif path == "/v1/room/create":
            self.reply({"ok": True, "room": ROOM, "linkKey": "key", "public": "127.0.0.1"})
        elif path == "/v1/room/heartbeat":
            if stall_heartbeats.is_set():
                release.wait(60)
            room = dict(ROOM, members=ROOM["members"] + [GUEST])
            self.reply({"ok": True, "room": room})
        else:
            self.reply({"ok": True})


def accept_links(listener):
    """Yields (connection, handshake line) for each host link accepted, until
    the listener is closed."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(1)
            if not chunk:
                break
            line += chunk
        yield conn, line


def fake_link_relay(listener, lines):
    """Accepts host links: reads the handshake line and accepts with a PING."""
    for conn, line in accept_links(listener):
        lines.append(line)
        conn.sendall(bytes([4, 0, 0, 0, 0, 0, 0, 0, 0]))


def stalling_link_relay(listener, stalled_links):
    """Accepts host links like fake_link_relay, then opens stream 1 and never
    reads again, as a relay that hangs."""
    for conn, _ in accept_links(listener):
        conn.sendall(bytes([4, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes([1, 0, 0, 0, 1, 0, 0, 0, 0]))
        stalled_links.append(conn)


def flooding_game(listener, stalled):
    """The game: sends to each connection until the link takes nothing more
    for a second, then sets stalled. Connections that end at once (the
    client's check whether the port is open) are passed over."""
    chunk = b"x" * 65536
    while not stalled.is_set():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.settimeout(1)
        try:
            while True:
                conn.sendall(chunk)
        except socket.timeout:
            stalled.set()
        except OSError:
            conn.close()


def host_with_stalled_relay(cli, env, failures):
    """Ctrl+C while the relay has stopped reading the link and the game keeps
    sending: the engine must not hold up the heartbeat or leaving."""
    relay = socket.socket()
    relay.bind(("127.0.0.1", 0))
    relay.listen()
    stalled_links = []
    threading.Thread(target=stalling_link_relay, args=(relay, stalled_links), daemon=True).start()
    game = socket.socket()
    game.bind(("127.0.0.1", 0))
    game.listen()
    stalled = threading.Event()
    threading.Thread(target=flooding_game, args=(game, stalled), daemon=True).start()

    host = subprocess.Popen([cli, "host", "--game-port", str(game.getsockname()[1]),
                             "--link-port", str(relay.getsockname()[1])],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in host.stdout:
            if line.startswith("按 Ctrl+C"):
                break
        if not stalled.wait(30):
            failures.append("stalled relay: the game's data never backed up")
            return

        def heartbeats():
            return sum(1 for _, p, _ in requests if p == "/v1/room/heartbeat")
        before = heartbeats()
        if not wait_for(lambda: heartbeats() > before, 15):
            failures.append("stalled relay: no heartbeat within 15 s")
        sent = time.monotonic()
        host.send_signal(signal.SIGINT)
        try:
            out, err = host.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            failures.append("stalled relay: Ctrl+C did not end marlix-cli host within 30 s")
            return
        took = time.monotonic() - sent
        if took > 6:
            failures.append("stalled relay: Ctrl+C took %.1f s to exit" % took)
        if host.returncode != 0:
            failures.append("stalled relay: exit status %d, stderr %r" % (host.returncode, err))
        if "已离开房间" not in out:
            failures.append("stalled relay: no leave line in %r" % out)
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        relay.close()
        game.close()
        for conn in stalled_links:
            conn.close()


def wait_for(predicate, timeout):
    with requests_changed:
        return requests_changed.wait_for(predicate, timeout)


def main():
    cli_src = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        cli = os.path.join(work, "marlix-cli")
        shutil.copy(cli_src, cli)

        server = ThreadingHTTPServer(("127.0.0.1", 0), Stub)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        relay = socket.socket()
        relay.bind(("127.0.0.1", 0))
        relay.listen()
        link_lines = []
        threading.Thread(target=fake_link_relay, args=(relay, link_lines), daemon=True).start()
        game = socket.socket()
        game.bind(("127.0.0.1", 0))
        game.listen()

        env = dict(os.environ, DOVREL_RELAY="http://127.0.0.1:%d" % server.server_address[1], USERNAME="cli-host")
        subprocess.run([cli, "call", "Login", '"bob"', '"pw"', "true"], env=env, check=True,
                       stdout=subprocess.DEVNULL, timeout=30)

        host = subprocess.Popen([cli, "host", "--game-port", str(game.getsockname()[1]),
                                 "--link-port", str(relay.getsockname()[1])],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for line in host.stdout:
            seen.append(line.rstrip("\n"))
            if line.startswith("按 Ctrl+C"):
                break
        failures = []
        if "房间号：A1B2C3" not in seen:
            failures.append("no room number in %r" % seen)
        if not any(l.startswith("联机地址：127.0.0.1:30001") for l in seen):
            failures.append("no address in %r" % seen)
        if link_lines != [b'{"linkKey":"key","roomId":"A1B2C3","token":"key"}\n']:
            failures.append("link handshake: %r" % link_lines)

        if not wait_for(lambda: any(p == "/v1/room/heartbeat" for _, p, _ in requests), 15):
            failures.append("no heartbeat within 15 s")
        joined = host.stdout.readline().rstrip("\n")
        if joined != "成员加入：艾米（amy）":
            failures.append("member line: %r" % joined)

        def heartbeats():
            return sum(1 for _, p, _ in requests if p == "/v1/room/heartbeat")
        stall_heartbeats.set()
        before = heartbeats()
        if not wait_for(lambda: heartbeats() > before, 15):
            failures.append("no stalled heartbeat within 15 s")
        sent = time.monotonic()
        host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=60)
        took = time.monotonic() - sent
        release.set()
        if took > 6:
            failures.append("Ctrl+C during a stalled heartbeat took %.1f s to exit" % took)
        if host.returncode != 0:
            failures.append("exit status %d, stderr %r" % (host.returncode, err))
        if "已离开房间" not in out:
            failures.append("no leave line in %r" % out)
        leaves = [b for m, p, b in requests if p == "/v1/room/leave"]
        if leaves != [{"roomId": "A1B2C3", "name": "bob", "token": "tok"}]:
            failures.append("leave requests: %r" % leaves)

        host_with_stalled_relay(cli, env, failures)

        server.shutdown()
        relay.close()
        for f in failures:
            print("FAIL", f)
        if failures:
            return 1
        print("cli host: all checks passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
