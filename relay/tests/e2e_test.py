#!/usr/bin/env python3
"""End to end on loopback: marlix-relay as a process, two marlix-cli copies in
folders of their own (a host and a guest), and a local echo game.

The host registers with the code the relay shows, signs in and hosts a room
with `marlix-cli host`; the guest registers and joins by room number; a player
socket on the room's join port talks to the echo game through the relay and
the host's link engine. A kick moves the room to a new join port, which keeps
working over the same link; Ctrl+C on the host dissolves the room.

usage: e2e_test.py MARLIX_RELAY MARLIX_CLI
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

TIMEOUT = 30  # seconds for any single step; a healthy run takes a few

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from procs import Cli, Failed, check, echo_game, lines_of, listening  # noqa: E402
from procs import wait_line as wait_line_within  # noqa: E402


def wait_line(lines, pattern, seen):
    return wait_line_within(lines, pattern, seen, TIMEOUT)




def talk(port, payload):
    """Sends payload to 127.0.0.1:port and returns as many bytes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as player:
        player.settimeout(TIMEOUT)
        player.sendall(payload)
        received = b""
        while len(received) < len(payload):
            chunk = player.recv(65536)
            if not chunk:
                break
            received += chunk
        return received


def log_file(work, name):
    """Standard error of a process goes to a file: a pipe nobody reads
    would stall it once full."""
    return open(os.path.join(work, name + ".log"), "w")


def main():
    relay_binary, cli_binary = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="marlix-e2e-")
    processes = []
    game = echo_game()
    try:
        helped = subprocess.run([relay_binary, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        check(helped.returncode == 0 and "--join-ports" in helped.stdout and "--smtp-url" in helped.stdout,
              "--help: %r" % helped.stdout[:200])

        relay = subprocess.Popen(
            [relay_binary, "--http-port", "0", "--link-port", "0", "--join-ports", "0",
             "--db", os.path.join(work, "relay.db"), "--releases", os.path.join(work, "releases")],
            stdout=subprocess.PIPE, stderr=log_file(work, "relay"), text=True)
        processes.append(relay)
        relay_out = lines_of(relay.stdout)
        ready = wait_line(relay_out, r"http=127\.0\.0\.1:(\d+) link=127\.0\.0\.1:(\d+)", [])
        http_port, link_port = int(ready.group(1)), int(ready.group(2))

        env = dict(os.environ, DOVREL_RELAY="http://127.0.0.1:%d" % http_port, USERNAME="e2e")
        env.pop("DOVREL_DEBUG_LINK", None)
        host = Cli(cli_binary, os.path.join(work, "host"), env, TIMEOUT)
        guest = Cli(cli_binary, os.path.join(work, "guest"), env, TIMEOUT)
        host.sign_up("hoster")
        guest.sign_up("guest")
        check(host.call("Bootstrap")["loggedIn"] is True, "the host is signed in after a restart")

        hosting = subprocess.Popen(
            [host.path, "host", "--game-port", str(game.getsockname()[1]), "--link-port", str(link_port),
             "--name", "e2e"],
            env=env, stdout=subprocess.PIPE, stderr=log_file(work, "host"), text=True)
        processes.append(hosting)
        host_out = lines_of(hosting.stdout)
        seen = []
        room_id = wait_line(host_out, r"房间号：([0-9A-F]{6})$", seen).group(1)
        join_port = int(wait_line(host_out, r"联机地址：127\.0\.0\.1:(\d+)", seen).group(1))
        check(listening(relay.pid, join_port), "the relay does not listen on the join port")
        wait_line(host_out, r"^按 Ctrl\+C", seen)
        check(not any(line.startswith("提示：") for line in seen), "the host reported a problem: %r" % seen)

        joined = guest.call("JoinRoom", " " + room_id.lower() + " ")
        check(joined["virtualAddress"] == "127.0.0.1:%d" % join_port, "guest's address %r" % joined)
        check([m["user"] for m in joined["members"]] == ["hoster", "guest"], "members %r" % joined["members"])
        check(joined.get("note", "").startswith("联机端口可达"), "join note %r" % joined.get("note"))
        wait_line(host_out, r"^成员加入：guest（guest）$", seen)

        # A player's game on the join port reaches the echo game through the
        # relay and the host's link, both ways, in order.
        payload = os.urandom(300_000)
        check(talk(join_port, payload) == payload, "echo through the relay")
        player = socket.create_connection(("127.0.0.1", join_port), timeout=TIMEOUT)
        player.sendall(b"before the kick")
        check(player.recv(100) == b"before the kick", "a second player's echo")

        # The host kicks the guest: the room moves to a new join port; the old
        # one and its streams close; the host's link carries the new port.
        kicked = host.call("KickMember", room_id, "guest")
        new_port = kicked["joinPort"]
        check(new_port != join_port and kicked["virtualAddress"] == "127.0.0.1:%d" % new_port,
              "kick reply %r" % kicked)
        check([m["user"] for m in kicked["members"]] == ["hoster"], "members after the kick %r" % kicked["members"])
        check(not listening(relay.pid, join_port), "the old join port is still open")
        player.settimeout(TIMEOUT)
        check(player.recv(100) == b"", "the old port's stream was not closed")
        player.close()
        check(talk(new_port, b"after the kick") == b"after the kick", "echo on the new join port")
        barred = guest.call("JoinRoom", room_id, ok=False)
        check("禁止" in barred, "the kicked guest got back in: %r" % barred)
        wait_line(host_out, r"^成员离开：guest（guest）$", seen)

        # Ctrl+C leaves the room, which dissolves it.
        hosting.send_signal(signal.SIGINT)
        wait_line(host_out, r"^已离开房间$", seen)
        check(hosting.wait(timeout=TIMEOUT) == 0, "host exit status %s" % hosting.returncode)
        check(not listening(relay.pid, new_port), "the join port of a dissolved room is still open")
        gone = guest.call("JoinRoom", room_id, ok=False)
        check("不存在" in gone, "joining a dissolved room: %r" % gone)

        relay.send_signal(signal.SIGTERM)
        check(relay.wait(timeout=TIMEOUT) == 0, "relay exit status %s" % relay.returncode)
        print("end to end: all checks passed")
        return 0
    except Failed as failure:
        print("FAIL", failure)
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait()
        for name in ("relay", "host"):
            path = os.path.join(work, name + ".log")
            if os.path.exists(path):
                with open(path) as log:
                    print("--- standard error of the %s ---\n%s" % (name, log.read()))
        return 1
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        game.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
