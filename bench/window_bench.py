#!/usr/bin/env python3
"""Start-up time and memory of the desktop client under Xvfb.

What it measures, per run (the table shows the median of the runs):

- the WebKit network and web processes' start (their first sighting in
  /proc, looked for every 5 ms) and the page's navigation start
  (performance.timeOrigin), to show where the time goes;
- first paint: wall-clock time from the moment this script spawns Marlix
  (just before fork and exec) to the page's first contentful paint, as the
  web process reports it (PerformanceObserver "paint" entry, whose start time
  is relative to performance.timeOrigin, itself a wall-clock time);
- home drawn: from the spawn to the second animation frame after the signed-in
  home screen (its tiles) is in the document, i.e. the window shows what the
  user came for;
- memory once the home screen is drawn, signed in: VmRSS of the native
  process (Marlix, the GTK and WebKit UI process) and of its two children, the
  WebKit web process and network process, each on its own; for the native
  process also its PSS (shared pages divided among the processes sharing
  them), its anonymous memory and its private memory (USS), from
  /proc/PID/smaps_rollup.

It also prints the size of Marlix before and after stripping. With --detail
it lists the native process's largest mappings; with --variants it repeats
the memory measurement under environment settings that might shrink it.

The client signs in from a configuration prepared with marlix-cli against a
marlix-relay on loopback (ephemeral ports), both started here, on a private
Xvfb display.

usage: window_bench.py MARLIX MARLIX_CLI MARLIX_RELAY [--runs N] [--detail] [--variants]
"""

import argparse
import collections
import json
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from procs import lines_of, stop  # noqa: E402

TIMEOUT = 60

PROBE = r"""
(() => {
  const report = (step) => window.webkit.messageHandlers.marlixTest.postMessage(JSON.stringify(step));
  const epoch = (t) => performance.timeOrigin + t;
  report({ step: 'navigation', at: performance.timeOrigin });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name === 'first-contentful-paint') report({ step: 'paint', at: epoch(entry.startTime) });
    }
  }).observe({ type: 'paint', buffered: true });
  const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => report({ step: 'home', at: epoch(performance.now()) })));
  if (document.querySelector('.tiles .tile')) { drawn(); return; }
  const observer = new MutationObserver(() => {
    if (document.querySelector('.tiles .tile')) { observer.disconnect(); drawn(); }
  });
  observer.observe(document, { subtree: true, childList: true });
})();
"""

