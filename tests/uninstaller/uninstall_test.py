#!/usr/bin/env python3
"""Runs MarlixUninstall as a subprocess against a temporary installation
folder and a temporary application-data folder, answers piped on standard
input: natively on Linux, or the Windows build under Wine (--wine).

On Linux each run happens in a PID namespace of its own when `unshare` allows
it, so that stopping "Marlix" processes never reaches anything outside the
test. Under Wine the test uses a prefix of its own, with a stand-in tasklist
(Wine 8.0's prints nothing) so that a running client can be found.
"""

import argparse
import glob
import os
import selectors
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

RULE = "=" * 40
PROMPT = "请选择要删除的内容（回车 = 使用默认值）：\n"
Q2 = "2) 同时删除个人数据（登录状态、房间记录、日志）？ [Y/n] "
Q3 = "3) 同时清理系统里的缓存目录（WebView2 / 旧配置）？ [Y/n] "
CANCELLED = "\n没有选择任何内容，已取消。\n按回车退出..."
STOPPING = "\nMarlix 正在运行，正在关闭...\n已关闭 Marlix\n"
SELF_REMOVAL = "\n安装目录只剩卸载器自身，正在移除...\n卸载完成，窗口即将关闭。\n"
DONE = "\n完成。\n按回车退出..."
PREVIEW_DONE = "\n完成。\n（这是预览模式，没有真正删除任何东西）\n按回车退出..."
RUN_TIMEOUT = 60
MIB = 1048576

OPTIONS = None
TARGET = None


# --- Reaper: the first process of a PID namespace --------------------------

