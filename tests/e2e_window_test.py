#!/usr/bin/env python3
"""End to end with the window: the real desktop client under Xvfb against the
real marlix-relay on loopback, driven through the X server like a user.

1. A newcomer starts the client in a folder of its own: the sign-in screen
   shows; they switch to registering, type their details and ask for a code
   (the relay, without a mail server, hands it back and the page fills it
   in), register and land on the home screen.
   The window is closed with its own close button and the "quit" choice.
2. A host prepared with marlix-cli (register and log in, in the install
   folder) starts the client with DOVREL_AUTO_CREATE set: the page creates a
   room by itself. A guest, another marlix-cli copy, joins by the room number
   the page shows; a player socket on the room's join port reaches a local
   echo game through the window's own relay link. The host opens the room
   page, then closes the window like a user: the relay dissolves the room
   because its host left, the join port closes and the player's stream ends.

The window's hosting link always goes to the relay's link port 9102, and a
room created without a game port forwards to 25565: the test therefore runs
in a private network namespace (unshare), where those ports are its own and
nothing else on the machine can hold or see them. Everything else uses
ephemeral ports. Without the right to create a namespace the test is skipped.

A probe script, passed through MARLIX_SHELL_TEST_SCRIPT, watches the page
and reports one JSON line per step on standard output, with the places of
the controls to click next; the test acts through xdotool and ImageMagick.
Screenshots go to the folder given as the fourth argument.

usage: e2e_window_test.py MARLIX MARLIX_CLI MARLIX_RELAY [SCREENSHOT_DIR]
"""

import fcntl
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from procs import Cli, Failed, check, echo_game, lines_of, listening, stop  # noqa: E402
from procs import wait_line as wait_line_within  # noqa: E402

TIMEOUT = 60  # seconds for any one step; a healthy run takes a few
SKIP = 77
LINK_PORT = 9102  # the window's fixed relay link port
GAME_PORT = 25565  # where a room created without a game port forwards
NAMESPACE_MARK = "MARLIX_E2E_NETNS"


def loopback_up():
    """Brings up lo in a new network namespace (SIOCGIFFLAGS, SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))


def rerun_in_namespace():
    """Runs this script again in a network namespace of its own; None when
    no namespace can be made here."""
    for flags in (["--net"], ["--net", "--map-root-user"]):
        try:
            probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True, timeout=TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if probe.returncode == 0:
            env = dict(os.environ, **{NAMESPACE_MARK: "1"})
            return subprocess.run(["unshare"] + flags + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                  env=env).returncode
    return None


# ---- Helpers ------------------------------------------------------------------

def wait_line(lines, pattern, seen):
    return wait_line_within(lines, pattern, seen, TIMEOUT)



def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def get_json(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT) as reply:
        return json.load(reply)


# ---- The display and the user's hands -----------------------------------------

def start_display():
    """A private Xvfb on a free display number."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        raise Failed("Xvfb did not start")
    return xvfb, ":" + number