VARIANTS = [
    {},
    {"MALLOC_ARENA_MAX": "2"},
    {"MALLOC_ARENA_MAX": "1", "MALLOC_TRIM_THRESHOLD_": "131072"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"},
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"},
    {"GDK_BACKEND": "x11"},
    {"GALLIUM_DRIVER": "softpipe"},
]


def next_line(lines, deadline):
    try:
        return lines.get(timeout=max(0.0, deadline - time.monotonic()))
    except queue.Empty:
        return None


def start_display():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number


def kib_fields(path, names):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in names:
                values[key] = int(rest.split()[0])
    return values


def children(pid):
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            if int(stat.rsplit(")", 1)[1].split()[1]) != pid:
                continue
            with open("/proc/%s/cmdline" % entry) as f:
                name = os.path.basename(f.read().split("\0")[0])
            found[name] = int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return found


def memory(pid):
    """MiB figures of the native process and its WebKit children."""
    native = kib_fields("/proc/%d/smaps_rollup" % pid,
                        {"Rss", "Pss", "Anonymous", "Private_Clean", "Private_Dirty", "Shared_Clean"})
    result = {
        "native_rss": native["Rss"] / 1024,
        "native_pss": native["Pss"] / 1024,
        "native_anon": native["Anonymous"] / 1024,
        "native_uss": (native["Private_Clean"] + native["Private_Dirty"]) / 1024,
        "native_shared_clean": native["Shared_Clean"] / 1024,
    }
    kids = children(pid)
    for key, name in (("web", "WebKitWebProcess"), ("network", "WebKitNetworkProcess")):
        child = kids.get(name)
        if child:
            result[key + "_rss"] = kib_fields("/proc/%d/status" % child, {"VmRSS"})["VmRSS"] / 1024
            result[key + "_pss"] = kib_fields("/proc/%d/smaps_rollup" % child, {"Pss"})["Pss"] / 1024
    return result


def largest_mappings(pid, count=15):
    rows = collections.defaultdict(collections.Counter)
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields[0] in ("Rss:", "Pss:", "Anonymous:", "Private_Clean:", "Private_Dirty:"):
                rows[name][fields[0][:-1]] += int(fields[1])
    ranked = sorted(rows.items(), key=lambda item: -item[1]["Rss"])[:count]
    return [(n, r["Rss"] / 1024, r["Pss"] / 1024, r["Anonymous"] / 1024,
             (r["Private_Clean"] + r["Private_Dirty"]) / 1024) for n, r in ranked]


def run_once(marlix, env, cwd, detail=False):
    """One start: the timings (seconds from the spawn) and the memory."""
    spawned = time.time()
    process = subprocess.Popen([marlix], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    lines = lines_of(process.stdout)
    deadline = time.monotonic() + TIMEOUT
    result, mappings = {}, None
    # When WebKit starts its helper processes, seen by looking every 5 ms:
    # nothing announces them.
    looking = threading.Event()

    def watch():
        while not looking.is_set():
            for name in children(process.pid):
                key = {"WebKitNetworkProcess": "network_start", "WebKitWebProcess": "web_start"}.get(name)
                if key and key not in result:
                    result[key] = time.time() - spawned
            time.sleep(0.005)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        while "home" not in result or "paint" not in result:
            line = next_line(lines, deadline)
            if line is None:
                raise RuntimeError("no paint or home screen within %d s (exit status %s)" % (TIMEOUT, process.poll()))
            try:
                step = json.loads(line)
            except ValueError:
                continue
            if step.get("step") in ("navigation", "paint", "home"):
                result[step["step"]] = step["at"] / 1000 - spawned
            if step.get("step") == "home":
                result.update(memory(process.pid))
                if detail:
                    mappings = largest_mappings(process.pid)
    finally:
        looking.set()
        watcher.join()
        kids = list(children(process.pid).values())
        stop(process, TIMEOUT)
        # The web and network processes end once their parent has; the next
        # run must not count them.
        gone_by = time.monotonic() + TIMEOUT
        while any(os.path.exists("/proc/%d" % k) for k in kids) and time.monotonic() < gone_by:
            time.sleep(0.05)
    return result, mappings


def stripped_size(path):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strip", "--strip-all", "-o", out.name, path], check=True)
        return os.path.getsize(out.name)


def median(runs, key):
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("marlix")
    parser.add_argument("cli")
    parser.add_argument("relay")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--detail", action="store_true", help="list the native process's largest mappings")
    parser.add_argument("--variants", action="store_true", help="memory under other environment settings")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="marlix-window-bench-")
    processes = []
    try:
        relay = subprocess.Popen([args.relay, "--http-port", "0", "--link-port", "0", "--join-ports", "0",
                                  "--db", ":memory:", "--releases", os.path.join(work, "releases")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(relay)
        ready = next_line(lines_of(relay.stdout), time.monotonic() + TIMEOUT) or ""
        port = re.search(r"http=127\.0\.0\.1:(\d+)", ready)
        if not port:
            sys.exit("the relay did not start: %r" % ready)
        xvfb, display = start_display()
        processes.append(xvfb)

        install, home, elsewhere = (os.path.join(work, d) for d in ("install", "home", "elsewhere"))
        for d in (install, os.path.join(home, ".cache"), elsewhere):
            os.makedirs(d)
        marlix = shutil.copy(args.marlix, os.path.join(install, "Marlix"))
        cli = shutil.copy(args.cli, os.path.join(install, "marlix-cli"))
        probe = os.path.join(work, "probe.js")
        with open(probe, "w") as f:
            f.write(PROBE)
        env = dict(os.environ, DISPLAY=display, DOVREL_RELAY="http://127.0.0.1:" + port.group(1),
                   USERNAME="window-bench", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"),
                   DOVREL_NO_ELEVATE="1", NO_AT_BRIDGE="1", MARLIX_SHELL_TEST_SCRIPT=probe)
        for name in ("APPDATA", "DOVREL_AUTO_CREATE", "DOVREL_AUTO_OPEN", "WAYLAND_DISPLAY"):
            env.pop(name, None)

        def cli_call(*call):
            out = subprocess.run([cli, "call"] + [json.dumps(a) if i else a for i, a in enumerate(call)],
                                 env=env, check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout
            return json.loads(out) if out.strip() else None
        code = cli_call("SendEmailCode", "bench@example.com")["devCode"]
        cli_call("Register", "bench", "bench@example.com", "secret1", code)
        cli_call("Login", "bench", "secret1", True)

        # One start first, not counted: it fills the page's data folder and
        # the system's file cache as any later start finds them.
        run_once(marlix, env, elsewhere)
        runs = []
        mappings = None
        for i in range(args.runs):
            result, found = run_once(marlix, env, elsewhere, detail=args.detail and i == 0)
            runs.append(result)
            mappings = mappings or found

        size = os.path.getsize(args.marlix)
        print("Marlix window, median of %d starts under Xvfb (signed in, WebKitGTK; times from the spawn)" % args.runs)
        print("%-44s %10s" % ("measure", "median"))
        rows = [
            ("WebKit network process started (s)", "network_start", "%.3f"),
            ("WebKit web process started (s)", "web_start", "%.3f"),
            ("page navigation start, timeOrigin (s)", "navigation", "%.3f"),
            ("first contentful paint (s)", "paint", "%.3f"),
            ("home screen drawn (s)", "home", "%.3f"),
            ("native Marlix VmRSS (MiB)", "native_rss", "%.1f"),
            ("  of which shared clean pages (MiB)", "native_shared_clean", "%.1f"),
            ("native Marlix PSS (MiB)", "native_pss", "%.1f"),
            ("native Marlix private, USS (MiB)", "native_uss", "%.1f"),
            ("native Marlix anonymous (MiB)", "native_anon", "%.1f"),
            ("WebKitWebProcess VmRSS (MiB)", "web_rss", "%.1f"),
            ("WebKitWebProcess PSS (MiB)", "web_pss", "%.1f"),
            ("WebKitNetworkProcess VmRSS (MiB)", "network_rss", "%.1f"),
            ("WebKitNetworkProcess PSS (MiB)", "network_pss", "%.1f"),
        ]
        for label, key, form in rows:
            print("%-44s %10s" % (label, form % median(runs, key)))
        print("%-44s %10.2f" % ("Marlix size, as built (MiB)", size / 1048576))
        print("%-44s %10.2f" % ("Marlix size, stripped (MiB)", stripped_size(args.marlix) / 1048576))
        print("paint times of the runs: " + " ".join("%.3f" % r.get("paint", float("nan")) for r in runs))

        if mappings:
            print("\nlargest mappings of the native process (MiB): rss pss anonymous private")
            for name, rss, pss, anon, private in mappings:
                print("%7.1f %7.1f %7.1f %7.1f  %s" % (rss, pss, anon, private, name))

        if args.variants:
            print("\nnative memory under other settings, median of %d starts (MiB)" % args.runs)
            print("%-58s %7s %7s %7s %7s %7s" % ("environment", "rss", "pss", "uss", "anon", "web"))
            for variant in VARIANTS:
                results = []
                for _ in range(args.runs):
                    try:
                        results.append(run_once(marlix, dict(env, **variant), elsewhere)[0])
                    except RuntimeError as failure:
                        print("  %r: %s" % (variant, failure))
                        break
                if results:
                    label = " ".join("%s=%s" % kv for kv in variant.items()) or "(as is)"
                    print("%-58s %7.1f %7.1f %7.1f %7.1f %7.1f" % (
                        label, median(results, "native_rss"), median(results, "native_pss"),
                        median(results, "native_uss"), median(results, "native_anon"), median(results, "web_rss")))
        return 0
    finally:
        for process in processes:
            stop(process, TIMEOUT)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