def reap(argv):
    """Starts the stand-in client if asked, runs the command, records whether
    the client survived, and adopts and reaps whatever the command left
    behind (its removal script) before the namespace ends with it."""
    status_file = client_path = None
    as_nobody = False
    while argv[0] != "--":
        flag = argv.pop(0)
        if flag == "--status":
            status_file = argv.pop(0)
        elif flag == "--client":
            client_path = argv.pop(0)
        elif flag == "--as-nobody":
            as_nobody = True
    command = argv[1:]

    client = None
    if client_path:
        client = subprocess.Popen([client_path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if client.stdout.readline() != b"ready\n":
            return 99
    extra = {"user": 65534, "group": 65534, "extra_groups": []} if as_nobody else {}
    code = subprocess.Popen(command, **extra).wait()
    if client:
        with open(status_file, "w") as f:
            f.write("running" if client.poll() is None else "stopped")
        if client.poll() is None:
            client.kill()
            client.wait()
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    return code


# --- Targets: how to run the program and how it shows paths ---------------

class Result:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err


class LinuxTarget:
    client = "Marlix"
    shipped = ["icon.png", "marlix-cli"]
    program = "MarlixUninstall"
    script = "marlix-uninstall.sh"
    separator = "/"

    def __init__(self):
        self.isolation = []
        for wrapper in (["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"],
                        ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child",
                         "--mount-proc"]):
            try:
                if subprocess.run(wrapper + ["true"], capture_output=True, timeout=20).returncode == 0:
                    self.isolation = wrapper
                    break
            except (OSError, subprocess.TimeoutExpired):
                pass
        if not self.isolation:
            print("note: no PID namespace available; runs share the machine's processes",
                  file=sys.stderr)

    def close(self):
        pass

    def shown(self, path):
        return path

    def app_data(self, scratch):
        path = os.path.join(scratch, "appdata")
        os.makedirs(path, exist_ok=True)
        return path, path

    def temp_dir(self, scratch):
        return os.path.join(scratch, "tmp")

    def start(self, folder, scratch, flags, env=None, cwd=None, client=False, as_nobody=False):
        """Starts the uninstaller in folder; returns (process, client probe)."""
        run_env = dict(os.environ)
        for name in ("APPDATA", "XDG_CONFIG_HOME", "TMPDIR"):
            run_env.pop(name, None)
        os.makedirs(self.temp_dir(scratch), exist_ok=True)
        run_env["APPDATA"] = self.app_data(scratch)[0]
        run_env["TMPDIR"] = self.temp_dir(scratch)
        if env is not None:
            run_env = env
        status = os.path.join(scratch, "client-status")
        reaper = [sys.executable, os.path.abspath(__file__), "--reap", "--status", status]
        if client:
            reaper += ["--client", install_client(scratch, self.client)]
        if as_nobody:
            reaper.append("--as-nobody")
        command = self.isolation + reaper + ["--", os.path.join(folder, self.program)] + list(flags)
        process = subprocess.Popen(command, env=run_env, cwd=cwd or scratch, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        class Probe:
            # The reaper notes the client's state once the uninstaller has ended.
            def state(self):
                with open(status) as f:
                    return f.read()

            def stopped(self):
                return self.state() == "stopped"

            def running(self):
                return self.state() == "running"
        return process, Probe() if client else None

    def end_clients(self):
        pass  # the reaper ends what is left


class WineTarget:
    client = "Marlix.exe"
    shipped = ["WebView2Loader.dll", "marlix-cli.exe"]
    program = "MarlixUninstall.exe"
    script = "marlix-uninstall.bat"
    separator = "\\"

    def __init__(self, wine, fake_tasklist):
        self.wine = wine
        self.prefix = tempfile.mkdtemp(prefix="uninst-wine-")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="tasklist.exe=n")
        self.clients = []
        # A server that stays up, with Wine's own background processes started
        # once here: otherwise every run starts them anew, and they hold its
        # output pipes open until the server gives up seconds later.
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.server = shutil.which("wineserver") or os.path.join(os.path.dirname(wine), "wineserver")
        subprocess.run([self.server, "-p"], env=self.env, timeout=60, check=True, **quiet)
        subprocess.run([wine, "wineboot", "--init"], env=self.env, timeout=300, check=True, **quiet)
        shutil.copy(fake_tasklist, os.path.join(self.prefix, "drive_c/windows/system32/tasklist.exe"))
        # Wine sets APPDATA and the temporary folder from the prefix's profile.
        roaming = [p for p in glob.glob(os.path.join(self.prefix, "drive_c/users/*/AppData/Roaming"))
                   if "/users/Public/" not in p]
        if len(roaming) != 1:
            raise RuntimeError("no profile in the Wine prefix: %r" % roaming)
        self.roaming = roaming[0]
        self.user = self.roaming.split("/users/")[1].split("/")[0]

    def end_clients(self):
        for client in self.clients:
            if client.poll() is None:
                client.kill()
                client.wait()
        self.clients = []

    def close(self):
        self.end_clients()
        subprocess.run([self.server, "-k"], env=self.env, capture_output=True, timeout=60)
        shutil.rmtree(self.prefix, ignore_errors=True)

    def shown(self, path):
        return "Z:" + path.replace("/", "\\")

    def app_data(self, scratch):
        return self.roaming, "C:\\users\\%s\\AppData\\Roaming" % self.user

    def temp_dir(self, scratch):
        return os.path.join(self.prefix, "drive_c/users", self.user, "Temp")

    def start(self, folder, scratch, flags, env=None, cwd=None, client=False, as_nobody=False):
        assert env is None and not as_nobody, "not available under Wine"
        probe = None
        if client:
            path = install_client(scratch, self.client)
            fake = subprocess.Popen([self.wine, path], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE)
            self.clients.append(fake)
            if fake.stdout.readline().strip() != b"ready":
                raise RuntimeError("the stand-in client did not start")

            class Probe:
                def stopped(self):
                    # taskkill has ended it before the uninstaller went on;
                    # the host process follows a moment later.
                    try:
                        fake.wait(timeout=15)
                        return True
                    except subprocess.TimeoutExpired:
                        return False

                def running(self):
                    return fake.poll() is None
            probe = Probe()
        process = subprocess.Popen([self.wine, os.path.join(folder, self.program)] + list(flags),
                                   env=self.env, cwd=cwd or scratch, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return process, probe


# --- Helpers ----------------------------------------------------------------

def install_client(scratch, name):
    """The stand-in client under the client's file name, outside the
    installation folder so that it does not change what is listed there."""
    path = os.path.join(scratch, "bin", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy2(OPTIONS.fake_client, path)
    return path


def make_file(path, size=10):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def snapshot(*roots):
    """Everything below the roots, links not followed."""
    seen = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                info = os.lstat(path)
                seen[path] = (stat.S_IFMT(info.st_mode), info.st_size, info.st_mtime_ns)
    return seen


def wait_until_gone(path, limit=20):
    deadline = time.monotonic() + limit
    while os.path.lexists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def size_text(size):
    return "%.1f MB" % (size / MIB)


def header(folder):
    return "%s\n        Marlix 卸载程序\n%s\n安装目录：%s\n\n" % (RULE, RULE, folder)


def q1():
    return "1) 删除程序本体（%s 等）？ [Y/n] " % TARGET.client


class Case(unittest.TestCase):
    """A scratch folder with an installation folder holding the uninstaller,
    and the application-data folder the run sees."""

    def setUp(self):
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="uninst-test-"))
        self.app_data, self.app_data_shown = TARGET.app_data(self.scratch)
        self.addCleanup(self.remove_scratch)
        self.addCleanup(TARGET.end_clients)
        self.clean_caches()
        self.folder = os.path.join(self.scratch, "Marlix")
        os.makedirs(self.folder)
        shutil.copy2(OPTIONS.uninstaller, os.path.join(self.folder, TARGET.program))

    def remove_scratch(self):
        self.clean_caches()
        for folder, dirs, _ in os.walk(self.scratch):
            for name in dirs:
                os.chmod(os.path.join(folder, name), 0o755)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def clean_caches(self):
        for name in (TARGET.client, "Dovrel"):
            shutil.rmtree(os.path.join(self.app_data, name), ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def shown(self, name):
        return TARGET.shown(self.path(name))

    def cache(self, name):
        return os.path.join(self.app_data, name)

    def cache_shown(self, name):
        return self.app_data_shown + TARGET.separator + name

    def run_program(self, answers="", flags=(), client=False, **kwargs):
        process, probe = TARGET.start(self.folder, self.scratch, flags, client=client, **kwargs)
        try:
            out, err = process.communicate(answers.encode(), timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
        result = Result(process.returncode, out.decode("utf-8"), err.decode("utf-8"))
        result.client = probe
        return result

    def populate(self):
        """A complete installation: every program file and personal-data item,
        both caches; returns the expected listing as (shown path, size)."""
        program = [(TARGET.client, 3 * MIB), ("icon.ico", 1000), ("说明.md", 500),
                   ("启动Marlix.bat", 100), ("以管理员身份启动.bat", 100)] + [(n, 200) for n in TARGET.shipped]
        personal = [("config.json", 10), ("config.dat", 20), ("link-debug.log", 100),
                    ("link-debug.log.old", 100), ("other.log", 100)]
        for name, size in program + personal:
            make_file(self.path(name), size)
        make_file(self.path("data/a"), MIB // 2)
        make_file(self.path("data/sub/b"), MIB // 2)
        personal.insert(2, ("data", MIB))
        make_file(self.cache(TARGET.client) + "/Default/Cache/f1", 2 * MIB)
        make_file(self.cache(TARGET.client) + "/Local State", MIB // 2)
        make_file(self.cache("Dovrel") + "/config.dat", 314573)
        return {
            "program": [(self.shown(n), s) for n, s in program],
            "personal": [(self.shown(n), s) for n, s in personal],
            "caches": [(self.cache_shown(TARGET.client), "WebView2 界面缓存", int(2.5 * MIB)),
                       (self.cache_shown("Dovrel"), "旧版配置", 314573)],
        }

    def summary(self, listing):
        text = "将要处理的文件：\n"
        for title, key in (("  程序本体：", "program"), ("  个人数据：", "personal")):
            items = listing[key]
            text += "%s%d 项，共 %s\n" % (title, len(items), size_text(sum(s for _, s in items)))
            text += "".join("    - %s\n" % path for path, _ in items)
        text += "  用户级缓存：\n"
        text += "".join("    - %s（%s，%s）\n" % (path, label, size_text(size))
                        for path, label, size in listing["caches"])
        return text + "\n"


# --- Cases ------------------------------------------------------------------

class CommandLine(Case):
    def test_help_and_bad_flags(self):
        for flags, code in ((["-h"], 0), (["-help"], 0), (["--silent", "-bogus"], 2),
                            (["-silent=maybe"], 2)):
            with self.subTest(flags=flags):
                result = self.run_program(flags=flags)
                self.assertEqual(result.code, code)
                usage = result.out if code == 0 else result.err
                for text in ("-silent", "全部删除，不询问", "-dry-run", "只显示会删什么，不实际删除"):
                    self.assertIn(text, usage)
                self.assertNotIn("Marlix 卸载程序", result.out)

    def test_false_value_keeps_the_questions(self):
        make_file(self.path("config.dat"))
        result = self.run_program("n\nn\nn\n", flags=["--silent=false", "-dry-run=false"])
        self.assertEqual(result.code, 0)
        self.assertIn(PROMPT + q1() + Q2 + Q3 + CANCELLED, result.out)


class Flow(Case):
    def test_no_client_files_still_runs_every_step(self):
        result = self.run_program("\n\n\n")
        expected = (header(TARGET.shown(self.folder)) + "将要处理的文件：\n"
                    "  程序本体：0 项，共 0.0 MB\n  个人数据：0 项，共 0.0 MB\n  用户级缓存：\n\n"
                    + PROMPT + q1() + Q2 + Q3 + "\n删除程序本体：\n删除个人数据：\n清理用户级缓存：\n"
                    + SELF_REMOVAL)
        self.assertEqual(result.code, 0)
        self.assertEqual(result.out, expected)
        self.assertTrue(wait_until_gone(self.folder), "the installation folder is still there")

    def test_full_removal_stops_the_client_and_removes_the_folder(self):
        listing = self.populate()
        result = self.run_program("\n\n\n", client=True)
        removed = "删除程序本体：\n" + "".join("  ✓ 已删除 %s\n" % p for p, _ in listing["program"])
        removed += "删除个人数据：\n" + "".join("  ✓ 已删除 %s\n" % p for p, _ in listing["personal"])
        removed += "清理用户级缓存：\n" + "".join("  ✓ 已删除 %s\n" % p for p, _, _ in listing["caches"])
        expected = (header(TARGET.shown(self.folder)) + self.summary(listing) + PROMPT
                    + q1() + Q2 + Q3 + STOPPING + "\n" + removed + SELF_REMOVAL)
        self.assertEqual(result.code, 0)
        self.assertEqual(result.out, expected)
        self.assertTrue(result.client.stopped())
        self.assertFalse(os.path.lexists(self.cache(TARGET.client)))
        self.assertFalse(os.path.lexists(self.cache("Dovrel")))
        self.assertTrue(wait_until_gone(self.folder), "the installation folder is still there")
        self.assertTrue(wait_until_gone(os.path.join(TARGET.temp_dir(self.scratch), TARGET.script)),
                        "the removal script did not delete itself")

    def test_answering_no_three_times_changes_nothing(self):
        self.populate()
        before = snapshot(self.folder, self.app_data)
        result = self.run_program("n\nn\nn\n", client=True)
        self.assertEqual(result.code, 0)
        self.assertTrue(result.out.endswith(PROMPT + q1() + Q2 + Q3 + CANCELLED), result.out)
        self.assertTrue(result.client.running())
        self.assertEqual(before, snapshot(self.folder, self.app_data))

    def test_answer_table(self):
        rows = (("Y", True), (" yes ", True), ("是", True), ("YES\r", True), ("", True),
                ("no", False), ("1", False), ("ok", False), ("n", False))
        for answer, yes in rows:
            with self.subTest(answer=answer):
                make_file(self.path("icon.ico"))
                make_file(self.path("config.dat"))
                result = self.run_program(answer + "\nn\nn\n")
                self.assertEqual(result.code, 0)
                self.assertEqual(not os.path.exists(self.path("icon.ico")), yes, result.out)
                self.assertTrue(os.path.exists(self.path("config.dat")))
                self.assertTrue(result.out.endswith(DONE if yes else CANCELLED), result.out)

    def test_without_question_one_the_folder_is_never_removed(self):
        # Whatever question 2 or 3 removes, the folder ends up holding only the
        # uninstaller; a running client is still stopped first. The last row
        # ends its input early: the missing answers take the default (yes).
        rows = (("n\ny\nn\n", ["config.dat"], []),
                ("n\nn\ny\n", [], [TARGET.client, "Dovrel"]),
                ("n\n", ["config.dat"], [TARGET.client, "Dovrel"]))
        for answers, data, caches in rows:
            with self.subTest(answers=answers):
                for name in data:
                    make_file(self.path(name))
                make_file(self.cache(TARGET.client) + "/x")
                make_file(self.cache("Dovrel") + "/x")
                result = self.run_program(answers, client=True)
                self.assertEqual(result.code, 0)
                self.assertTrue(result.client.stopped())
                self.assertIn(STOPPING, result.out)
                self.assertTrue(result.out.endswith(DONE), result.out)
                self.assertNotIn("安装目录只剩卸载器自身", result.out)
                self.assertEqual(os.listdir(self.folder), [TARGET.program])
                for name in (TARGET.client, "Dovrel"):
                    self.assertEqual(os.path.exists(self.cache(name)), name not in caches, name)
                self.clean_caches()

    def test_a_failed_deletion_is_reported_and_the_run_goes_on(self):
        make_file(self.path("config.dat"))
        make_file(self.path("data/locked/keep.txt"))
        make_file(self.path("link-debug.log"))
        # Wine refuses to delete a read-only file; Linux needs the folder
        # read-only too, and a user other than root.
        os.chmod(self.path("data/locked/keep.txt"), 0o444)
        os.chmod(self.path("data/locked"), 0o555)
        as_nobody = isinstance(TARGET, LinuxTarget) and os.geteuid() == 0
        if as_nobody:
            for path in (self.scratch, self.app_data, self.folder, self.path("data"),
                         TARGET.temp_dir(self.scratch)):
                os.makedirs(path, exist_ok=True)
                os.chmod(path, 0o777)
        result = self.run_program(flags=["-silent"], as_nobody=as_nobody)
        self.assertEqual(result.code, 0)
        lines = result.out.split("\n")
        failed = [i for i, line in enumerate(lines) if line.startswith("  ! 删除失败 %s：" % self.shown("data"))]
        self.assertEqual(len(failed), 1, result.out)
        self.assertGreater(len(lines[failed[0]]), len("  ! 删除失败 %s：" % self.shown("data")))
        self.assertIn("  ✓ 已删除 %s" % self.shown("config.dat"), lines[:failed[0]])
        self.assertIn("  ✓ 已删除 %s" % self.shown("link-debug.log"), lines[failed[0]:])
        self.assertTrue(result.out.endswith(DONE), result.out)
        self.assertTrue(os.path.exists(self.path("data/locked/keep.txt")))


class Modes(Case):
    def test_silent_deletes_everything_and_still_waits_for_enter(self):
        self.populate()
        make_file(self.path("keep.txt"))
        process, _ = TARGET.start(self.folder, self.scratch, ["-silent"])
        try:
            out = self.read_until(process, "按回车退出...".encode())
            # It must be waiting for the line now, not ending by itself.
            with self.assertRaises(subprocess.TimeoutExpired):
                process.wait(timeout=0.5)
            rest, _ = process.communicate(b"\n", timeout=RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
        out = (out + rest).decode("utf-8")
        self.assertEqual(process.returncode, 0)
        self.assertNotIn(PROMPT, out)
        self.assertNotIn("[Y/n]", out)
        self.assertTrue(out.endswith(DONE), out)
        self.assertEqual(sorted(os.listdir(self.folder)), sorted([TARGET.program, "keep.txt"]))
        self.assertFalse(os.path.lexists(self.cache(TARGET.client)))
        self.assertFalse(os.path.lexists(self.cache("Dovrel")))

    def read_until(self, process, ending):
        data = b""
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + RUN_TIMEOUT
        while not data.endswith(ending):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, data.decode("utf-8", "replace"))
            if selector.select(remaining):
                chunk = os.read(process.stdout.fileno(), 65536)
                self.assertTrue(chunk, "output ended early: " + data.decode("utf-8", "replace"))
                data += chunk
        selector.close()
        return data

    def test_dry_run_previews_and_changes_nothing(self):
        for flags, answers in ((["-dry-run"], "\n\n\n"), (["-silent", "--dry-run"], "")):
            with self.subTest(flags=flags):
                listing = self.populate()
                before = snapshot(self.folder, self.app_data)
                result = self.run_program(answers, flags=flags, client=True)
                self.assertEqual(result.code, 0)
                self.assertTrue(result.client.running())
                previews = "删除程序本体：\n" + "".join(
                    "  [预览] 删除 %s（%s）\n" % (p, size_text(s)) for p, s in listing["program"])
                previews += "删除个人数据：\n" + "".join(
                    "  [预览] 删除 %s（%s）\n" % (p, size_text(s)) for p, s in listing["personal"])
                previews += "清理用户级缓存：\n" + "".join(
                    "  [预览] 删除 %s（%s）\n" % (p, size_text(s)) for p, _, s in listing["caches"])
                questions = PROMPT + q1() + Q2 + Q3 if answers else ""
                self.assertTrue(result.out.endswith(self.summary(listing) + questions + "\n" + previews
                                                    + PREVIEW_DONE), result.out)
                self.assertNotIn("Marlix 正在运行", result.out)
                self.assertEqual(before, snapshot(self.folder, self.app_data))
                TARGET.end_clients()
                self.clean_caches()


class Listing(Case):
    def test_log_files_are_listed_once_in_name_order(self):
        for name in ("link-debug.log", "link-debug.log.old", "other.log", "a.log", "B.log", "Z.LOG",
                     "notes.log.txt", "config.dat"):
            make_file(self.path(name))
        os.makedirs(self.path("dir.log"))
        result = self.run_program(flags=["-silent", "-dry-run"])
        self.assertEqual(result.code, 0)
        expected = ["config.dat", "link-debug.log", "link-debug.log.old", "B.log", "a.log", "dir.log",
                    "other.log"]
        section = result.out.split("  个人数据：")[1].split("  用户级缓存：")[0]
        self.assertEqual(section.split("\n")[0], "%d 项，共 0.0 MB" % len(expected))
        self.assertEqual([line[len("    - "):] for line in section.split("\n")[1:] if line],
                         [self.shown(name) for name in expected])
        previews = [line for line in result.out.split("\n") if line.startswith("  [预览] 删除 ")]
        self.assertEqual(len(previews), len(expected), result.out)

    def personal_section(self, out):
        section = out.split("  个人数据：")[1].split("  用户级缓存：")[0]
        return section.split("\n")[0], [line[len("    - "):] for line in section.split("\n")[1:] if line]

    def test_leftovers_of_saving_the_configuration_go_with_it(self):
        # A save leaves its lock file, and a crash its temporary file, beside
        # "config.dat": both are listed right after it, in name order, and go
        # with the answer to question 2.
        leftovers = [("config.dat.lock", 0), ("config.dat.tmp-4242-7", MIB), ("config.dat.tmp.log", 10),
                     ("config.dat.tmp0", MIB // 2), ("config.dat.tmp1", MIB // 2)]
        others = ["CONFIG.DAT.TMP2", "xconfig.dat.tmp0", "config.dat.tm", "config.dat.lock.old",
                  "config.dat.tmp-dir/kept"]
        rows = (("n\nn\nn\n", False), ("n\nn\ny\n", False), ("n\ny\nn\n", True))
        for answers, removed in rows:
            with self.subTest(answers=answers):
                for name, size in [("config.dat", 20)] + leftovers:
                    make_file(self.path(name), size)
                for name in others:
                    make_file(self.path(name))
                result = self.run_program(answers)
                self.assertEqual(result.code, 0)
                total, listed = self.personal_section(result.out)
                self.assertEqual(total, "%d 项，共 %s" % (1 + len(leftovers), size_text(20 + 2 * MIB + 10)))
                self.assertEqual(listed, [self.shown(n) for n, _ in [("config.dat", 0)] + leftovers])
                for name, _ in [("config.dat", 0)] + leftovers:
                    self.assertEqual(os.path.exists(self.path(name)), not removed, name)
                    self.assertEqual("  ✓ 已删除 %s\n" % self.shown(name) in result.out, removed, result.out)
                for name in others:
                    self.assertTrue(os.path.exists(self.path(name)), name)

    def test_configuration_leftovers_that_are_links_go_as_links(self):
        if not isinstance(TARGET, LinuxTarget):
            self.skipTest("Wine follows the host's links")
        outside = os.path.join(self.scratch, "outside")
        make_file(os.path.join(outside, "big"), 8 * MIB)
        links = {"config.dat.lock": os.path.join(outside, "big"), "config.dat.tmp-dir": outside,
                 "config.dat.tmp-gone": os.path.join(self.scratch, "nowhere")}
        for name, target in links.items():
            os.symlink(target, self.path(name))
        result = self.run_program(flags=["-silent", "-dry-run"])
        total, listed = self.personal_section(result.out)
        self.assertEqual(listed, [self.shown(name) for name in sorted(links)])
        self.assertEqual(total, "3 项，共 %s" % size_text(sum(len(t) for t in links.values())))
        result = self.run_program(flags=["-silent"])
        for name in links:
            self.assertIn("  ✓ 已删除 %s\n" % self.shown(name), result.out)
            self.assertFalse(os.path.lexists(self.path(name)), name)
        self.assertEqual(os.listdir(outside), ["big"])
        self.assertEqual(os.path.getsize(os.path.join(outside, "big")), 8 * MIB)

    def test_links_are_neither_walked_nor_emptied(self):
        if not isinstance(TARGET, LinuxTarget):
            self.skipTest("Wine follows the host's links")
        outside = os.path.join(self.scratch, "outside")
        make_file(os.path.join(outside, "big"), 8 * MIB)
        make_file(self.cache("Dovrel") + "/real", MIB)
        os.symlink(os.path.join(outside, "big"), self.cache("Dovrel") + "/file-link")
        os.symlink(outside, self.cache("Dovrel") + "/folder-link")
        os.symlink(".", self.cache("Dovrel") + "/loop")
        make_file(self.path("data/own"))
        os.symlink(outside, self.path("data/folder-link"))
        result = self.run_program(flags=["-silent", "-dry-run"])
        self.assertIn("    - %s（旧版配置，1.0 MB）\n" % self.cache_shown("Dovrel"), result.out)
        result = self.run_program(flags=["-silent"])
        self.assertIn("  ✓ 已删除 %s\n" % self.shown("data"), result.out)
        self.assertIn("  ✓ 已删除 %s\n" % self.cache_shown("Dovrel"), result.out)
        self.assertFalse(os.path.lexists(self.path("data")))
        self.assertEqual(os.listdir(outside), ["big"])


class LinuxAppData(Case):
    def setUp(self):
        if not isinstance(TARGET, LinuxTarget):
            self.skipTest("Wine always sets APPDATA itself")
        super().setUp()

    def base_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME", "HOME")}
        env["TMPDIR"] = TARGET.temp_dir(self.scratch)
        return env

    def test_application_data_folder_rule(self):
        a, x, h = (os.path.join(self.scratch, n) for n in ("a", "x", "h"))
        rows = (({"APPDATA": a, "XDG_CONFIG_HOME": x, "HOME": h}, a),
                ({"APPDATA": "", "XDG_CONFIG_HOME": x, "HOME": h}, x),
                ({"XDG_CONFIG_HOME": "", "HOME": h}, h + "/.config"))
        for extra, base in rows:
            with self.subTest(env=extra):
                make_file(base + "/Dovrel/c", MIB)
                result = self.run_program(flags=["-silent", "-dry-run"], env=dict(self.base_env(), **extra))
                self.assertIn("    - %s/Dovrel（旧版配置，1.0 MB）\n" % base, result.out)
                self.assertEqual(result.out.count("Dovrel（旧版配置"), 1, result.out)
                shutil.rmtree(base + "/Dovrel")

    def test_without_application_data_nothing_relative_is_touched(self):
        here = os.path.join(self.scratch, "here")
        make_file(os.path.join(here, TARGET.client, "x"))
        make_file(os.path.join(here, "Dovrel", "x"))
        make_file(self.path("keep.txt"))
        result = self.run_program(flags=["-silent"], env=self.base_env(), cwd=here)
        self.assertEqual(result.code, 0)
        self.assertIn("  用户级缓存：\n\n", result.out)
        self.assertIn("清理用户级缓存：\n\n完成。", result.out)
        self.assertEqual(sorted(os.listdir(here)), sorted([TARGET.client, "Dovrel"]))


class OddFolderName(Case):
    def test_full_removal_of_folders_with_odd_names(self):
        # Characters that a shell or cmd would expand if the removal script
        # took the path as code, and text outside ASCII, which cmd would read
        # in the console's code page. Wine makes up a short (8.3) name for
        # every folder where many real volumes keep none, so the removal must
        # not lean on one. Wine's cmd expands a variable's value once more,
        # so a "!" in the folder cannot be tried there.
        if isinstance(TARGET, LinuxTarget):
            names = ["it's $(touch pwned) %PATH% 卸载 `x`", "测试 文件夹"]
        else:
            names = ["a %PATH% b'$ (x) ^&", "游戏 %TEMP% 目录", "测试 文件夹"]
        for name in names:
            with self.subTest(folder=name):
                self.folder = os.path.join(self.scratch, name)
                os.makedirs(self.folder)
                shutil.copy2(OPTIONS.uninstaller, self.path(TARGET.program))
                make_file(self.path("icon.ico"))
                make_file(self.path("config.dat"))
                result = self.run_program("\n\n\n")
                self.assertEqual(result.code, 0)
                self.assertTrue(result.out.startswith(header(TARGET.shown(self.folder))), result.out)
                self.assertTrue(result.out.endswith(SELF_REMOVAL), result.out)
                self.assertTrue(wait_until_gone(self.folder), "the installation folder is still there")
                self.assertFalse(glob.glob(os.path.join(self.scratch, "**", "pwned"), recursive=True))


def main():
    global OPTIONS, TARGET
    if len(sys.argv) > 1 and sys.argv[1] == "--reap":
        sys.exit(reap(sys.argv[2:]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--uninstaller", required=True)
    parser.add_argument("--fake-client", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--fake-tasklist")
    OPTIONS, rest = parser.parse_known_args()
    TARGET = WineTarget(OPTIONS.wine, OPTIONS.fake_tasklist) if OPTIONS.wine else LinuxTarget()
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        TARGET.close()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
