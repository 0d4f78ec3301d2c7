#!/usr/bin/env python3
"""Runs the real desktop client under Xvfb against a stub relay service on
loopback, from a folder of its own: the embedded page loads and calls the real
application object through the window's bridge, a room is created from the
page, and quitting from the page closes the window and leaves the room.

A probe script, passed through MARLIX_SHELL_TEST_SCRIPT, drives the page
from the inside and reports one JSON line per step on standard output. Once
the page has painted, the probe waits on a request that the stub holds until
the test has taken a screenshot of the display (saved in the folder given as
the third argument) and checked that the page, not just the background, is
on it."""

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOM = {"id": "W1N2D3", "name": "窗口房", "kind": "generic", "private": False, "host": "bob",
        "hostUser": "bob", "gamePort": 25565, "publicIp": "127.0.0.1", "joinPort": 30005,
        "members": [{"user": "bob", "name": "bob", "host": True, "avatar": ""}]}

requests = []
lock = threading.Lock()
shot_taken = threading.Event()


class Stub(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?")[0]
        with lock:
            requests.append(path)
        if path == "/v1/profile":
            self.reply({"ok": True, "profile": {"name": "bob"}})
        elif path == "/v1/user/profile":
            shot_taken.wait(60)
            self.reply({"ok": True, "profile": {"username": "bob", "name": "bob", "bio": "", "avatarUrl": ""}})
        else:
            self.reply({"ok": True})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        json.loads(self.rfile.read(length) or b"{}")
        with lock:
            requests.append(self.path)
        user = {"email": "bob@example.com", "username": "bob", "nickname": "bob"}
        if self.path in ("/v1/auth/login", "/v1/auth/me"):
            self.reply({"ok": True, "token": "tok", "user": user})
        elif self.path in ("/v1/room/create", "/v1/room/heartbeat"):
            self.reply({"ok": True, "room": ROOM, "linkKey": "key", "public": "127.0.0.1"})
        else:
            self.reply({"ok": True})


PROBE = r"""
(async () => {
  const report = (step) => window.webkit.messageHandlers.marlixTest.postMessage(JSON.stringify(step));
  try {
    const boot = await window.marlix.App.Bootstrap();
    report({ step: 'bootstrap', boot, origin: location.origin, scripts: document.scripts.length });
    for (let i = 0; i < 600 && !document.querySelector('.logo'); i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    report({ step: 'painted' });
    await window.marlix.App.UserProfile('bob');
    let rejected = '';
    try { await window.marlix.App.SetNickname(42); } catch (e) { rejected = e; }
    report({ step: 'rejected', text: rejected });
    const room = await window.marlix.App.CreateRoom('窗口房', 'generic', false, 25565, 0);
    report({ step: 'room', id: room.id, address: room.virtualAddress });
    // No notification-area host on this display: hiding must leave the
    // window shown, or nothing could bring it back.
    // A hidden window reaches the page as a visibility change; give one the
    // time to arrive (the passing case has nothing to wait for).
    await window.marlix.App.HideToTray();
    await new Promise((resolve) => {
      document.addEventListener('visibilitychange', resolve, { once: true });
      setTimeout(resolve, 500);
    });
    report({ step: 'hid', visibility: document.visibilityState });
    report({ step: 'quit' });
    await window.marlix.App.QuitApp();
  } catch (e) {
    report({ step: 'error', text: String(e) });
  }
})();
"""


def start_display():
    """A private Xvfb on a free display number."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def window_colours(display, path):
    """Saves a screenshot and counts the colours inside the window's area
    (1000 x 680, centred on the 1280 x 800 screen)."""
    subprocess.run(["import", "-display", display, "-window", "root", path], check=True, timeout=30)
    ppm = subprocess.run(["import", "-display", display, "-window", "root", "-crop", "1000x680+140+60", "ppm:-"],
                         check=True, capture_output=True, timeout=30).stdout
    # P6 header: magic, width, height, maximum, each followed by white space.
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        start = at
        while not ppm[at:at + 1].isspace():
            at += 1
        fields.append(ppm[start:at])
    pixels = ppm[at + 1:]
    return len({pixels[i:i + 3] for i in range(0, len(pixels), 3)})


def run_client(marlix, env, cwd, display, shots):
    """Runs the client until it quits; takes the screenshot when the probe
    says the page has painted."""
    client = subprocess.Popen([marlix], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in client.stdout] and None, daemon=True).start()
    stderr = []
    threading.Thread(target=lambda: stderr.extend(client.stderr), daemon=True).start()
    steps, out = {}, []
    try:
        while True:
            try:
                line = lines.get(timeout=120)
            except queue.Empty:
                break
            out.append(line)
            try:
                step = json.loads(line)
            except ValueError:
                continue
            steps[step.get("step")] = step
            if step.get("step") == "painted":
                step["colours"] = window_colours(display, os.path.join(shots, "home.png"))
                shot_taken.set()
            if step.get("step") in ("quit", "error"):
                break
        code = client.wait(timeout=60)
    except subprocess.TimeoutExpired:
        client.kill()
        code = "killed"
    shot_taken.set()
    return steps, {"returncode": code, "stdout": "".join(out), "stderr": "".join(stderr)}


def prepare(work, marlix_src, cli_src, probe_text):
    """Installs the programs in a folder of their own, starts the stub
    service and signs in through the console program, as a user would have
    before opening the window. Returns the client's path, its environment,
    the folder to start it from, its home folder and the stub server."""
    install = os.path.join(work, "install")
    elsewhere = os.path.join(work, "elsewhere")
    home = os.path.join(work, "home")
    for d in (install, elsewhere, home):
        os.makedirs(d)
    marlix = shutil.copy(marlix_src, os.path.join(install, "Marlix"))
    cli = shutil.copy(cli_src, os.path.join(install, "marlix-cli"))
    probe = os.path.join(work, "probe.js")
    with open(probe, "w") as f:
        f.write(probe_text)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = dict(os.environ, DOVREL_RELAY="http://127.0.0.1:%d" % server.server_address[1],
               USERNAME="window-test", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"),
               DOVREL_NO_ELEVATE="1", NO_AT_BRIDGE="1", MARLIX_SHELL_TEST_SCRIPT=probe)
    env.pop("APPDATA", None)
    subprocess.run([cli, "call", "Login", '"bob"', '"pw"', "true"], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=30)
    return marlix, env, elsewhere, home, server


def left_after_create():
    """Whether the stub saw a room left after one was created."""
    with lock:
        seen = list(requests)
    return "/v1/room/create" in seen and "/v1/room/leave" in seen[seen.index("/v1/room/create"):], seen


def main():
    marlix_src, cli_src = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        marlix, env, elsewhere, home, server = prepare(work, marlix_src, cli_src, PROBE)

        shots = sys.argv[3] if len(sys.argv) > 3 else work
        os.makedirs(shots, exist_ok=True)
        xvfb, display = start_display()
        try:
            env["DISPLAY"] = display
            steps, run = run_client(marlix, env, elsewhere, display, shots)
        finally:
            xvfb.terminate()
            xvfb.wait()

        failures = []
        if run["returncode"] != 0:
            failures.append("exit status %s; stderr: %s" % (run["returncode"], run["stderr"][-2000:]))
        if "CRITICAL" in run["stderr"]:
            failures.append("GTK or WebKit reported a critical fault: %s" % run["stderr"][-2000:])
        if steps.get("painted", {}).get("colours", 0) < 100:
            failures.append("the window shows no page: %r colours" % steps.get("painted", {}).get("colours"))
        if "error" in steps:
            failures.append("the probe failed: %s" % steps["error"]["text"])
        boot = steps.get("bootstrap", {}).get("boot", {})
        if boot.get("version") != "4.6.4" or not boot.get("loggedIn") or not boot.get("online"):
            failures.append("bootstrap: %r" % steps.get("bootstrap"))
        if steps.get("bootstrap", {}).get("origin") != "marlix://app":
            failures.append("page origin: %r" % steps.get("bootstrap"))
        if not steps.get("rejected", {}).get("text"):
            failures.append("a wrongly typed call was not rejected: %r" % steps.get("rejected"))
        if steps.get("hid", {}).get("visibility") != "visible":
            failures.append("hiding without a tray host hid the window: %r" % steps.get("hid"))
        if steps.get("room", {}).get("id") != "W1N2D3":
            failures.append("room: %r" % steps.get("room"))
        left, seen = left_after_create()
        if not left:
            failures.append("no leave after the room was created: %r" % seen)
        if not os.path.isdir(os.path.join(home, ".config", "Marlix")):
            failures.append("the web view's data is not in ~/.config/Marlix")
        server.shutdown()
        for f in failures:
            print("FAIL", f)
        if failures:
            print("stdout:", run["stdout"][-2000:])
            return 1
        print("window: all checks passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
