"""End-to-end tests of the tool's other reports and ways of writing a plan:
duplicate directories, the order and the cut of the report, the script.

CTest passes ZANDLE_CLI (the tool) in the environment.
"""

import json
import os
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


if __name__ == "__main__":
    unittest.main()
