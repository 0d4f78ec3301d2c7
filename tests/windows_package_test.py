#!/usr/bin/env python3
"""Packs the Windows build's ZIP: one folder holding the client with its web
view loader, the uninstaller, the console client and the Chinese read-me;
every program linked without MinGW's runtime DLLs."""

import glob
import os
import subprocess
import sys
import tempfile
import zipfile

from windows_client_test import RT_MANIFEST, RT_VERSION, resources

FILES = ["Marlix.exe", "WebView2Loader.dll", "MarlixUninstall.exe", "marlix-cli.exe", "说明.md"]
# What any Windows has; anything else would have to ship beside the programs.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "dwmapi.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
               "shell32.dll", "shlwapi.dll", "user32.dll", "winhttp.dll", "ws2_32.dll", "mswsock.dll"}


def main():
    build, objdump = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["cpack", "-G", "ZIP", "-B", work], cwd=build, check=True, stdout=subprocess.DEVNULL)
        zips = glob.glob(os.path.join(work, "*.zip"))
        if len(zips) != 1:
            print("FAIL expected one ZIP, found", zips)
            return 1
        with zipfile.ZipFile(zips[0]) as z:
            names = z.namelist()
            top = {n.split("/")[0] for n in names}
            if top != {"marlix-4.6.4-windows-x64"}:
                failures.append("not one top folder: %r" % top)
            inside = sorted(n.split("/", 1)[1] for n in names if "/" in n and not n.endswith("/"))
            if inside != sorted(FILES):
                failures.append("files: %r" % inside)
            z.extractall(work)
        folder = os.path.join(work, "marlix-4.6.4-windows-x64")
        for program in ("Marlix.exe", "MarlixUninstall.exe", "marlix-cli.exe"):
            path = os.path.join(folder, program)
            if not os.path.isfile(path):
                continue
            dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
            dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
            if dlls - SYSTEM_DLLS:
                failures.append("%s needs %r" % (program, sorted(dlls - SYSTEM_DLLS)))
        uninstaller = os.path.join(folder, "MarlixUninstall.exe")
        if os.path.isfile(uninstaller):
            found = resources(uninstaller)
            version = b"".join(found.get(RT_VERSION, [])).decode("utf-16-le", "replace")
            manifest = b"".join(found.get(RT_MANIFEST, [])).decode("utf-8", "replace")
            if "MarlixUninstall.exe" not in version or "4.6.4" not in version:
                failures.append("MarlixUninstall.exe has no version block of its own")
            if 'level="asInvoker"' not in manifest:
                failures.append("MarlixUninstall.exe has no manifest")
        readme = os.path.join(folder, "说明.md")
        if os.path.isfile(readme) and "WebView2" not in open(readme, encoding="utf-8").read():
            failures.append("the read-me does not mention the WebView2 runtime")
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("windows package: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
