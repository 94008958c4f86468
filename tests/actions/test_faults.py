"""The tool's actions when things go wrong, end to end on real trees: a run
killed at any moment, a file system turned read-only under a run, a log on
a file system that fills up; and the trash, undo and --same-owner.

CTest passes ZANDLE_CLI (the tool) in the environment. Tests that mount a
file system need root and say why they are skipped where they cannot.
"""

import json
import os
import random
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from test_cli import CLI, Tree, run  # noqa: E402


def read(path):
    with open(path, "rb") as f:
        return f.read()


def strays(root):
    """Names a run of the tool makes for a moment, wherever they remain."""
    out = []
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            if ".zandle-delete-" in n or ".zandle-new-" in n or ".zandle-conflict-" in n:
                out.append(os.path.join(d, n))
    return out


def snapshot(root, skip=()):
    """Every regular file below root: relative path -> (bytes, mode, uid)."""
    out = {}
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if os.path.join(d, x) not in skip]
        for n in files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                out[os.path.relpath(p, root)] = (read(p), stat.S_IMODE(st.st_mode), st.st_uid)
    return out


def pairs(root, n, size=4096):
    """n pairs of equal files below root, a/I and b/I, each pair's bytes its
    own."""
    rnd = random.Random(n)
    for d in ("a", "b"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i in range(n):
        data = rnd.randbytes(size - 8) + b"%08d" % i
        for d in ("a", "b"):
            with open(os.path.join(root, d, "%05d" % i), "wb") as f:
                f.write(data)


class Mount:
    """A tmpfs of `size` mounted on a fresh directory, unmounted at the end;
    skips the test with the reason where that cannot be done."""

    def __init__(self, test, size="16m"):
        if os.geteuid() != 0:
            test.skipTest("mounting a file system needs root")
        self.path = os.path.realpath(tempfile.mkdtemp(prefix="zandle-mnt-"))
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs",
                            self.path], capture_output=True, text=True)
        if r.returncode != 0:
            os.rmdir(self.path)
            test.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
        test.addCleanup(self.close)

    def remount(self, how):
        subprocess.run(["mount", "-o", "remount," + how, self.path], check=True)

    def close(self):
        subprocess.run(["umount", "-l", self.path])
        os.rmdir(self.path)


def sweep(root, env=None):
    """A run that acts on nothing: it only puts right what earlier runs left."""
    return run(["--delete", "--yes", "-q", "--min-size", "1T", root])


