#!/usr/bin/env python3
"""Installs the build into a temporary prefix and packs the tarball: the
programs side by side in bin/, the desktop entry pointing at them and at an
icon that exists in every size, the read-me; the tarball holds the same."""

import configparser
import os
import subprocess
import sys
import tarfile
import tempfile

PROGRAMS = ["Marlix", "MarlixUninstall", "marlix-cli", "marlix-relay"]
SIZES = [16, 32, 48, 64, 128, 256]


def expected_files():
    files = ["bin/" + p for p in PROGRAMS]
    files.append("share/applications/marlix.desktop")
    files += ["share/icons/hicolor/%dx%d/apps/marlix.png" % (s, s) for s in SIZES]
    files += ["share/doc/Marlix/README.md", "share/doc/Marlix/README-relay.md"]
    return files


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        for f in expected_files():
            path = os.path.join(prefix, f)
            if not os.path.isfile(path):
                failures.append("not installed: " + f)
            elif f.startswith("bin/") and not os.access(path, os.X_OK):
                failures.append("not executable: " + f)

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(prefix, "share/applications/marlix.desktop"), encoding="utf-8")
        desktop = entry["Desktop Entry"] if entry.has_section("Desktop Entry") else {}
        for key, value in (("Type", "Application"), ("Name", "Marlix"), ("Exec", "Marlix"), ("Icon", "marlix"),
                           ("Terminal", "false"), ("StartupWMClass", "Marlix")):
            if desktop.get(key) != value:
                failures.append("desktop entry %s=%r, expected %r" % (key, desktop.get(key), value))

        subprocess.run(["cpack", "-G", "TGZ", "-B", os.path.join(work, "pack"), "--config",
                        os.path.join(build, "CPackConfig.cmake")], check=True, stdout=subprocess.DEVNULL)
        tarballs = [n for n in os.listdir(os.path.join(work, "pack")) if n.endswith(".tar.gz")]
        if len(tarballs) != 1:
            failures.append("tarballs: %r" % tarballs)
        else:
            with tarfile.open(os.path.join(work, "pack", tarballs[0])) as tar:
                names = {"/".join(n.split("/")[1:]) for n in tar.getnames()}
            for f in expected_files():
                if f not in names:
                    failures.append("not in %s: %s" % (tarballs[0], f))
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print("install: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