class Screen:
    def __init__(self, display, shots):
        self.env = dict(os.environ, DISPLAY=display)
        self.display = display
        self.shots = shots
        self.origin = None

    def x(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True, capture_output=True,
                              text=True, timeout=TIMEOUT).stdout

    def find_window(self, pid):
        """The client's top-level window and where it sits on the screen."""
        out = self.x("search", "--sync", "--onlyvisible", "--pid", pid)
        window = out.split()[0]
        geometry = self.x("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in geometry.split())
        self.origin = (int(values["X"]), int(values["Y"]))
        return window

    def click(self, rect):
        """A left click in the middle of an element (its page rectangle)."""
        x = self.origin[0] + int(rect["x"] + rect["width"] / 2)
        y = self.origin[1] + int(rect["y"] + rect["height"] / 2)
        self.x("mousemove", "--sync", x, y, "click", "1")

    def type(self, rect, text):
        self.click(rect)
        self.x("type", "--delay", "20", text)

    def shoot(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=TIMEOUT)
        return path


def colours(path):
    """How many colours the window's area of a screenshot holds: a page that
    painted has many, a bare background one."""
    out = subprocess.run(["convert", path, "-crop", "1000x680+140+60", "-format", "%k", "info:"],
                         check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout
    return int(out.strip())


# ---- The probes -----------------------------------------------------------------

PROBE_COMMON = r"""
const report = (step) => window.webkit.messageHandlers.marlixTest.postMessage(JSON.stringify(step));
const rect = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
const $ = (selector) => document.querySelector(selector);
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((el) => el.textContent.includes(text));
// Resolves with the predicate's value once it is truthy, checked after every
// change of the document and every input (a field's value is no attribute);
// rejects after a minute.
const until = (what, predicate) => new Promise((resolve, reject) => {
  const now = predicate();
  if (now) { resolve(now); return; }
  const stop = () => { observer.disconnect(); document.removeEventListener('input', recheck, true); clearTimeout(timer); };
  const recheck = () => {
    const value = predicate();
    if (value) { stop(); resolve(value); }
  };
  const observer = new MutationObserver(recheck);
  document.addEventListener('input', recheck, true);
  const timer = setTimeout(() => { stop(); reject(new Error('timed out waiting for ' + what)); }, 60000);
  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
});
// What the document says is on the screen: two frames drawn with no finite
// animation or transition running, no Vue transition class left, and no
// page panel still waiting to fade in after the tile's morph.
const settled = async () => {
  const deadline = Date.now() + 60000;
  for (;;) {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const running = document.getAnimations().filter((a) => a.effect.getComputedTiming().endTime !== Infinity);
    const moving = $('[class*="-enter-"], [class*="-leave-"], .page-panel.is-hidden');
    if (running.length === 0 && !moving) return;
    if (Date.now() > deadline) throw new Error('the page never came to rest');
    await Promise.all(running.map((a) => a.finished.catch(() => {})));
  }
};
const closeLikeAUser = async () => {
  report({ step: 'close', button: rect($('.win-btn--close')) });
  const dialog = await until('the close dialog', () => $('[role=dialog][aria-label="关闭方式"]'));
  await settled();
  report({ step: 'close-dialog', quit: rect(byText('.choice', '关闭主程序')) });
  await until('the quit choice', () => byText('.choice', '关闭主程序').getAttribute('aria-checked') === 'true');
  report({ step: 'quit-chosen', confirm: rect(byText('.dialog .btn-primary', '确定')) });
};
const run = (steps) => steps().catch((e) => report({ step: 'error', text: String(e) + ' ' + ((e && e.stack) || '') }));
"""

PROBE_NEWCOMER = PROBE_COMMON + r"""
run(async () => {
  const boot = await window.marlix.App.Bootstrap();
  report({ step: 'bootstrap', boot });
  await until('the sign-in card', () => $('.auth-card'));
  await settled();
  report({ step: 'signin', register: rect(byText('.seg button', '注册')) });
  await until('the registration form', () => $('input[autocomplete=email]'));
  await settled();
  // Typed text reaches the page after the typing program has returned: each
  // field is asked for only once the one before holds its text.
  const typeInto = async (step, selector, text) => {
    report({ step, field: rect($(selector)) });
    await until(step + ' typed', () => $(selector).value === text);
  };
  await typeInto('username', 'input[autocomplete=username]', 'newbie');
  await typeInto('email', 'input[autocomplete=email]', 'newbie@example.com');
  await typeInto('password', 'input[type=password]', 'secret1');
  report({ step: 'get-code', button: rect($('.code-btn')) });
  // Without a mail server the relay hands the code back and the page fills
  // it in by itself.
  await until('the code on the page', () => $('.auth-msg') && /^\d{6}$/.test($('#auth-code').value));
  await settled();
  report({ step: 'code', code: $('#auth-code').value, text: $('.auth-msg').textContent,
           submit: rect($('.auth-card .btn-primary')) });
  await until('the home screen', () => $('.tiles .tile'));
  await settled();
  report({ step: 'home', tiles: [...document.querySelectorAll('.tile-title')].map((el) => el.textContent),
           user: $('.user-chip-name').textContent });
  await closeLikeAUser();
});
"""

PROBE_HOST = PROBE_COMMON + r"""
run(async () => {
  const boot = await window.marlix.App.Bootstrap();
  report({ step: 'bootstrap', boot });
  const tile = await until('the room tile', () => $('.tile[data-key=room]'));
  await settled();
  report({ step: 'hosting', sub: tile.querySelector('.tile-sub').textContent });
  await until('the guest in the room', () => tile.querySelector('.tile-sub').textContent.includes('2 人'));
  await settled();
  report({ step: 'joined', tile: rect(tile) });
  await until('the room page', () => document.querySelectorAll('.room .member').length === 2 && $('.room .addr'));
  await settled();
  report({ step: 'room', id: $('.room-id').textContent, address: $('.room .addr').textContent,
           members: [...document.querySelectorAll('.room .m-name')].map((el) => el.textContent) });
  await closeLikeAUser();
});
"""


class Window:
    """The client as a process, with the probe's steps as they come."""

    def __init__(self, marlix, probe, env, cwd, work, name):
        path = os.path.join(work, name + ".js")
        with open(path, "w") as f:
            f.write(probe)
        self.stderr_path = os.path.join(work, name + ".log")
        self.process = subprocess.Popen([marlix], env=dict(env, MARLIX_SHELL_TEST_SCRIPT=path), cwd=cwd,
                                        stdout=subprocess.PIPE, stderr=open(self.stderr_path, "w"), text=True)
        self.lines = lines_of(self.process.stdout)
        self.seen = []

    def step(self, name):
        """The probe's next report, which must be the step named."""
        wait_line(self.lines, r"^\{", self.seen)
        step = json.loads(self.seen[-1])
        if step.get("step") == "error":
            raise Failed("the probe failed before %r: %s" % (name, step.get("text")))
        check(step.get("step") == name, "expected the probe's step %r, got %r" % (name, step))
        return step

    def close_like_a_user(self, screen):
        """The window's close button, the "quit" choice, then OK; the process
        must then end by itself."""
        screen.click(self.step("close")["button"])
        screen.click(self.step("close-dialog")["quit"])
        screen.click(self.step("quit-chosen")["confirm"])
        try:
            code = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed("the window did not quit after the close dialog")
        check(code == 0, "the client's exit status %s" % code)
        with open(self.stderr_path) as log:
            text = log.read()
        check("CRITICAL" not in text, "GTK or WebKit reported a critical fault: %s" % text[-2000:])

    def give_up(self, screen, who):
        """Shows the screen and the window's diagnostics, then ends it."""
        if self.process.poll() is None:
            print("the screen at the failure: " + screen.shoot("failure-%s.png" % who))
        self.stop()
        with open(self.stderr_path) as log:
            print("--- standard error of the %s's window ---\n%s" % (who, log.read()[-4000:]))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


# ---- The test -----------------------------------------------------------------

def newcomer_registers(marlix, cli, env, work, screen):
    folder = os.path.join(work, "newcomer")
    os.makedirs(folder)
    window = Window(shutil.copy(marlix, os.path.join(folder, "Marlix")), PROBE_NEWCOMER, env, work, work, "newcomer")
    try:
        boot = window.step("bootstrap")["boot"]
        check(boot.get("loggedIn") is False and boot.get("online") is True, "a newcomer's bootstrap %r" % boot)
        signin = window.step("signin")
        screen.find_window(window.process.pid)
        check(colours(screen.shoot("signin.png")) >= 100, "the sign-in screen shows no page")
        screen.click(signin["register"])

        for field, text in (("username", "newbie"), ("email", "newbie@example.com"), ("password", "secret1")):
            screen.type(window.step(field)["field"], text)
        screen.click(window.step("get-code")["button"])
        code = window.step("code")
        check("验证码" in code["text"], "the code line %r" % code["text"])
        screen.shoot("register.png")
        screen.click(code["submit"])

        home = window.step("home")
        check(home["tiles"] == ["创建房间", "加入房间"], "home tiles %r" % home["tiles"])
        check(home["user"] == "newbie", "signed in as %r" % home["user"])
        check(colours(screen.shoot("home.png")) >= 100, "the home screen shows no page")
        window.close_like_a_user(screen)
    except Failed:
        window.give_up(screen, "newcomer")
        raise
    # A registration signs in for that run only ("remember me" belongs to
    # the log-in form): the console client beside it starts signed out.
    newcomer = Cli(cli, folder, env, TIMEOUT)
    check(newcomer.call("Bootstrap")["loggedIn"] is False, "the registration's sign-in outlived its run")


def host_with_auto_create(marlix, cli, env, work, screen, relay, http, relay_log):
    install = os.path.join(work, "install")
    host = Cli(cli, install, env, TIMEOUT)
    host.sign_up("hoster")
    guest = Cli(cli, os.path.join(work, "guest"), env, TIMEOUT)
    guest.sign_up("friend")

    window = Window(shutil.copy(marlix, os.path.join(install, "Marlix")), PROBE_HOST,
                    dict(env, DOVREL_AUTO_CREATE="1"), os.path.join(work, "elsewhere"), work, "host")
    player = None
    try:
        boot = window.step("bootstrap")["boot"]
        check(boot.get("loggedIn") is True and boot.get("autoCreate") == "1", "the host's bootstrap %r" % boot)
        hosting = window.step("hosting")
        room_id = re.search(r"房间 ([0-9A-F]{6})", hosting["sub"])
        check(room_id, "the room tile says %r" % hosting["sub"])
        room_id = room_id.group(1)

        listed = get_json(http + "/v1/rooms")["rooms"]
        check([r["id"] for r in listed] == [room_id], "the relay's rooms %r" % listed)
        join_port = listed[0]["joinPort"]
        check(listening(relay.pid, join_port), "the relay does not listen on the join port")

        joined = guest.call("JoinRoom", room_id)
        check(joined["virtualAddress"] == "127.0.0.1:%d" % join_port, "the guest's address %r" % joined)
        check([m["user"] for m in joined["members"]] == ["hoster", "friend"], "members %r" % joined["members"])

        # A player's game on the join port reaches the echo game through the
        # relay and the window's link, both ways, in order.
        payload = os.urandom(200_000)
        with socket.create_connection(("127.0.0.1", join_port), timeout=TIMEOUT) as one:
            one.sendall(payload)
            check(receive(one, len(payload)) == payload, "no echo through the window's link")
        player = socket.create_connection(("127.0.0.1", join_port), timeout=TIMEOUT)
        player.sendall(b"still here")
        check(receive(player, 10) == b"still here", "a second player's echo")

        joined_step = window.step("joined")
        screen.find_window(window.process.pid)
        check(colours(screen.shoot("home-hosting.png")) >= 100, "the home screen shows no page")
        screen.click(joined_step["tile"])
        room = window.step("room")
        check(room["id"] == room_id and room["address"] == "127.0.0.1:%d" % join_port, "the room page %r" % room)
        check(len(room["members"]) == 2, "the room page's members %r" % room["members"])
        check(colours(screen.shoot("room.png")) >= 100, "the room page shows no page")

        window.close_like_a_user(screen)
        # The leave was sent before the client ended: the room is gone at
        # once, not after the relay's member time-out.
        with open(relay_log) as log:
            check("room %s dissolved: its host left" % room_id in log.read(), "the relay did not see the host leave")
        check(get_json(http + "/v1/rooms")["rooms"] == [], "rooms left on the relay")
        check(not listening(relay.pid, join_port), "the dissolved room's join port is still open")
        player.settimeout(TIMEOUT)
        check(receive(player, 1) == b"", "the player's stream outlived the room")
        gone = guest.call("JoinRoom", room_id, ok=False)
        check("不存在" in gone, "joining the dissolved room: %r" % gone)
    except Failed:
        window.give_up(screen, "host")
        raise
    finally:
        if player:
            player.close()


def main():
    if os.environ.get(NAMESPACE_MARK) != "1":
        code = rerun_in_namespace()
        if code is None:
            print("SKIP: no network namespace can be made here (unshare --net)")
            return SKIP
        return code
    loopback_up()

    marlix, cli, relay_binary = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="marlix-e2e-window-")
    shots = sys.argv[4] if len(sys.argv) > 4 else os.path.join(work, "screenshots")
    os.makedirs(shots, exist_ok=True)
    processes = []
    game = echo_game(GAME_PORT)
    relay_log = os.path.join(work, "relay.log")
    try:
        relay = subprocess.Popen(
            [relay_binary, "--http-port", "0", "--link-port", str(LINK_PORT), "--join-ports", "0",
             "--db", os.path.join(work, "relay.db"), "--releases", os.path.join(work, "releases")],
            stdout=subprocess.PIPE, stderr=open(relay_log, "w"), text=True)
        processes.append(relay)
        ready = wait_line(lines_of(relay.stdout), r"http=127\.0\.0\.1:(\d+) link=127\.0\.0\.1:(\d+)", [])
        http = "http://127.0.0.1:%s" % ready.group(1)

        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".cache"))
        os.makedirs(os.path.join(work, "elsewhere"))
        env = dict(os.environ, DOVREL_RELAY=http, USERNAME="e2e-window", HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_HOME=os.path.join(home, ".local"), DOVREL_NO_ELEVATE="1", NO_AT_BRIDGE="1")
        for name in ("APPDATA", "DOVREL_AUTO_CREATE", "DOVREL_AUTO_OPEN", "DOVREL_DEBUG_LINK"):
            env.pop(name, None)

        xvfb, display = start_display()
        processes.append(xvfb)
        env["DISPLAY"] = display
        screen = Screen(display, shots)
        newcomer_registers(marlix, cli, env, work, screen)
        host_with_auto_create(marlix, cli, env, work, screen, relay, http, relay_log)
        print("end to end with the window: all checks passed; screenshots in " + shots)
        return 0
    except Failed as failure:
        print("FAIL", failure)
        with open(relay_log) as log:
            print("--- standard error of the relay ---\n" + log.read()[-4000:])
        return 1
    finally:
        for process in processes:
            stop(process, TIMEOUT)
        game.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
