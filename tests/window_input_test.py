#!/usr/bin/env python3
"""The real desktop client's window handled the way a user handles it: under
a private Xvfb, xdotool moves the pointer and presses the button, and the test
reads the window back from the X server.

The client runs twice. Once under a window manager (openbox, started on the
private display before the client), where GDK asks the manager to move the
window (_NET_WM_MOVERESIZE) and the manager grabs the pointer; once with no
window manager, where GDK moves the window itself under a pointer grab of its
own. Each run checks the window as it first appears (title, size, minimum
size, no frame, centred), that a drag on the top bar moves it, that a drag
starting on a control or on a no-drag element does not, that no click or
double click on the top bar moves or maximises it, even once the pointer
moves on, and that closing it through the window manager leaves the room and
ends the process with status 0. Under the window manager the page's minimise
button also iconifies it; with none, a manager started at the end adopts the
window and closes it.

The probe reports the page's own mouse events (registered after the page's
drag handler, so each report leaves the page after its request to move, if
any) and the places to press. A page that receives a click has no pointer
grab in the way: the test waits for such reports instead of sleeping, and
polls the X server in small steps, up to a deadline, where only the window's
position or state can tell."""

import ctypes
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as shared  # noqa: E402

PROBE = r"""
(async () => {
  const report = (step) => window.webkit.messageHandlers.marlixTest.postMessage(JSON.stringify(step));
  const controls = 'button, input, select, textarea, a[href], label, [contenteditable], [role="button"]';
  const describe = (el) => {
    if (!(el instanceof Element)) return { name: String(el) };
    const classes = typeof el.className === 'string' ? el.className.trim().split(/\s+/).filter(Boolean) : [];
    return {
      name: [el.tagName.toLowerCase(), ...classes].join('.'),
      control: Boolean(el.closest(controls)),
      region: getComputedStyle(el).getPropertyValue('--app-region').trim(),
    };
  };
  try {
    for (let i = 0; i < 600 && !document.querySelector('.gear'); i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    for (const type of ['mousedown', 'mouseup', 'click', 'dblclick']) {
      document.addEventListener(type, (event) => {
        report({ step: type, target: describe(event.target).name, detail: event.detail });
      }, true);
    }
    const room = await window.marlix.App.CreateRoom('窗口房', 'generic', false, 25565, 0);
    const centre = (rect) => [Math.round(rect.left + rect.width / 2), Math.round(rect.top + rect.height / 2)];
    const buttons = document.querySelectorAll('.win-controls .win-btn');
    const minimise = buttons[0].getBoundingClientRect();
    const close = buttons[1].getBoundingClientRect();
    const points = {
      bar: centre(document.querySelector('.brand').getBoundingClientRect()),
      gear: centre(document.querySelector('.gear').getBoundingClientRect()),
      minimise: centre(minimise),
      gap: [Math.round((minimise.right + close.left) / 2), centre(minimise)[1]],
      outside: [6, 6],
    };
    const at = {};
    for (const [key, [x, y]] of Object.entries(points)) at[key] = describe(document.elementFromPoint(x, y));
    report({ step: 'ready', room: room.id, points, at });
  } catch (e) {
    report({ step: 'error', text: String(e) });
  }
})();
"""

SCREEN = (1280, 800)
SIZE = (1000, 680)
WAIT = 10  # seconds for anything that should happen at once


