#!/usr/bin/env python3
"""The Windows client, Marlix.exe, under Wine.

Wine has no WebView2 runtime, so the client must say so before it creates
anything: it offers the runtime's download page (the question is answered
through MARLIX_SHELL_TEST_PROMPT, which prints it instead of showing a
message box), and ends with status 1 and a fatal line on standard error.

The executable's resources are read back from the file: the version block,
the manifest and the icon."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resources(path):
    """{type id: [bytes of each resource of that type]} from a PE file."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    rsrc = None
    for i in range(sections):
        name, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            rsrc = (vaddr, raw)
    assert rsrc, "no resource section"
    base_va, base_raw = rsrc

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", data, base_raw + offset)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base_raw + offset + 16 + 8 * i)
            yield ident, target

    found = {}
    for type_id, type_dir in entries(0):
        for _, name_dir in entries(type_dir & 0x7FFFFFFF):
            for _, leaf in entries(name_dir & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base_raw + leaf)
                start = base_raw + rva - base_va
                found.setdefault(type_id, []).append(data[start:start + size])
    return found


def run_client(wine, exe, env, answer):
    env = dict(env, MARLIX_SHELL_TEST_PROMPT=answer)
    return subprocess.run([wine, exe], env=env, capture_output=True, timeout=120)


def main():
    exe_src, wine = sys.argv[1], sys.argv[2]
    failures = []

    found = resources(exe_src)
    version = b"".join(found.get(RT_VERSION, [])).decode("utf-16-le", "replace")
    # Each value follows its key after padding to a 32-bit boundary.
    for key, value in (("ProductVersion", "4.6.4"), ("FileVersion", "4.6.4.0"), ("ProductName", "Marlix"),
                       ("Comments", "局域网联机工具"), ("OriginalFilename", "Marlix.exe")):
        if not re.search(re.escape(key) + "\0+" + re.escape(value) + "\0", version):
            failures.append("version block lacks %s = %s" % (key, value))
    fixed = b"".join(found.get(RT_VERSION, []))
    at = fixed.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0 or struct.unpack_from("<IIII", fixed, at + 8) != (0x00040006, 0x00040000, 0x00040006, 0x00040000):
        failures.append("fixed file/product version is not 4.6.4.0")
    manifest = b"".join(found.get(RT_MANIFEST, [])).decode("utf-8", "replace")
    for text in ('level="asInvoker"', "PerMonitorV2", "Microsoft.Windows.Common-Controls",
                 "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
        if text not in manifest:
            failures.append("manifest lacks %r" % text)
    icons = found.get(RT_ICON, [])
    if len(icons) != 6 or not all(i.startswith(b"\x89PNG") for i in icons) or len(found.get(RT_GROUP_ICON, [])) != 1:
        failures.append("icon: %d images, %r" % (len(icons), [i[:4] for i in icons]))

    work = tempfile.mkdtemp()
    try:
        # Copied beside its loader into a folder of its own, as installed.
        exe = shutil.copy(exe_src, os.path.join(work, "Marlix.exe"))
        shutil.copy(os.path.join(os.path.dirname(exe_src), "WebView2Loader.dll"), work)
        env = dict(os.environ, DOVREL_NO_ELEVATE="1", WINEDEBUG="-all")
        for answer in ("no", "yes"):
            ran = run_client(wine, exe, env, answer)
            out = ran.stdout.decode("utf-8", "replace")
            err = ran.stderr.decode("utf-8", "replace")
            if ran.returncode != 1:
                failures.append("answer %s: exit status %d (want 1); stderr: %s" % (answer, ran.returncode, err))
            if "prompt: 没有找到 Microsoft Edge WebView2 运行时" not in out:
                failures.append("answer %s: no prompt about the missing runtime: %r" % (answer, out))
            opened = "open: https://developer.microsoft.com/microsoft-edge/webview2/" in out
            if opened != (answer == "yes"):
                failures.append("answer %s: download page opened: %s" % (answer, opened))
            if "fatal: the WebView2 runtime is not installed" not in err:
                failures.append("answer %s: no fatal line: %r" % (answer, err))

        # Without its loader the client fails the same way, before any window.
        os.remove(os.path.join(work, "WebView2Loader.dll"))
        ran = run_client(wine, exe, env, "no")
        err = ran.stderr.decode("utf-8", "replace")
        if ran.returncode != 1 or "fatal: cannot load" not in err or "WebView2Loader.dll" not in err:
            failures.append("without the loader: status %d, %r" % (ran.returncode, err))
        if "prompt:" in ran.stdout.decode("utf-8", "replace"):
            failures.append("without the loader the runtime prompt was shown")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("windows client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