class KillTest(unittest.TestCase):
    """SIGKILL at random moments of a run: the next run puts every name back
    and leaves no stray."""

    def test_a_killed_run_leaves_nothing_the_next_run_does_not_put_right(self):
        rnd = random.Random(7)
        for args in (["--delete"], ["--link", "hard"]):
            put_back = 0
            for rep in range(8):
                with self.subTest(args=args, rep=rep):
                    t = Tree(self)
                    pairs(t.path("r"), 1500)
                    before = snapshot(t.path("r"))
                    p = subprocess.Popen([CLI] + args + ["--yes", "-q", t.path("r")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
                    time.sleep(rnd.uniform(0.01, 0.35))
                    p.send_signal(signal.SIGKILL)
                    p.wait()
                    left = strays(t.path("r"))
                    r = sweep(t.path("r"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    put_back += len(left)
                    self.assertEqual(strays(t.path("r")), [], r.stderr)
                    after = snapshot(t.path("r"))
                    for rel, (data, _, _) in before.items():
                        if rel.startswith("a/") or args[0] == "--link":
                            self.assertIn(rel, after)  # every name is there
                        if rel in after:
                            self.assertEqual(after[rel][0], data, rel)
                    self.assertTrue(set(after) <= set(before), set(after) - set(before))
                    for line in r.stderr.decode().splitlines():
                        self.assertRegex(line, r"^zandle: (put back|removed) ", line)
            print("%s: %d leftovers put right after 8 kills" % (" ".join(args), put_back))


class FileSystemFaultTest(unittest.TestCase):
    def test_a_file_system_turned_read_only_mid_delete(self):
        m = Mount(self, "64m")
        root = os.path.join(m.path, "r")
        pairs(root, 3000, 2048)
        before = snapshot(root)
        p = subprocess.Popen([CLI, "--delete", "--yes", "-q", root], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        time.sleep(0.15)
        m.remount("ro")
        out, err = p.communicate(timeout=120)
        err = err.decode()
        left = strays(root)
        if p.returncode == 0:
            self.skipTest("the run ended before the file system turned read-only")
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("Read-only file system", err)
        # Whatever stays in a holding directory is named in full.
        for s in left:
            self.assertIn(s, err)
        m.remount("rw")
        r = sweep(root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(strays(root), [])
        after = snapshot(root)
        for rel, (data, _, _) in before.items():
            if rel.startswith("a/"):
                self.assertEqual(after.get(rel, (None,))[0], data, rel)
            elif rel in after:
                self.assertEqual(after[rel][0], data, rel)

    def test_a_log_on_a_full_file_system_stops_the_run(self):
        m = Mount(self, "256k")
        t = Tree(self)
        pairs(t.path("r"), 1500, 512)
        log = os.path.join(m.path, "log.jsonl")
        r = run(["--delete", "--yes", "-q", "--log", log, t.path("r")])
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1, err)
        self.assertRegex(err, r"zandle: stopped before \S+: no room left in the log %s: "
                              r"No space left on device\n" % log)
        removed = [i for i in range(1500) if not os.path.exists(t.path("r/b/%05d" % i))]
        lines = [json.loads(x) for x in read(log).decode().splitlines()]
        self.assertGreater(len(lines), 0)
        # Every change made is in the log, and no other.
        self.assertEqual(sorted(x["path"] for x in lines),
                         sorted(t.path("r/b/%05d" % i) for i in removed))
        self.assertLess(len(removed), 1500)
        self.assertIn("stopped.", r.stdout.decode())


class TrashTest(unittest.TestCase):
    def env(self, home):
        e = dict(os.environ)
        e["HOME"] = home
        e.pop("XDG_DATA_HOME", None)
        return e

    def trash_and_undo(self, t, root, home, trash_dir, info_path_of):
        for i, mode in enumerate((0o644, 0o600, 0o755)):
            t.file(os.path.join(root, "a", "f%d" % i), b"bytes %d\n" % i)
            t.file(os.path.join(root, "b", "sub", "f%d" % i), b"bytes %d\n" % i)
            os.chmod(os.path.join(root, "b", "sub", "f%d" % i), mode)
        before = snapshot(root)
        log = t.path("log.jsonl")
        r = subprocess.run([CLI, "--trash", "--yes", "--log", log, root], capture_output=True,
                           env=self.env(home), start_new_session=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Moved 3 files to the trash", r.stdout)
        for i in range(3):
            self.assertFalse(os.path.exists(os.path.join(root, "b", "sub", "f%d" % i)))
            self.assertEqual(read(os.path.join(trash_dir, "files", "f%d" % i)), b"bytes %d\n" % i)
            info = read(os.path.join(trash_dir, "info", "f%d.trashinfo" % i)).decode()
            self.assertRegex(info, r"^\[Trash Info\]\nPath=%s\nDeletionDate=\d{4}-\d\d-\d\dT"
                                   r"\d\d:\d\d:\d\d\n$" % info_path_of("b/sub/f%d" % i))
        r = subprocess.run([CLI, "undo", log], capture_output=True, env=self.env(home))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Undid 3 of 3 changes.", r.stdout)
        self.assertEqual(snapshot(root), before)
        self.assertEqual(os.listdir(os.path.join(trash_dir, "files")), [])
        self.assertEqual(os.listdir(os.path.join(trash_dir, "info")), [])

    def test_the_home_trash_and_undo(self):
        t = Tree(self)
        home = t.path("home")
        os.makedirs(home)
        root = t.path("r")
        self.trash_and_undo(t, root, home, os.path.join(home, ".local/share/Trash"),
                            lambda rel: os.path.join(root, rel))

    def test_the_trash_of_another_file_system_and_undo(self):
        m = Mount(self)
        t = Tree(self)
        home = t.path("home")
        os.makedirs(home)
        root = os.path.join(m.path, "data")
        # Relative to the top of the file system, as the specification allows.
        self.trash_and_undo(t, root, home, os.path.join(m.path, ".Trash-%d" % os.geteuid()),
                            lambda rel: "data/" + rel)
        # A shared $topdir/.Trash, sticky, is used when it is there.
        os.mkdir(os.path.join(m.path, ".Trash"))
        os.chmod(os.path.join(m.path, ".Trash"), 0o1777)
        t2 = Tree(self)
        self.trash_and_undo(t2, os.path.join(m.path, "data2"), home,
                            os.path.join(m.path, ".Trash", str(os.geteuid())),
                            lambda rel: "data2/" + rel)

    def test_where_no_trash_can_be_used_the_file_is_left_alone(self):
        m = Mount(self)
        t = Tree(self)
        with open(os.path.join(m.path, ".Trash-%d" % os.geteuid()), "w") as f:
            f.write("not a directory")
        t.file(os.path.join(m.path, "d/a"), b"same")
        t.file(os.path.join(m.path, "d/b"), b"same")
        r = subprocess.run([CLI, "--trash", "--yes", os.path.join(m.path, "d")], capture_output=True,
                           env=self.env(t.root), start_new_session=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"alone: no trash on its file system: ", r.stderr)
        self.assertEqual(read(os.path.join(m.path, "d/b")), b"same")

    def test_undo_refuses_a_taken_path_and_a_changed_kept_copy(self):
        t = Tree(self)
        os.makedirs(t.path("home"))
        for n in ("x", "y", "z"):
            t.file("r/a/" + n, n.encode() * 10)
            t.file("r/b/" + n, n.encode() * 10)
        log = t.path("trash.jsonl")
        subprocess.run([CLI, "--trash", "--yes", "-q", "--log", log, t.path("r/a"), t.path("r/b")],
                       check=True, env=self.env(t.path("home")), capture_output=True)
        t.file("r/b/x", b"a newcomer")
        r = run(["undo", log])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"zandle: left %s alone: the path is taken\n" % t.path("r/b/x").encode(), r.stderr)
        self.assertEqual(read(t.path("r/b/x")), b"a newcomer")
        self.assertEqual(read(t.path("r/b/y")), b"y" * 10)
        # Links: back into files of their own, unless the kept copy changed.
        links = t.path("links.jsonl")
        self.assertEqual(run(["--link", "hard", "--yes", "-q", "--log", links, t.path("r")]).returncode, 0)
        with open(t.path("r/a/z"), "r+b") as f:
            f.write(b"Z")
        r = run(["undo", links])
        self.assertIn(b"no longer holds the bytes the log recorded", r.stderr)
        self.assertEqual(os.stat(t.path("r/a/y")).st_nlink, 1)
        self.assertEqual(read(t.path("r/b/y")), b"y" * 10)
        self.assertEqual(os.stat(t.path("r/a/z")).st_ino, os.stat(t.path("r/b/z")).st_ino)
        # Removals cannot come back, and it is said.
        removed = t.path("removed.jsonl")
        run(["--delete", "--yes", "-q", "--log", removed, t.path("r")])
        r = run(["undo", "--dry-run", removed])
        self.assertIn(b"was removed: it cannot come back", r.stderr)


class SameOwnerTest(unittest.TestCase):
    def test_the_plan_shows_what_a_link_changes_and_same_owner_leaves_it(self):
        t = Tree(self)
        t.file("r/a", b"shared bytes")
        t.file("r/b", b"shared bytes")
        os.chmod(t.path("r/b"), 0o600)
        r = run(["--link", "hard", "--dry-run", t.path("r")])
        self.assertIn("link    %s (mode 0600, kept 0644)\n" % t.path("r/b"), r.stdout.decode())
        r = run(["--link", "hard", "--yes", "--same-owner", t.path("r")])
        self.assertEqual(r.returncode, 1)
        self.assertIn("left %s alone: its owner, group or mode differ from the kept copy's"
                      % t.path("r/b"), r.stderr.decode())
        self.assertNotEqual(os.stat(t.path("r/a")).st_ino, os.stat(t.path("r/b")).st_ino)
        self.assertEqual(run(["--delete", "--same-owner", "--dry-run", t.path("r")]).returncode, 2)


if __name__ == "__main__":
    unittest.main()
