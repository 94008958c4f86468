"""End-to-end tests of the tool's other reports and ways of writing a plan:
duplicate directories, the order and the cut of the report, the script.

CTest passes ZANDLE_CLI (the tool) in the environment.
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import Tree, run  # noqa: E402


def dir_sets(args, cwd=None):
    """The sets of --dirs --format jsonl: [(size, files, [dirs])]."""
    r = run(["--dirs", "--format", "jsonl"] + args, cwd=cwd)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    return [(o["size"], o["files"], o["dirs"])
            for o in map(json.loads, r.stdout.decode().splitlines())]


class DirsTest(unittest.TestCase):
    def twins(self, t, *dirs):
        """Each dir gets the same small tree: a file, an empty file, a link
        and a subdirectory with a file."""
        for d in dirs:
            t.file(d + "/a.txt", b"A" * 100)
            t.file(d + "/empty", b"")
            t.file(d + "/sub/b.txt", b"B" * 50)
            os.symlink("a.txt", t.path(d + "/link"))

    def test_equal_trees_largest_first_and_nested_sets_once(self):
        t = Tree(self)
        self.twins(t, "r/one", "r/two", "r/deep/three")
        t.file("r/solo/b.txt", b"B" * 50)  # equals every sub/, not their parents
        t.file("r/x/q", b"Q" * 10)
        t.file("r/y/q", b"Q" * 10)
        R = t.path("r")
        rows = [  # (roots, sets)
            ([R], [(150, 3, [R + "/deep/three", R + "/one", R + "/two"]),
                   (50, 1, [R + "/deep/three/sub", R + "/one/sub", R + "/solo", R + "/two/sub"]),
                   (10, 1, [R + "/x", R + "/y"])]),
            # repeated and nested roots change nothing
            ([R, R + "/one", R], None),
            # the roots themselves equal: their subdirectories say nothing more
            ([R + "/one", R + "/two"], [(150, 3, [R + "/one", R + "/two"])]),
        ]
        first = None
        for roots, want in rows:
            with self.subTest(roots=roots):
                got = dir_sets(roots)
                self.assertEqual(got, want if want is not None else first)
                first = first or got

        r = run(["--dirs", R + "/one", R + "/two"])
        self.assertEqual(r.stdout.decode(),
                         "2 directories of 3 files, 150 B (150 bytes) each:\n"
                         f"  {R}/one\n"
                         f"  {R}/two\n"
                         "\n"
                         "1 duplicate directory in 1 group\n")
        self.assertEqual(r.returncode, 0)

    def test_what_was_not_compared_makes_a_directory_unlike_any_other(self):
        rows = [  # (what differs in r/two, is r/one still equal to r/two)
            ("nothing", None, True),
            ("a file with no copy", lambda t: t.file("r/two/sub/new", b"N" * 7), False),
            ("an extra empty file", lambda t: t.file("r/two/sub/e2", b""), False),
            ("a file under another name", lambda t: os.rename(t.path("r/two/a.txt"),
                                                              t.path("r/two/A.txt")), False),
            ("a link to elsewhere", lambda t: (os.remove(t.path("r/two/link")),
                                               os.symlink("sub", t.path("r/two/link"))), False),
            ("an empty directory more", lambda t: os.mkdir(t.path("r/two/sub/d")), False),
            ("a fifo", lambda t: os.mkfifo(t.path("r/two/sub/p")), False),
        ]
        for name, change, equal in rows:
            with self.subTest(name=name):
                t = Tree(self)
                self.twins(t, "r/one", "r/two")
                if change:
                    change(t)
                got = dir_sets([t.path("r")])
                top = [s[2] for s in got if t.path("r/one") in s[2]]
                self.assertEqual(top == [[t.path("r/one"), t.path("r/two")]], equal, got)

        # A file the scan skipped was never compared: its directory is unlike
        # any other even when the file is equal.
        t = Tree(self)
        self.twins(t, "r/one", "r/two")
        got = dir_sets(["-x", "two/a.txt", t.path("r")])
        self.assertEqual([s[2] for s in got],
                         [[t.path("r/one/sub"), t.path("r/two/sub")]])

    def test_one_directory_reached_twice_counts_once(self):
        t = Tree(self)
        self.twins(t, "r/one")
        os.symlink("one", t.path("r/again"))
        # the same directory under two names, by a link and as two roots
        self.assertEqual(dir_sets(["-L", t.path("r")]), [])
        self.assertEqual(dir_sets([t.path("r/one"), t.path("r/again")]), [])

    def test_every_format_and_the_refusals(self):
        t = Tree(self)
        t.file("r/a\nb/f", b"F" * 20)
        t.file("r/c/f", b"F" * 20)
        A, C = t.path("r/a\nb"), t.path("r/c")
        rows = [
            (["--format", "fdupes"], f"{A}\n{C}\n\n"),
            (["-0"], f"{A}\0{C}\0\0"),
            (["--format", "csv"], 'group,size,files,path\r\n1,20,1,"%s"\r\n1,20,1,%s\r\n' % (A, C)),
            (["--json"], json.dumps({"dir_groups": [{"size": 20, "files": 1, "dirs": [A, C]}]},
                                    separators=(",", ":")) + "\n"),
            (["--format", "text"], "2 directories of 1 file, 20 B (20 bytes) each:\n"
                                   f"  {t.path('r/a')}\\nb\n  {C}\n\n"
                                   "1 duplicate directory in 1 group\n"),
        ]
        for args, want in rows:
            with self.subTest(args=args):
                r = run(["--dirs"] + args + [t.path("r")])
                self.assertEqual(r.stdout.decode(), want)
        for args in (["--delete"], ["--link", "hard"], ["--dry-run"], ["--summary"],
                     ["--skipped"]):
            with self.subTest(args=args):
                r = run(["--dirs"] + args + [t.path("r")])
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"--dirs", r.stderr)


class ArrangeTest(unittest.TestCase):
    def tree(self):
        t = Tree(self)
        t.file("r/big1", b"B" * 1000)  # 2 x 1000: wastes 1000
        t.file("r/big2", b"B" * 1000)
        for i in range(5):             # 5 x 300: wastes 1200
            t.file("r/m%d" % i, b"M" * 300)
        t.file("r/a/s", b"S" * 10)     # 3 x 10 (two are one file): wastes 10
        t.file("r/z/s", b"S" * 10)
        os.link(t.path("r/z/s"), t.path("r/z/t"))
        return t

    def test_sort_top_and_omit_first(self):
        t = self.tree()
        R = t.path("r")
        firsts = {"waste": [R + "/m0", R + "/big1", R + "/a/s"],
                  "size": [R + "/big1", R + "/m0", R + "/a/s"],
                  "count": [R + "/m0", R + "/a/s", R + "/big1"],
                  "path": [R + "/a/s", R + "/big1", R + "/m0"]}
        for by, want in firsts.items():
            with self.subTest(sort=by):
                r = run(["--sort", by, "--format", "fdupes", R])
                self.assertEqual([g.split("\n")[0] for g in r.stdout.decode().split("\n\n")
                                  if g], want)

        r = run(["--sort", "waste", "--top", "2", R])
        self.assertEqual(r.stdout.decode(),
                         "5 files, 300 B (300 bytes) each, 1.2 KiB wasted:\n"
                         + "".join(f"  {R}/m{i}\n" for i in range(5)) +
                         "\n"
                         "2 files, 1000 B (1000 bytes) each, 1000 B wasted:\n"
                         f"  {R}/big1\n  {R}/big2\n"
                         "\n"
                         "Showing 2 of 3 groups.\n"
                         "6 duplicate files in 3 groups, 2.2 KiB wasted (2210 bytes), "
                         "hard links counted once\n"
                         "10 files scanned, nothing skipped\n")
        r = run(["--top", "1", "--sort", "path", R])
        self.assertIn("3 paths of 2 files, 10 B (10 bytes) each, 10 B wasted:\n", r.stdout.decode())
        self.assertEqual(len(run(["--top", "1", "--format", "jsonl", R]).stdout.splitlines()), 1)
        r = run(["--top", "2", "--sort", "size", "--format", "csv", R])
        self.assertEqual(r.stdout.decode().count("\r\n"), 1 + 2 + 5)

        # -f: everything but the first of each group, ready for xargs
        r = run(["-f", "--format", "fdupes", "--sort", "path", R])
        self.assertEqual(r.stdout.decode(),
                         f"{R}/z/s\n{R}/z/t\n\n{R}/big2\n\n" +
                         "".join(f"{R}/m{i}\n" for i in range(1, 5)) + "\n")
        r = run(["--omit-first", "--sort", "size", "--top", "1", R])
        self.assertTrue(r.stdout.decode().startswith(
            "2 files, 1000 B (1000 bytes) each, 1000 B wasted:\n"
            f"  {R}/big2\n\n"), r.stdout)

    def test_refusals(self):
        t = self.tree()
        rows = [
            (["--sort", "name"], "invalid value 'name' for --sort (waste, size, count or path)"),
            (["--top", "0"], "invalid number '0' for --top (1 or more)"),
            (["--top", "x"], "invalid number 'x' for --top (1 or more)"),
            (["--json", "--sort", "waste"], "--sort cannot be combined with --json"),
            (["--top", "3", "--summary"], "--top cannot be combined with --summary"),
            (["--sort", "size", "--skipped"], "--sort cannot be combined with --skipped"),
            (["--top", "3", "--delete"], "--top cannot be combined with --delete"),
            (["-f", "--format", "csv"], "--omit-first cannot be combined with --format csv"),
            (["-f", "--dry-run"], "--omit-first cannot be combined with --delete"),
            (["-f", "--summary"], "--omit-first cannot be combined with --summary"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args + [t.path("r")])
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stderr.decode())
        # --sort orders the plan too
        r = run(["--dry-run", "--sort", "size", t.path("r")])
        self.assertTrue(r.stdout.decode().startswith("2 files, 1000 B"), r.stdout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ScriptTest(unittest.TestCase):
    # Names a script must not misread: quotes, a line break, a leading dash,
    # a command substitution, bytes that are not UTF-8.
    ODD = ["it's", "two\nlines", "-n", "$(touch gotcha)", "`touch gotcha`", "sp ace",
           "\udcff\udcfe"]

    def tree(self):
        t = Tree(self)
        t.file("r/keep/a", b"A" * 100)
        for p in self.dups(t):
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"A" * 100)
        t.file("r/solo", b"S")
        return t

    def script(self, t, args):
        r = run(["--format", "sh", "--prefer", t.path("r/keep")] + args + [t.path("r")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        path = t.path("dedupe.sh")
        with open(path, "wb") as f:
            f.write(r.stdout)
        return path, r.stdout.decode("utf-8", "replace")

    def sh(self, script, *args, cwd=None):
        # dash, Debian's sh, as well as bash in its POSIX mode
        return subprocess.run(["sh", script, *args], capture_output=True, cwd=cwd, timeout=60)

    def dups(self, t):
        return [os.fsencode(t.path("r/d%d/" % i)) + os.fsencode(n) for i, n in enumerate(self.ODD)]

    def test_each_action_runs_as_planned(self):
        rows = [
            ([], lambda t, p: not os.path.lexists(p)),
            (["--link", "hard"],
             lambda t, p: os.stat(p).st_ino == os.stat(t.path("r/keep/a")).st_ino),
            (["--link", "symbolic"],
             lambda t, p: os.readlink(p) == os.fsencode(t.path("r/keep/a"))),
            (["--link", "symbolic", "--relative"],
             lambda t, p: os.readlink(p) == b"../keep/a" and read(p) == b"A" * 100),
        ]
        for args, done in rows:
            with self.subTest(args=args):
                t = self.tree()
                script, text = self.script(t, args)
                self.assertTrue(text.startswith("#!/bin/sh\n"))
                # -n prints and changes nothing; run from elsewhere: paths are absolute
                r = self.sh(script, "-n", cwd="/")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.count(b"\n"), len(self.ODD) + 1)  # one has a line break
                self.assertTrue(all(read(p) == b"A" * 100 and not os.path.islink(p)
                                    for p in self.dups(t)))
                r = self.sh(script, cwd="/")
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                for p in self.dups(t):
                    self.assertTrue(done(t, p), p)
                self.assertEqual(read(t.path("r/keep/a")), b"A" * 100)
                self.assertEqual(read(t.path("r/solo")), b"S")
                self.assertFalse(os.path.exists("/gotcha") or os.path.exists(t.path("gotcha")))
                self.assertEqual([f for f in t.files() if "zandle" in f], [])

    def test_what_changed_after_the_script_was_written_is_left_alone(self):
        def same_size_same_time(p):
            st = os.stat(p)
            with open(p, "r+b") as f:
                f.write(b"Z")
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

        rows = [  # (what is done to which file, the reason)
            ("touched", "r/d0/it's", lambda p: os.utime(p, (1, 1)), "changed since the scan"),
            ("grown", "r/d0/it's", lambda p: open(p, "ab").write(b"+"), "changed since the scan"),
            ("replaced by a link", "r/d0/it's",
             lambda p: (os.remove(p), os.symlink("../keep/a", p)), "changed since the scan"),
            ("edited in place", "r/d0/it's", same_size_same_time,
             "contents differ from the kept copy"),
            ("kept copy touched", "r/keep/a", lambda p: os.utime(p, (1, 1)),
             "kept copy changed since the scan"),
        ]
        for name, rel, meddle, reason in rows:
            for args in ([], ["--link", "hard"]):
                with self.subTest(name=name, args=args):
                    t = self.tree()
                    script, _ = self.script(t, args)
                    meddle(t.path(rel))
                    r = self.sh(script)
                    self.assertEqual(r.returncode, 1)
                    left = [l for l in r.stderr.decode("utf-8", "surrogateescape").splitlines()
                            if "alone" in l]
                    want = {reason} if rel == "r/d0/it's" else None
                    if want:
                        self.assertEqual(left, ["left %s alone: %s" % (t.path("r/d0/it's"),
                                                                        reason)])
                    else:  # every duplicate is left alone (one message spans two lines)
                        self.assertEqual(len(left), len(self.ODD))
                        for p in self.dups(t):
                            self.assertEqual(read(p), b"A" * 100, p)
                        self.assertTrue(all(reason in l or l.startswith("lines")
                                            for l in left), left)
                    self.assertTrue(os.path.isfile(t.path("r/keep/a")))
        # --no-recompare: the script checks size and time only
        t = self.tree()
        script, text = self.script(t, ["--no-recompare"])
        self.assertIn("compare=\n", text)
        same_size_same_time(t.path("r/d0/it's"))
        self.assertEqual(self.sh(script).returncode, 0)

    def test_hard_links_protect_and_refusals(self):
        t = self.tree()
        os.link(t.path("r/keep/a"), t.path("r/keep/b"))
        _, text = self.script(t, [])
        self.assertRegex(text, "\n# same %s/keep/[ab] \\(a hard link of the kept file\\)\n"
                         % t.path("r"))
        _, text = self.script(t, ["--protect", t.path("r/d1"), "--protect", t.path("r/keep")])
        self.assertIn("\n# protect %s/d1/two\\nlines\n" % t.path("r"), text)
        rows = [
            (["--link", "reflink"], "--format sh cannot write reflinks"),
            (["--trash"], "--format sh cannot move files to the trash"),
            (["--log", t.path("log")], "--log cannot be combined with --format sh"),
            (["--summary"], "--summary cannot be combined with --format sh"),
            (["-0"], "--print0 works only with --format fdupes"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(["--format", "sh"] + args + [t.path("r")])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())


class WalkOptionsTest(unittest.TestCase):
    def test_no_hidden_and_max_depth(self):
        t = Tree(self)
        for rel in ("r/x", "r/.hid", "r/.git/x", "r/.git/sub/x", "r/a/x", "r/a/b/x",
                    "r/a/b/c/x", ".top/x"):
            t.file(rel, b"same\n")
        R = t.path("r")

        def members(args):
            r = run(["--format", "fdupes"] + args)
            self.assertEqual(r.returncode, 0, r.stderr)
            return sorted(os.path.relpath(p, t.root) for p in r.stdout.decode().split("\n") if p)

        def skipped(args):
            r = run(["--skipped"] + args)
            return sorted(tuple(l.split("\t")) for l in r.stdout.decode().splitlines())

        rows = [  # (arguments, members, skipped: reason and path)
            (["-A", R], ["r/a/b/c/x", "r/a/b/x", "r/a/x", "r/x"],
             [("hidden", R + "/.git"), ("hidden", R + "/.hid")]),
            (["--no-hidden", R], None, None),
            (["--max-depth", "1", R], ["r/.hid", "r/x"],
             [("max_depth", R + "/.git"), ("max_depth", R + "/a")]),
            (["--max-depth", "2", R], ["r/.git/x", "r/.hid", "r/a/x", "r/x"],
             [("max_depth", R + "/.git/sub"), ("max_depth", R + "/a/b")]),
            (["-A", "--max-depth", "2", R], ["r/a/x", "r/x"],
             [("hidden", R + "/.git"), ("hidden", R + "/.hid"), ("max_depth", R + "/a/b")]),
            # a root is never judged hidden, whatever its name
            (["-A", t.path(".top"), R + "/a"], [".top/x", "r/a/b/c/x", "r/a/b/x", "r/a/x"], []),
        ]
        last = None
        for args, want, skips in rows:
            with self.subTest(args=args):
                got = (members(args), skipped(args))
                self.assertEqual(got, (want, skips) if want is not None else last)
                last = got
        for value in ("0", "-1", "x", "2147483648"):
            with self.subTest(value=value):
                r = run(["--max-depth", value, R])
                self.assertEqual(r.returncode, 2)
                self.assertIn("invalid number '%s' for --max-depth (1 to 2147483647)" % value,
                              r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