class Pointer:
    """Asks the X server whether any client holds the pointer grabbed, by
    trying to grab it: a window manager's move or GDK's own both hold one
    until the move ends."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                                          ctypes.c_ulong]
        self.x11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open " + display)
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grabbed(self):
        grab_mode_async, grab_success = 1, 0
        status = self.x11.XGrabPointer(self.display, self.root, 0, 0, grab_mode_async, grab_mode_async, 0, 0, 0)
        if status == grab_success:
            self.x11.XUngrabPointer(self.display, 0)
        self.x11.XSync(self.display, 0)
        return status != grab_success

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Session:
    """One run of the client on a private display."""

    def __init__(self, marlix, env, cwd, display):
        self.env = dict(env, DISPLAY=display)
        self.display = display
        self.client = subprocess.Popen([marlix], env=self.env, cwd=cwd, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.client.stdout] and None,
                         daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.client.stderr), daemon=True).start()
        self.window = None
        self.pointer = Pointer(display)

    def x(self, *args):
        return subprocess.run([str(a) for a in args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=WAIT).stdout

    def expect(self, step, timeout=WAIT, **match):
        """The next report of this step (with these fields), or None at the
        deadline; reports passed over are kept in `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            try:
                report = json.loads(line)
            except ValueError:
                continue
            self.seen.append(report)
            if report.get("step") == "error":
                raise RuntimeError("the probe failed: %s" % report.get("text"))
            if report.get("step") == step and all(report.get(k) == v for k, v in match.items()):
                return report

    def find_window(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Marlix$"], env=self.env,
                                   capture_output=True, text=True, timeout=WAIT).stdout.split()
            if found:
                self.window = found[0]
                return self.window
            time.sleep(0.02)
        raise RuntimeError("no visible window named Marlix")

    def geometry(self):
        out = self.x("xdotool", "getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def position(self):
        return self.geometry()[:2]

    def props(self, *names):
        return self.x("xprop", "-id", self.window, *names)

    def poll(self, check, timeout=WAIT, between=None):
        """Polls check() in small steps until it holds or the deadline
        passes; returns its last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value or time.monotonic() > deadline:
                return value
            if between:
                between()
            time.sleep(0.02)

    def screen(self, page_point, origin=None):
        x, y = origin or self.position()
        return x + page_point[0], y + page_point[1]

    def move_to(self, point):
        # A window that went astray may put a point off the screen.
        self.x("xdotool", "mousemove", min(max(point[0], 0), SCREEN[0] - 1), min(max(point[1], 0), SCREEN[1] - 1))

    def settle(self, where):
        """Waits until no pointer grab is left from a move that has ended."""
        if not self.poll(lambda: not self.pointer.grabbed()):
            raise AssertionError("the pointer is still grabbed after " + where)

    def close(self):
        self.pointer.close()
        if self.client.poll() is None:
            self.client.kill()
            self.client.wait()


def start_openbox(env, display, home):
    """openbox on the private display, with a home of its own; returns once it
    has announced itself on the root window."""
    os.makedirs(home, exist_ok=True)
    wm_env = dict(env, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                  XDG_CACHE_HOME=os.path.join(home, ".cache"))
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=wm_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=wm_env, capture_output=True,
                             text=True, timeout=WAIT).stdout
        if "window id" in out:
            return wm
        time.sleep(0.02)
    wm.kill()
    raise RuntimeError("openbox did not start")


def check_appearance(s, managed, failures):
    """The window as it first appears."""
    x, y, width, height = s.geometry()
    if (width, height) != SIZE:
        failures.append("size %dx%d, not %dx%d" % (width, height, *SIZE))
    want = ((SCREEN[0] - SIZE[0]) // 2, (SCREEN[1] - SIZE[1]) // 2)
    if (x, y) != want:
        failures.append("not centred on the %dx%d screen: at %d,%d, not %d,%d" % (*SCREEN, x, y, *want))
    props = s.props("WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS",
                    "_NET_WM_STATE")
    if 'WM_NAME(STRING) = "Marlix"' not in props or '_NET_WM_NAME(UTF8_STRING) = "Marlix"' not in props:
        failures.append("title: %s" % props)
    if "program specified minimum size: 880 by 600" not in props:
        failures.append("minimum size: %s" % props)
    motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    fields = [int(v, 16) for v in motif.group(1).split(",")] if motif else []
    # flags bit 1: the decorations field is set; decorations 0: none at all.
    if len(fields) < 3 or not fields[0] & 2 or fields[2] != 0:
        failures.append("the window asks for decorations: %s" % props)
    if managed:
        if "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" not in props:
            failures.append("the window manager framed the window: %s" % props)
        if "MAXIMIZED" in props or "HIDDEN" in props:
            failures.append("state at start: %s" % props)


def check_drags(s, points, failures):
    """Press, move in steps, release: from the top bar the window follows the
    pointer; from a control or a no-drag element it stays and the page sees
    the release (no grab took it)."""
    cases = [
        ("the top bar", "bar", True),
        ("the gear button in the top bar", "gear", False),
        ("the minimise button", "minimise", False),
        ("the no-drag gap between the window buttons", "gap", False),
    ]
    for label, key, moves in cases:
        start = s.position()
        press = s.screen(points[key], start)
        # Kept inside the screen, clear of the window manager's edge resistance.
        delta = (-90, 30) if moves else (-60, 8)
        end = (press[0] + delta[0], press[1] + delta[1])
        s.move_to(press)
        s.x("xdotool", "mousedown", 1)
        if s.expect("mousedown") is None:
            failures.append("drag from %s: the page never saw the press" % label)
            s.x("xdotool", "mouseup", 1)
            continue
        for i in range(1, 9):
            s.move_to((press[0] + delta[0] * i // 8, press[1] + delta[1] * i // 8))
        want = (start[0] + delta[0], start[1] + delta[1]) if moves else start
        if moves:
            # The window manager starts the move when its request arrives,
            # which may be after some of the motion: moving on by a pixel and
            # back makes it follow the pointer to where it is now.
            s.poll(lambda: s.position() == want,
                   between=lambda: (s.move_to((end[0] + 1, end[1])), s.move_to(end)))
        s.x("xdotool", "mouseup", 1)
        if not moves and s.expect("mouseup") is None:
            failures.append("drag from %s: the release never reached the page (a move grabbed the pointer)"
                            % label)
        s.settle("a drag from " + label)
        got = s.position()
        if got != want:
            failures.append("drag from %s by %r: window %r -> %r, expected %r" % (label, delta, start, got, want))


def held_double_click(s):
    """Two clicks, each held until the page has the press, as a hand's are:
    the first one's move has begun before its release."""
    for _ in range(2):
        s.x("xdotool", "mousedown", 1)
        pressed = s.expect("mousedown")
        s.x("xdotool", "mouseup", 1)
        if pressed is None:
            return False
        s.settle("a held click on the top bar")
    return True


def check_clicks(s, points, managed, failures):
    """Clicks and double clicks on the top bar, quick or held, leave the
    window where it was and unmaximised, even when the pointer then moves on,
    and a click beside the top bar reaches the page."""
    # A quick click's press usually reaches the page after its release, so
    # the move it asks for comes too late; now and then (a busy machine) it
    # comes in time, the move takes the release and the page sees no click.
    # Either way the page has the first press, and nothing may move.
    def quick(*args):
        def clicks():
            s.x("xdotool", "click", *args, 1)
            return s.expect("mousedown") is not None
        return clicks

    for label, clicks in [("a click", quick()),
                          ("a double click", quick("--repeat", 2, "--delay", 80)),
                          ("a double click held each time", lambda: held_double_click(s))]:
        start = s.position()
        press = s.screen(points["bar"], start)
        s.move_to(press)
        if not clicks():
            failures.append("%s on the top bar did not reach the page" % label)
        for i in range(1, 9):
            s.move_to((press[0] + 6 * i, press[1] + 4 * i))
        outside = s.screen(points["outside"], start)
        s.move_to(outside)
        s.x("xdotool", "click", 1)
        if s.expect("click", target=s.outside) is None:
            failures.append("after %s on the top bar a click beside it never reached the page "
                            "(the window was following the pointer)" % label)
        s.settle(label + " on the top bar")
        got = s.position()
        if got != start:
            failures.append("%s on the top bar moved the window from %r to %r" % (label, start, got))
        if managed and "MAXIMIZED" in s.props("_NET_WM_STATE"):
            failures.append("%s on the top bar maximised the window" % label)


def check_minimise(s, points, failures):
    """The page's minimise button iconifies the window; the window manager
    restores it."""
    s.move_to(s.screen(points["minimise"]))
    s.x("xdotool", "click", 1)
    if s.expect("click", target="button.win-btn") is None:
        failures.append("the minimise button's click did not reach the page")
    iconic = lambda: ("Iconic" in (p := s.props("WM_STATE", "_NET_WM_STATE")) and "_NET_WM_STATE_HIDDEN" in p)
    if not s.poll(iconic):
        failures.append("the minimise button did not iconify the window: %s" % s.props("WM_STATE", "_NET_WM_STATE"))
        return
    s.x("wmctrl", "-i", "-a", s.window)
    if not s.poll(lambda: "window state: Normal" in s.props("WM_STATE")):
        failures.append("the window did not come back: %s" % s.props("WM_STATE", "_NET_WM_STATE"))


def check_close(s, failures):
    """Closing through the window manager (WM_DELETE_WINDOW) runs shutdown."""
    s.x("wmctrl", "-i", "-c", s.window)
    try:
        code = s.client.wait(timeout=30)
    except subprocess.TimeoutExpired:
        failures.append("the client did not exit after the window was closed")
        return
    if code != 0:
        failures.append("exit status %s after closing; stderr: %s" % (code, "".join(s.stderr)[-2000:]))
    left, seen = shared.left_after_create()
    if not left:
        failures.append("no leave after the room was created: %r" % seen)


def check_terminate(s, failures):
    """SIGTERM closes the window the ordinary way: the room is left and the
    process exits 0."""
    s.client.send_signal(signal.SIGTERM)
    try:
        code = s.client.wait(timeout=30)
    except subprocess.TimeoutExpired:
        failures.append("the client did not exit on SIGTERM")
        return
    if code != 0:
        failures.append("exit status %s after SIGTERM; stderr: %s" % (code, "".join(s.stderr)[-2000:]))
    left, seen = shared.left_after_create()
    if not left:
        failures.append("no leave after SIGTERM: %r" % seen)


def run(marlix, env, cwd, work, managed):
    failures = []
    with shared.lock:
        del shared.requests[:]
    xvfb, display = shared.start_display()
    wm = None
    s = None
    try:
        if managed:
            wm = start_openbox(env, display, os.path.join(work, "openbox"))
        s = Session(marlix, env, cwd, display)
        ready = s.expect("ready", timeout=120)
        if ready is None:
            raise RuntimeError("the page never became ready")
        points, at = ready["points"], ready["at"]
        # The places pressed are what the test means them to be.
        if at["bar"]["region"] != "drag" or at["bar"]["control"]:
            failures.append("the top bar's point is not a drag region: %r" % at["bar"])
        if not at["gear"]["control"] or not at["minimise"]["control"]:
            failures.append("the buttons' points are not on controls: %r" % at)
        if at["gap"]["name"] != "div.win-controls" or at["gap"]["region"] != "no-drag" or at["gap"]["control"]:
            failures.append("the gap's point is not a plain no-drag element: %r" % at["gap"])
        if at["outside"]["region"] == "drag" or at["outside"]["control"]:
            failures.append("the point beside the top bar: %r" % at["outside"])
        s.outside = at["outside"]["name"]
        s.find_window()
        check_appearance(s, managed, failures)
        check_drags(s, points, failures)
        check_clicks(s, points, managed, failures)
        if managed:
            check_minimise(s, points, failures)
            check_close(s, failures)
        else:
            # Without a manager nothing iconifies or closes a window: the
            # client is ended the way a session ends it.
            check_terminate(s, failures)
        if "CRITICAL" in "".join(s.stderr):
            failures.append("GTK or WebKit reported a critical fault: %s" % "".join(s.stderr)[-2000:])
    except (RuntimeError, AssertionError, subprocess.SubprocessError) as e:
        failures.append(str(e))
    finally:
        if s is not None:
            s.close()
        for p in (wm, xvfb):
            if p is not None:
                p.terminate()
                p.wait()
    if failures and s is not None:
        failures.append("reports: %s" % json.dumps(s.seen[-20:], ensure_ascii=False))
    return failures


def main():
    marlix_src, cli_src = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        marlix, env, elsewhere, home, server = shared.prepare(work, marlix_src, cli_src, PROBE)
        shared.shot_taken.set()  # no screenshot here: the stub answers at once
        failed = False
        for label, managed in [("under openbox", True), ("with no window manager", False)]:
            failures = run(marlix, env, elsewhere, work, managed)
            for f in failures:
                print("FAIL %s: %s" % (label, f))
            failed = failed or bool(failures)
        server.shutdown()
        if failed:
            return 1
        print("window input: all checks passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
