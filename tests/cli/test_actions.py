"""End-to-end tests of the tool's actions on real temporary trees: what
changed while the question waited is left alone, each --link kind, the
choice of the copy that stays, and hard links counted as one file.

CTest passes ZANDLE_CLI (the tool) in the environment.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import CLI, Tree, run, run_on_pty  # noqa: E402


def run_at_prompt(args, meddle, reply=b"y\n", cwd=None, timeout=120):
    """Runs the tool on a pseudo-terminal; once the question shows, calls
    meddle() and then types reply. Returns (exit status, output)."""
    return run_on_pty(args, cwd=cwd, reply=reply, meddle=meddle, timeout=timeout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def groups(root):
    doc = json.loads(run(["--json", root]).stdout)
    return sorted(sorted(g["files"]) for g in doc["groups"])


def fs_type(path):
    r = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return r.stdout.strip()


class RaceAtThePromptTest(unittest.TestCase):
    """Between the plan and the answer, another program changes the tree."""

    def test_what_changed_is_left_alone(self):
        def edit(t, rel, data):
            return lambda: t.file(rel, data)

        def replace_kept(t):
            def go():
                t.file("c/a/new", b"Z" * 64)  # other bytes, same size
                os.rename(t.path("c/a/new"), t.path("c/a/k"))
            return go

        def swap_parent(t, target):
            def go():
                os.rename(t.path("c/b"), t.path("c/b.old"))
                os.symlink(target, t.path("c/b"))
            return go

        rows = [  # (name, meddle, path named in the message, reason)
            ("duplicate edited", lambda t: edit(t, "c/b/v", b"E" * 64), "c/b/v",
             "changed since the scan"),
            ("kept copy edited", lambda t: edit(t, "c/a/k", b"E" * 64), "c/b/v",
             "kept copy changed since the scan"),
            ("kept copy replaced", replace_kept, "c/b/v", "kept copy changed since the scan"),
            # The case seen: c/b swapped for a link to c/d, where a different
            # file of the same name waits.
            ("parent now a link inside the roots", lambda t: swap_parent(t, "d"), "c/b/v",
             "a directory on its path is a symbolic link"),
            ("parent now a link outside", lambda t: swap_parent(t, t.path("out")), "c/b/v",
             "a directory on its path is a symbolic link"),
        ]
        for name, meddle, named, reason in rows:
            for action in (["--delete"], ["--link", "hard"], ["--link", "symbolic"]):
                with self.subTest(name=name, action=action):
                    t = Tree(self)
                    t.file("c/a/k", b"K" * 64)
                    t.file("c/b/v", b"K" * 64)
                    t.file("c/d/v", b"D" * 64)
                    t.file("out/v", b"K" * 64)
                    before = {rel: read(t.path(rel)) for rel in ("c/d/v", "out/v")}
                    rc, out = run_at_prompt(action + [t.path("c")], meddle(t))
                    self.assertEqual(rc, 1, out)
                    self.assertIn("zandle: left %s alone: %s\n" % (t.path(named), reason), out)
                    self.assertIn("left alone 1 (1 %s)." % reason, out)
                    # Every file is there with its bytes: the edited one, and
                    # the only copy of each content.
                    for rel, data in before.items():
                        self.assertEqual(read(t.path(rel)), data, rel)
                    self.assertTrue(os.path.isfile(t.path("c/a/k")))
                    survivor = t.path("c/b.old/v") if os.path.exists(t.path("c/b.old")) \
                        else t.path("c/b/v")
                    self.assertFalse(os.path.islink(survivor))
                    self.assertTrue(os.path.isfile(survivor))
                    if name == "duplicate edited":
                        self.assertEqual(read(survivor), b"E" * 64)
                    # Nothing was put beside anything.
                    self.assertEqual([f for f in t.files() if "zandle" in f], [])


class LinkTest(unittest.TestCase):
    def tree(self):
        t = Tree(self)
        t.file("r/keep/a", b"A" * 1000)
        t.file("r/x/a", b"A" * 1000)
        t.file("r/x/y/a", b"A" * 1000)
        t.file("r/solo", b"S" * 10)
        return t

    def test_each_kind_keeps_every_path_and_its_bytes(self):
        rows = [  # (arguments, groups in a rescan)
            (["--link", "hard"], 1),      # still one group of three paths (of one file)
            (["--link", "symbolic"], 0),  # links are not followed by the scan
            (["--link", "symbolic", "--relative"], 0),
        ]
        for args, regroups in rows:
            with self.subTest(args=args):
                t = self.tree()
                log = t.path("log.jsonl")
                r = run(args + ["--yes", "--log", log, t.path("r")])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(r.stdout.decode().endswith(
                    "Linked 2 files, freed 2.0 KiB (2000 bytes).\n"), r.stdout)
                keep = t.path("r/keep/a")
                for rel in ("r/keep/a", "r/x/a", "r/x/y/a"):
                    self.assertEqual(read(t.path(rel)), b"A" * 1000, rel)
                for rel, relative in (("r/x/a", "../keep/a"), ("r/x/y/a", "../../keep/a")):
                    p = t.path(rel)
                    if args[1] == "hard":
                        self.assertEqual(os.stat(p).st_ino, os.stat(keep).st_ino)
                    else:
                        self.assertEqual(os.readlink(p),
                                         relative if "--relative" in args else keep)
                self.assertEqual(len(groups(t.path("r"))), regroups)
                lines = [json.loads(l) for l in read(log).decode().splitlines()]
                self.assertEqual([(l["action"], l["path"], l["kept"], l["size"]) for l in lines],
                                 [(args[1], t.path(p), keep, 1000) for p in ("r/x/a", "r/x/y/a")])
                # A second run finds nothing left to do.
                again = run(["--dry-run"] + args[:2] + [t.path("r")])
                self.assertIn("Plan: replace 0 files", again.stdout.decode())

    def test_a_log_that_cannot_be_written_is_said(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        t = self.tree()
        r = run(["--link", "hard", "--yes", "--log", "/dev/full", t.path("r")])
        self.assertEqual(r.returncode, 1, r.stdout)
        err = r.stderr.decode()
        # The first change is made and cannot be logged (a device cannot set
        # room aside): the run stops there, and the rest stays as it was.
        self.assertIn("zandle: warning: %s was changed but cannot be added to the log\n"
                      % t.path("r/x/a"), err)
        self.assertIn("zandle: stopped after %s: cannot write to the log /dev/full: "
                      "No space left on device\n" % t.path("r/x/a"), err)
        self.assertEqual(os.stat(t.path("r/x/a")).st_ino, os.stat(t.path("r/keep/a")).st_ino)
        self.assertNotEqual(os.stat(t.path("r/x/y/a")).st_ino, os.stat(t.path("r/keep/a")).st_ino)

    def test_no_fallback_between_kinds(self):
        rows = []
        probe = Tree(self)
        if fs_type(probe.root) not in ("xfs", "btrfs"):
            rows.append((["--link", "reflink"], "the file system cannot share extents", None))
        shm = "/dev/shm"
        if os.path.isdir(shm) and os.stat(shm).st_dev != os.stat(probe.root).st_dev:
            rows.append((["--link", "hard"], "on another file system than the kept copy", shm))
        if not rows:
            self.skipTest("the temporary directory shares extents and /dev/shm is no other "
                          "file system")
        for args, reason, other in rows:
            with self.subTest(args=args):
                t = Tree(self)
                a = t.file("a", b"Q" * 500)
                elsewhere = tempfile.mkdtemp(prefix="zandle-other-", dir=other)
                self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
                b = os.path.join(elsewhere, "b")
                with open(b, "wb") as f:
                    f.write(b"Q" * 500)
                before = os.stat(b)
                # Known before anything is tried: the plan says so and frees nothing.
                r = run(args + ["--dry-run", t.root, elsewhere])
                self.assertIn("  skip    %s: %s\n" % (b, reason), r.stdout.decode())
                self.assertIn("freeing 0 B (0 bytes)", r.stdout.decode())
                r = run(args + ["--yes", t.root, elsewhere])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("zandle: left %s alone: %s\n" % (b, reason), r.stderr.decode())
                after = os.stat(b)
                self.assertEqual((after.st_ino, after.st_nlink, after.st_mtime_ns),
                                 (before.st_ino, before.st_nlink, before.st_mtime_ns))
                self.assertEqual(os.stat(a).st_nlink, 1)
                self.assertEqual(read(b), b"Q" * 500)

    def test_reflink_shares_extents_on_xfs(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a loop image needs root")
        if not shutil.which("mkfs.xfs") or not shutil.which("filefrag"):
            self.skipTest("needs mkfs.xfs (xfsprogs) and filefrag (e2fsprogs)")
        t = Tree(self)
        image, mnt = t.path("xfs.img"), t.path("mnt")
        os.mkdir(mnt)
        with open(image, "wb") as f:
            f.truncate(320 << 20)  # sparse: the smallest XFS mkfs.xfs makes
        r = subprocess.run(["mkfs.xfs", "-q", image], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("mkfs.xfs failed: " + r.stderr.strip())
        r = subprocess.run(["mount", "-o", "loop", image, mnt], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a loop image here: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mnt])
        data = os.urandom(1 << 20)
        paths = []
        for name in ("a", "b"):
            p = os.path.join(mnt, name)
            with open(p, "wb") as f:  # written, not copied: cp would share already
                f.write(data)
            paths.append(p)
        os.sync()

        def extents(p):
            out = subprocess.run(["filefrag", "-v", p], capture_output=True, text=True).stdout
            rows = [l.split() for l in out.splitlines() if l.strip()[:1].isdigit()]
            return [(r[3], r[4]) for r in rows], "shared" in out

        self.assertNotEqual(extents(paths[0])[0], extents(paths[1])[0])
        ino = os.stat(paths[1]).st_ino
        r = run(["--link", "reflink", "--yes", mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Linked 1 file, freed 1.0 MiB (1048576 bytes).", r.stdout.decode())
        os.sync()
        (ea, shared_a), (eb, shared_b) = extents(paths[0]), extents(paths[1])
        self.assertEqual(ea, eb)
        self.assertTrue(shared_a and shared_b)
        self.assertEqual(os.stat(paths[1]).st_ino, ino)  # in place: same inode
        self.assertEqual(read(paths[1]), data)
        # Again: the extents are shared already, so nothing is wasted, planned or freed.
        r = run(["--dry-run", "--link", "reflink", mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("  same    %s (already shares its extents with the kept copy)\n" % paths[1],
                      out)
        self.assertIn("0 duplicate files in 0 groups, 0 B wasted (0 bytes)", out)
        self.assertIn("Plan: replace 0 files by reflinks in 0 groups, freeing 0 B (0 bytes)", out)
        r = run(["--link", "reflink", "--yes", mnt])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertNotIn(b"Linked", r.stdout)  # nothing to do: no question, no outcome


class CloseWatch:
    """Counts the closes of a file opened for reading (inotify), and calls
    at_close(n) after the n-th, on a thread of its own. Opens are watched
    too: inotify would fold two closes in a row, unread, into one event."""

    IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10

    def __init__(self, path, at_close=None):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(path), self.IN_OPEN | self.IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.closes, self.at_close, self.done = 0, at_close, threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while True:
            # Once stopped, what is still queued is read before the end.
            stopping = self.done.is_set()
            ready, _, _ = select.select([self.fd], [], [], 0 if stopping else 0.05)
            if not ready:
                if stopping:
                    return
                continue
            data = os.read(self.fd, 4096)
            for off in range(0, len(data), 16):  # a watch on a file: events without a name
                wd, mask, cookie, length = struct.unpack_from("iIII", data, off)
                if mask & self.IN_CLOSE_NOWRITE:
                    self.closes += 1
                    if self.at_close:
                        self.at_close(self.closes)

    def stop(self):
        self.done.set()
        self.thread.join()
        os.close(self.fd)
        return self.closes


class ReadTimeIdentityTest(unittest.TestCase):
    """A file edited after the library read it, before the tool acts, is left
    alone even when the bytes are not compared again."""

    def attempt(self, args):
        """One run with an edit after the library's last read of the
        duplicate. Returns False when the moment was missed (a busy machine
        let the tool act first): nothing was edited then, and nothing is
        judged."""
        t = Tree(self)
        data = os.urandom(4 << 20)
        keep, dup = t.file("c/a/k", data), t.file("c/b/v", data)
        for i in range(1000):  # read after the pair, so the scan runs on
            t.file("c/s/%d-1" % i, b"%06d" % i * 20)
            t.file("c/s/%d-2" % i, b"%06d" % i * 20)
        common = ["-q", "-j1", "--no-recompare"] + args
        # How often the library opens the duplicate in such a scan.
        watch = CloseWatch(dup)
        r = run(common + ["--dry-run", t.path("c")])
        reads = watch.stop()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(reads, 0)

        # After its last read, the tool is stopped while the file is edited
        # in place: the same size, other bytes.
        original = os.stat(dup).st_ino
        p = subprocess.Popen([CLI] + common + ["--yes", t.path("c")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        edited = []

        def edit(n):
            if n != reads:
                return
            os.kill(p.pid, signal.SIGSTOP)
            try:
                st = os.lstat(dup)
                if st.st_ino == original and stat.S_ISREG(st.st_mode):
                    fd = os.open(dup, os.O_WRONLY)
                    os.pwrite(fd, b"edited by hand", 1000)
                    os.close(fd)
                    edited.append(True)
            except FileNotFoundError:
                pass  # removed already: too late
            finally:
                os.kill(p.pid, signal.SIGCONT)

        watch = CloseWatch(dup, edit)
        out, err = p.communicate(timeout=120)
        watch.stop()
        if not edited:
            return False
        self.assertIn(b"c/b/v\n", out)  # the pair was planned: read before the edit
        self.assertEqual(p.returncode, 1, out[-300:] + err[-300:])
        self.assertIn("zandle: left %s alone: changed since the scan\n" % dup, err.decode())
        self.assertFalse(os.path.islink(dup))
        self.assertEqual(read(dup)[1000:1014], b"edited by hand")
        self.assertEqual(os.stat(dup).st_ino, original)
        self.assertEqual(read(keep), data)
        return True

    def test_an_edit_after_the_read_is_seen(self):
        for args in (["--delete"], ["--link", "hard"], ["--link", "symbolic"]):
            with self.subTest(args=args):
                for _ in range(8):
                    if self.attempt(args):
                        break
                else:
                    self.fail("the edit never came between the read and the action")


class ChoiceTest(unittest.TestCase):
    def plan_of(self, args):
        r = run(["--dry-run"] + args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [l.split()[:2] for l in r.stdout.decode().splitlines() if l.startswith("  ")], \
            r.stdout.decode()

    def test_prefer_protect_and_the_roots_order(self):
        t = Tree(self)
        for rel in ("orig/p", "copy/p", "safe/p"):
            t.file(rel, b"P" * 100)
        o, c, s = t.path("orig"), t.path("copy"), t.path("safe")
        rows = [  # (arguments, (verb, path) per member in the group's order)
            ([o + "/", c + "/"], {"orig/p": "keep", "copy/p": "delete"}),
            ([c, o], {"copy/p": "keep", "orig/p": "delete"}),
            (["--prefer", o, c, o], {"orig/p": "keep", "copy/p": "delete"}),
            (["--prefer", t.path("orig/nowhere-else"), "--prefer", c, o, c],
             {"copy/p": "keep", "orig/p": "delete"}),
            (["--protect", s, o, c, s], {"safe/p": "keep", "orig/p": "delete",
                                         "copy/p": "delete"}),
            (["--protect", o, "--protect", s, o, c, s], {"orig/p": "keep", "copy/p": "delete",
                                                         "safe/p": "protect"}),
        ]
        os.mkdir(t.path("orig/nowhere-else"))  # below a root, holding no member
        for args, want in rows:
            with self.subTest(args=args):
                plan, _ = self.plan_of(args)
                got = {os.path.relpath(os.path.normpath(p), t.root): verb for verb, p in plan}
                self.assertEqual(got, want)
        # All inside protected directories: left alone.
        plan, out = self.plan_of(["--protect", t.root, t.root])
        self.assertIn("(left alone: all members protected)", out)
        self.assertIn("Plan: remove 0 files", out)
        # A directory to protect that is not there would protect nothing.
        r = run(["--delete", "--yes", "--protect", t.path("typo"), t.root])
        self.assertEqual(r.returncode, 2)
        self.assertIn("--protect %s: No such file or directory" % t.path("typo"),
                      r.stderr.decode())
        self.assertEqual(len(t.files()), 3)
        # One below none of the roots would choose or protect nothing.
        elsewhere = Tree(self).root
        for opt in ("--prefer", "--protect"):
            with self.subTest(opt=opt):
                r = run(["--dry-run", opt, elsewhere, o, c])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode(), "zandle: %s %s: below none of the paths "
                                 "scanned\n" % (opt, elsewhere))
        # A directory holding the roots, and a file to protect, are fine.
        plan, _ = self.plan_of(["--protect", t.root, "--prefer", t.root, o, c])
        plan, _ = self.plan_of(["--protect", t.path("orig/p"), c, o])
        self.assertEqual(sorted(plan), [["delete", t.path("copy/p")], ["keep", t.path("orig/p")]])

    def test_keep_original_on_an_ordinary_tree(self):
        t = Tree(self)
        pairs = [  # (the copy, the original): the copy sorts first and is older
            ("Downloads/debian-netinst (1).iso", "Downloads/debian-netinst.iso"),
            ("backup/old-laptop/Videos/holiday.mp4", "videos/holiday.mp4"),
            ("projects/site-old/src/module_8.py", "projects/site/src/module_8.py"),
            ("notes-sync-conflict/note-004.txt", "notes/note-004.txt"),
        ]
        for n, (copy, original) in enumerate(pairs):
            t.file(copy, b"%d" % n * (100 + n))
            t.file(original, b"%d" % n * (100 + n))
            os.utime(t.path(copy), (1000, 1000))
            os.utime(t.path(original), (2000, 2000))
        def plan(args):  # path -> verb; these names have spaces
            _, out = self.plan_of(args)
            rows = [l.split(None, 1) for l in out.splitlines() if l.startswith("  ")]
            return {os.path.relpath(p, t.root): verb for verb, p in rows}

        got = plan(["--keep", "original", t.root])
        self.assertEqual(got, {**{c: "delete" for c, _ in pairs},
                               **{o: "keep" for _, o in pairs}})
        # The default is unchanged: the first path of the root.
        got = plan([t.root])
        self.assertEqual(got, {**{c: "keep" for c, _ in pairs},
                               **{o: "delete" for _, o in pairs}})

    def test_first_within_one_root_is_the_first_path(self):
        # The library lists this group as s2, s1 (the comparison's order,
        # changed by an unrelated file of the same size); s1 stays either way.
        t = Tree(self)
        t.file("sp/s1", b"S" * 5000)
        t.file("sp/s2", b"S" * 5000)
        t.file("sp/s3b", b"S" * 4999 + b"T")
        for keep in ("first", "newest", "oldest", "shortest", "original"):
            with self.subTest(keep=keep):
                os.utime(t.path("sp/s1"), (1000, 1000))
                os.utime(t.path("sp/s2"), (1000, 1000))
                plan, _ = self.plan_of(["--keep", keep, t.path("sp")])
                self.assertEqual(sorted(plan), [["delete", t.path("sp/s2")],
                                                ["keep", t.path("sp/s1")]])

    def test_prefer_wins_over_protect(self):
        t = Tree(self)
        for rel in ("r1/a/f", "r1/z/f", "r1/longer-name-f", "r2/f"):
            t.file(rel, b"F" * 300)
        r1, r2 = t.path("r1"), t.path("r2")
        plan, out = self.plan_of(["--protect", r1, "--prefer", r2, r1, r2])
        got = {os.path.relpath(p, t.root): verb for verb, p in plan}
        self.assertEqual(got, {"r1/a/f": "protect", "r1/z/f": "protect",
                               "r1/longer-name-f": "protect", "r2/f": "keep"})
        self.assertIn("Plan: remove 0 files", out)

    def test_hard_links_are_one_file(self):
        t = Tree(self)
        t.file("links/a", b"L" * 100000)
        os.link(t.path("links/a"), t.path("links/b"))
        os.link(t.path("links/a"), t.path("links/c"))
        t.file("mixed/a", b"M" * 1000)
        os.link(t.path("mixed/a"), t.path("mixed/b"))
        t.file("mixed/copy", b"M" * 1000)
        r = run(["--delete", "--yes", t.root])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("3 paths of 1 file, 97.7 KiB (100000 bytes) each:\n", out)
        self.assertIn("(left alone: links of one file)", out)
        self.assertIn("3 paths of 2 files, 1000 B (1000 bytes) each:\n", out)
        self.assertIn("  same    %s (a hard link of the kept file)\n" % t.path("mixed/b"), out)
        self.assertIn("1 duplicate file in 1 group, 1000 B wasted (1000 bytes), hard links "
                      "counted once\n", out)
        self.assertIn("Plan: remove 1 file from 1 group, freeing 1000 B (1000 bytes)\n", out)
        self.assertTrue(out.endswith("Removed 1 file, freed 1000 B (1000 bytes).\n"), out)
        self.assertEqual(t.files(), {"links/a", "links/b", "links/c", "mixed/a", "mixed/b"})

    def test_the_report_shows_hard_links_as_one_file(self):
        t = Tree(self)
        t.file("a", b"H" * 100000)
        os.link(t.path("a"), t.path("b"))
        os.link(t.path("a"), t.path("c"))
        t.file("d", b"H" * 100000)
        r = run([t.root])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "4 paths of 2 files, 97.7 KiB (100000 bytes) each:\n"
                         "  %s\n  %s (a hard link of %s)\n  %s (a hard link of %s)\n  %s\n\n"
                         "1 duplicate file in 1 group, 97.7 KiB wasted (100000 bytes), hard links "
                         "counted once\n4 files scanned, nothing skipped\n"
                         % (t.path("a"), t.path("b"), t.path("a"), t.path("c"), t.path("a"),
                            t.path("d")))
        # The JSON document stays the library's.
        self.assertEqual(json.loads(run(["--json", t.root]).stdout)["wasted_bytes"], 300000)

    def test_roots_with_dotdot_are_planned_as_the_guard_accepts(self):
        t = Tree(self)
        t.file("photos/a", b"same")
        t.file("photos/b", b"same")
        os.mkdir(t.path("here"))
        r = run(["--delete", "--yes", "../photos"], cwd=t.path("here"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  keep    ../photos/a\n", r.stdout.decode())  # as typed
        self.assertEqual(t.files(), {"photos/a"})

    def test_usage_errors(self):
        rows = [
            (["--link", "soft", "."], "invalid value 'soft' for --link"),
            (["--link", "hard", "--delete", "."], "--delete and --link cannot be combined"),
            (["--relative", "--link", "hard", "."], "--relative needs --link symbolic"),
            (["--json", "--link", "hard", "."], "--json cannot be combined with --link"),
        ]
        # "." is an empty directory of the test's own: a row that stopped
        # being refused must find nothing to change.
        empty = Tree(self).root
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args, cwd=empty)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
