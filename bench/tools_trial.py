#!/usr/bin/env python3
"""The link tried as a user would, with real tools on loopback: marlix-relay,
`marlix-cli host` signed in to it, and as the "game" first an iperf3 server
(iperf3 with and without -R), then nginx (wrk with 100 connections). Each
tool runs straight to the game and through the room's join port.

usage: tools_trial.py MARLIX_RELAY MARLIX_CLI [--seconds N]

Needs iperf3, nginx and wrk on the PATH (Debian: iperf3, nginx-light, wrk).
Prints one line per run; nothing is judged.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from procs import lines_of  # noqa: E402

TIMEOUT = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(lines, pattern):
    deadline = time.monotonic() + TIMEOUT
    while True:
        line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        if line is None:
            raise RuntimeError("output ended before %r" % pattern)
        match = re.search(pattern, line)
        if match:
            return match


def wait_listening(port):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def iperf3(port, seconds, reverse):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"] + (["-R"] if reverse else [])
    result = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    try:
        report = json.loads(result.stdout)
    except ValueError:
        return "no report: " + (result.stderr.strip() or result.stdout.strip())[:200]
    if "error" in report:
        return "FAILED: " + report["error"]
    received = report["end"]["sum_received"]
    return "%.0f MB/s (%.0f MB in %.1f s)" % (received["bits_per_second"] / 8e6, received["bytes"] / 1e6,
                                               received["seconds"])


def wrk(port, seconds):
    result = subprocess.run(["wrk", "-t4", "-c100", "-d%ds" % seconds, "--latency", "http://127.0.0.1:%d/" % port],
                            capture_output=True, text=True, timeout=seconds + 60)
    out = result.stdout
    rate = re.search(r"Requests/sec:\s*([\d.]+)", out)
    p50 = re.search(r"^\s*50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s*99%\s+(\S+)", out, re.M)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rate:
        return "FAILED: " + (result.stderr.strip() or out.strip())[:300]
    text = "%s requests/s, p50 %s, p99 %s" % (rate.group(1), p50.group(1) if p50 else "?", p99.group(1) if p99 else "?")
    if errors:
        text += ", socket errors: " + errors.group(1)
    if non2xx:
        text += ", non-2xx: " + non2xx.group(1)
    return text


def main():
    relay_binary, cli_binary = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else 5
    for tool in ("iperf3", "nginx", "wrk"):
        if not shutil.which(tool):
            print("needs %s on the PATH" % tool)
            return 2
    work = tempfile.mkdtemp(prefix="marlix-tools-")
    processes = []
    try:
        relay = subprocess.Popen(
            [relay_binary, "--http-port", "0", "--link-port", "0", "--join-ports", "0", "--max-conns-per-ip", "4096",
             "--db", os.path.join(work, "relay.db"), "--releases", os.path.join(work, "releases")],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "relay.log"), "w"), text=True)
        processes.append(relay)
        ready = wait_line(lines_of(relay.stdout), r"http=127\.0\.0\.1:(\d+) link=127\.0\.0\.1:(\d+)")
        http_port, link_port = ready.group(1), ready.group(2)

        env = dict(os.environ, DOVREL_RELAY="http://127.0.0.1:" + http_port, USERNAME="tools")
        env.pop("DOVREL_DEBUG_LINK", None)
        os.makedirs(os.path.join(work, "host"))
        cli = os.path.join(work, "host", "marlix-cli")
        shutil.copy(cli_binary, cli)

        def call(*args):
            out = subprocess.run([cli, "call"] + [args[0]] + [json.dumps(a) for a in args[1:]], env=env,
                                 capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
            return json.loads(out)

        code = call("SendEmailCode", "tools@example.com")["devCode"]
        call("Register", "tools", "tools@example.com", "secret1", code)
        call("Login", "tools", "secret1", True)

        game_port = free_port()
        host = subprocess.Popen([cli, "host", "--game-port", str(game_port), "--link-port", link_port],
                                env=env, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "host.log"), "w"),
                                text=True)
        processes.append(host)
        host_out = lines_of(host.stdout)
        join_port = int(wait_line(host_out, r"127\.0\.0\.1:(\d+)").group(1))
        wait_line(host_out, r"Ctrl\+C")
        paths = (("direct", game_port), ("via relay", join_port))

        server = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(game_port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(game_port)
        for reverse in (False, True):
            for name, port in paths:
                print("iperf3 %-3s %-9s %s" % ("-R" if reverse else "", name, iperf3(port, seconds, reverse)),
                      flush=True)
                time.sleep(0.5)  # the server takes its next test once it has closed this one
        server.terminate()
        server.wait()

        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off;
worker_processes 2;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(w)s/body;
  proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fastcgi;
  uwsgi_temp_path %(w)s/uwsgi;
  scgi_temp_path %(w)s/scgi;
  server {
    listen 127.0.0.1:%(p)d;
    location / { return 200 "a small page from the game\\n"; }
  }
}
""" % {"w": work, "p": game_port})
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        processes.append(nginx)
        wait_listening(game_port)
        for name, port in paths:
            print("wrk -c100 %-9s %s" % (name, wrk(port, seconds)), flush=True)

        with open(os.path.join(work, "relay.log")) as log:
            closes = [line for line in log if "closed" in line]
        for line in sorted(set(re.sub(r"^.*?(stream \d+|link)", r"\1", l.strip()) for l in closes))[:10]:
            print("marlix-relay: " + line)
        print("marlix-relay logged %d closes" % len(closes))
        return 0
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGINT if process is not processes[0] else signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
