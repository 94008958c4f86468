"""End-to-end tests of the plan's rules from the command line: the order of
the keep choice, the plan as JSON, reference mode.

CTest passes ZANDLE_CLI (the tool) in the environment.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import Tree, run  # noqa: E402


def plan(args, cwd=None):
    """The plan of --dry-run --format jsonl: one object per group."""
    r = run(["--dry-run", "--format", "jsonl"] + args, cwd=cwd)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    return [json.loads(l) for l in r.stdout.decode().splitlines()]


def kept(args, cwd=None):
    """The kept path of each group, by the group's size."""
    return {g["size"]: g["keep"] for g in plan(args, cwd=cwd)}


class OrderTest(unittest.TestCase):
    def test_each_order_and_its_reverse(self):
        t = Tree(self)
        # one group; each order puts another member first
        t.file("r/b/deep/er/zz", b"X" * 10, mtime=3000)     # deepest, last name
        t.file("r/a/mm", b"X" * 10, mtime=1000)             # oldest
        t.file("r/c/aa", b"X" * 10, mtime=2000)             # first name
        t.file("r/zz", b"X" * 10, mtime=4000)               # shallowest, newest
        R = t.path("r")
        # ctime is the inode's: touch them in the order c, b, a, zz
        for rel in ("r/c/aa", "r/b/deep/er/zz", "r/a/mm", "r/zz"):
            os.chmod(t.path(rel), 0o640)
            time.sleep(0.01)
        rows = [  # (order arguments, kept, kept with --reverse)
            # reversed, the two zz tie: the first path of them stays
            (["--order", "name"], R + "/c/aa", R + "/b/deep/er/zz"),
            (["--order", "time"], R + "/a/mm", R + "/zz"),
            (["--order", "ctime"], R + "/c/aa", R + "/zz"),
            (["--order", "depth"], R + "/zz", R + "/b/deep/er/zz"),
            (["--keep", "first"], R + "/a/mm", R + "/zz"),
            (["--keep", "newest"], R + "/zz", R + "/a/mm"),
            (["--order", "oldest"], R + "/a/mm", R + "/zz"),  # the --keep words too
            (["--keep", "shortest"], R + "/zz", R + "/b/deep/er/zz"),
        ]
        for args, first, last in rows:
            with self.subTest(args=args):
                self.assertEqual(kept(args + [R]), {10: first})
                self.assertEqual(kept(args + ["--reverse", R]), {10: last})
        # the last of --keep and --order wins
        self.assertEqual(kept(["--keep", "newest", "--order", "depth", R]), {10: R + "/zz"})
        self.assertEqual(kept(["--order", "depth", "--keep", "oldest", R]), {10: R + "/a/mm"})

    def test_refusals(self):
        t = Tree(self)
        t.file("r/a", b"x")
        rows = [
            (["--order", "size"], "invalid value 'size' for --order (name, time, ctime or depth;"),
            (["--keep", "name"], "invalid value 'name' for --keep"),
            (["--reverse", "--keep", "original"],
             "--reverse cannot be combined with --keep original"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(["--dry-run"] + args + [t.path("r")])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())


class JsonPlanTest(unittest.TestCase):
    def test_every_step_with_its_reason(self):
        t = Tree(self)
        t.file("r/keep/a", b"A" * 100)
        t.file("r/x/a", b"A" * 100)
        os.link(t.path("r/keep/a"), t.path("r/keep/hard"))
        t.file("r/guard/a", b"A" * 100)
        t.file("r/g2/only", b"B" * 50)
        t.file("r/g3/only", b"B" * 50)
        R = t.path("r")
        args = ["--prefer", R + "/keep", "--protect", R + "/guard", "--protect", R + "/g2",
                "--protect", R + "/g3", R]
        r = run(["--dry-run", "--json"] + args)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["action"], "remove")
        self.assertEqual((doc["acts"], doc["frees"], doc["wasted"]), (1, 100, 250))
        by_size = {g["size"]: g for g in doc["groups"]}
        alone = dict(by_size[50], members=sorted(by_size[50]["members"], key=lambda m: m["path"]))
        self.assertEqual(alone, {
            "hash": by_size[50]["hash"], "size": 50, "keep": None,
            "why_alone": "all members protected", "frees": 0,
            "members": [{"path": p, "step": "skip", "why": "all members protected"}
                        for p in (R + "/g2/only", R + "/g3/only")]})
        g = by_size[100]
        self.assertEqual(g["keep"], R + "/keep/a")
        self.assertEqual(g["frees"], 100)
        steps = {m["path"]: m for m in g["members"]}
        self.assertEqual(steps, {
            R + "/keep/a": {"path": R + "/keep/a", "step": "keep"},
            R + "/keep/hard": {"path": R + "/keep/hard", "step": "same"},
            R + "/guard/a": {"path": R + "/guard/a", "step": "protect"},
            R + "/x/a": {"path": R + "/x/a", "step": "act", "frees": 100},
        })
        # jsonl: the same groups, one per line; --link names the action
        self.assertEqual(plan(args), doc["groups"])
        r = run(["--dry-run", "--json", "--link", "symbolic"] + args)
        self.assertEqual(json.loads(r.stdout)["action"], "symbolic")

    def test_a_member_gone_since_the_scan_and_the_refusals(self):
        t = Tree(self)
        t.file("r/a", b"A" * 10)
        t.file("r/b", b"A" * 10)
        t.file("out/a", b"A" * 10)
        os.symlink("../out/a", t.path("r/c"))
        # with -L the link is a member, and acting never goes through a link
        g = plan(["-L", t.path("r")])[0]
        self.assertIn({"path": t.path("r/c"), "step": "skip", "why": "is a symbolic link"},
                      g["members"])
        rows = [
            (["--json", "--summary"], "--summary cannot be combined with --dry-run --json"),
            (["--format", "jsonl", "--skipped"],
             "--skipped cannot be combined with --dry-run --format jsonl"),
            (["--format", "csv"], "--format csv cannot be combined with --delete or --dry-run"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(["--dry-run"] + args + [t.path("r")])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
        # without --dry-run JSON still does not go with acting
        r = run(["--delete", "--yes", "--json", t.path("r")])
        self.assertEqual(r.returncode, 2)
        self.assertTrue(os.path.exists(t.path("r/b")))


def steps(group):
    """{path: (step, why)} of a planned group."""
    return {m["path"]: (m["step"], m.get("why", "")) for m in group["members"]}


class IsolateTest(unittest.TestCase):
    def tree(self):
        """The case of a peer's tracker: two roots, copies inside each and
        across them, and copies inside one root only."""
        t = Tree(self)
        for rel in ("a/test-1", "a/test-2", "b/test-1", "b/test-2"):
            t.file(rel, b"test-one\n")
        for rel in ("a/test-3", "a/test-4", "b/test-4"):
            t.file(rel, b"test-two\n")
        for rel in ("a/solo-1", "a/solo-2"):
            t.file(rel, b"only in a\n")
        return t

    def test_copies_inside_one_root_are_never_removed(self):
        t = self.tree()
        A, B = t.path("a"), t.path("b")
        groups = plan(["--isolate", A, B])
        self.assertEqual(len(groups), 2)  # the group inside a is not shown
        by_size = {len(g["members"]): steps(g) for g in groups}
        protect = ("protect", "under the kept copy's root")
        self.assertEqual(by_size[4], {A + "/test-1": ("keep", ""), A + "/test-2": protect,
                                      B + "/test-1": ("act", ""), B + "/test-2": ("act", "")})
        self.assertEqual(by_size[3], {A + "/test-3": ("keep", ""), A + "/test-4": protect,
                                      B + "/test-4": ("act", "")})
        # kept under b: only a's copies go, b's stay
        by_size = {len(g["members"]): steps(g)
                   for g in plan(["--isolate", "--keep", "first", "--reverse", A, B])}
        self.assertEqual(by_size[4], {A + "/test-1": ("act", ""), A + "/test-2": ("act", ""),
                                      B + "/test-1": protect, B + "/test-2": ("keep", "")})

        r = run(["--isolate", "--delete", "--yes", A, B])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t.files(), {"a/test-1", "a/test-2", "a/test-3", "a/test-4",
                                     "a/solo-1", "a/solo-2"})
        # the report too shows only the groups across roots
        t = self.tree()
        A, B = t.path("a"), t.path("b")
        r = run(["--isolate", "--format", "fdupes", A, B])
        self.assertEqual(sorted(sorted(g.split("\n")) for g in r.stdout.decode().split("\n\n")
                                if g.strip()),
                         [[A + "/test-1", A + "/test-2", B + "/test-1", B + "/test-2"],
                          [A + "/test-3", A + "/test-4", B + "/test-4"]])
        r = run(["--isolate", A, B])
        self.assertTrue(r.stdout.decode().endswith(
            "5 duplicate files in 2 groups, 45 B wasted (45 bytes)\n"
            "9 files scanned, nothing skipped\n"), r.stdout)

    def test_nested_and_repeated_roots(self):
        t = Tree(self)
        t.file("a/x", b"X" * 10)
        t.file("a/new/x", b"X" * 10)   # across a and a/new
        t.file("a/new/y", b"Y" * 10)   # inside a/new only
        t.file("a/new/z", b"Y" * 10)
        t.file("a/p", b"P" * 10)       # inside a only
        t.file("a/q", b"P" * 10)
        A, N = t.path("a"), t.path("a/new")
        # a/new/x is a copy under another root than a/x; which stays is
        # --keep's choice (first: a holds both, a/new/x sorts first)
        rows = [  # (roots, the one group across them: its steps)
            ([A, N], {N + "/x": ("keep", ""), A + "/x": ("act", "")}),
            ([N, A], {N + "/x": ("keep", ""), A + "/x": ("act", "")}),
            (["--reverse", A, N], {A + "/x": ("keep", ""), N + "/x": ("act", "")}),
            # a root given twice, or spelled another way, is one place
            ([A, N, A + "/"], {N + "/x": ("keep", ""), A + "/x": ("act", "")}),
        ]
        for roots, want in rows:
            with self.subTest(roots=roots):
                groups = plan(["--isolate"] + roots)
                self.assertEqual([steps(g) for g in groups], [want])
        self.assertEqual(plan(["--isolate", A, A + "/."]), [])
        r = run(["--isolate", "--dry-run", A])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--isolate needs two PATHs or more", r.stderr)


class ReferenceTest(unittest.TestCase):
    def test_what_else_duplicates_the_archive(self):
        t = Tree(self)
        t.file("archive/p", b"P" * 10)
        t.file("archive/p2", b"P" * 10)
        t.file("inbox/p", b"P" * 10)
        t.file("inbox/deep/p", b"P" * 10)
        t.file("inbox/x", b"X" * 10)     # copies in inbox only: not shown
        t.file("inbox/x2", b"X" * 10)
        t.file("other/x", b"X" * 10)
        AR, IN = t.path("archive"), t.path("inbox")
        # the archive is scanned too, though no PATH holds it
        for args in (["--reference", AR, IN], ["--reference", AR, "--reference", AR, IN]):
            with self.subTest(args=args):
                groups = plan(args)
                self.assertEqual(len(groups), 1)
                s = steps(groups[0])
                self.assertEqual({p for p, (step, _) in s.items() if step == "act"},
                                 {IN + "/p", IN + "/deep/p"})
                self.assertEqual(s[AR + "/p"][0], "keep")
                self.assertEqual(s[AR + "/p2"][0], "protect")
        # a reference directory inside the PATH
        groups = plan(["--reference", t.path("inbox/deep"), IN])
        self.assertEqual([sorted(steps(g).items()) for g in groups],
                         [[(IN + "/deep/p", ("keep", "")), (IN + "/p", ("act", ""))]])
        r = run(["--reference", AR, "--delete", "--yes", IN])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t.files(), {"archive/p", "archive/p2", "inbox/x", "inbox/x2",
                                     "other/x"})
        # with --isolate: only copies across roots, none under the archive acted on
        t.file("inbox/q", b"Q" * 10)
        t.file("other/q", b"Q" * 10)
        t.file("archive/q", b"Q" * 10)
        groups = plan(["--isolate", "--reference", AR, IN, t.path("other")])
        self.assertEqual([sorted(p for p, (step, _) in steps(g).items() if step == "act")
                          for g in groups], [[IN + "/q", t.path("other/q")]])


class UniqueTest(unittest.TestCase):
    def test_the_files_with_no_copy_under_the_others(self):
        t = Tree(self)
        t.file("new/copied", b"C" * 10)
        t.file("archive/deep/copied", b"C" * 10)
        t.file("new/fresh", b"F" * 20)         # no copy anywhere
        t.file("new/twice-1", b"T" * 30)       # copies inside new only
        t.file("new/sub/twice-2", b"T" * 30)
        t.file("new/empty", b"")               # skipped: never compared
        os.symlink("fresh", t.path("new/link"))
        t.file("new/old/kept", b"K" * 5)       # an --against directory inside new
        t.file("new/k", b"K" * 5)
        N, AR = t.path("new"), t.path("archive")
        r = run(["--unique-in", N, "--against", AR])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         f"{N}/fresh\n{N}/k\n{N}/old/kept\n{N}/sub/twice-2\n{N}/twice-1\n"
                         "\n"
                         f"5 files under {N} have no copy under {AR}, 90 B (90 bytes)\n"
                         f"2 paths under {N} were not compared: 1 below_min_size, 1 symlink\n")
        r = run(["--unique-in", N, "--against", AR, "--against", t.path("new/old"), "--json"])
        self.assertEqual(json.loads(r.stdout), {
            "unique": [{"path": N + "/fresh", "size": 20},
                       {"path": N + "/sub/twice-2", "size": 30},
                       {"path": N + "/twice-1", "size": 30}],
            "not_compared": [{"path": N + "/empty", "reason": "below_min_size"},
                             {"path": N + "/link", "reason": "symlink"}]})
        r = run(["--unique-in", N, "--against", AR, "-0"])
        self.assertEqual(r.stdout.split(b"\0")[:2], [os.fsencode(N + "/fresh"),
                                                     os.fsencode(N + "/k")])

    def test_refusals(self):
        t = Tree(self)
        t.file("a/x", b"x")
        t.file("b/x", b"x")
        A, B = t.path("a"), t.path("b")
        rows = [
            (["--unique-in", A], "--unique-in needs --against DIR"),
            (["--against", A], "--against needs --unique-in"),
            (["--unique-in", A, "--against", B, A], "--unique-in scans its directory"),
            (["--unique-in", A, "--against", B, "--delete"],
             "--unique-in cannot be combined with --delete"),
            (["--unique-in", A, "--against", B, "--isolate"],
             "--unique-in cannot be combined with --isolate"),
            (["--unique-in", A, "--against", t.path("nowhere")],
             "--against %s: No such file or directory" % t.path("nowhere")),
            (["--reference", t.path("a/x"), A], "--reference %s: not a directory" % t.path("a/x")),
            (["--isolate", "--json", A, B], "--isolate cannot be combined with --json"),
            (["--reference", A, "--dirs", B], "--dirs cannot be combined with --reference"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stderr.decode())


class SavedTest(unittest.TestCase):
    def tree(self):
        t = Tree(self)
        t.file("r/a/x", b"X" * 100, mtime=1000)
        t.file("r/b/x", b"X" * 100, mtime=2000)
        t.file("r/a/y", b"Y" * 50)
        t.file("r/b/y", b"Y" * 50)
        t.file("r/c/y", b"Y" * 50)
        return t

    def save(self, t, cwd=None, args=("r",)):
        r = run(["--json", "--facts"] + list(args), cwd=cwd or t.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = t.path("scan.json")
        with open(path, "wb") as f:
            f.write(r.stdout)
        return path, json.loads(r.stdout)

    def test_the_saved_document_and_acting_on_it_from_elsewhere(self):
        t = self.tree()
        scan, doc = self.save(t)
        # the roots absolute, each member with its facts
        self.assertEqual(doc["roots"], [t.path("r")])
        for g in doc["groups"]:
            self.assertEqual(len(g["facts"]), len(g["files"]))
            for path, f in zip(g["files"], g["facts"]):
                st = os.stat(path)
                self.assertEqual((f["dev"], f["ino"], f["size"], f["mtime_ns"]),
                                 (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns))
        # a report of it, and its plan, from another directory
        r = run(["--from", scan], cwd="/")
        self.assertIn("3 duplicate files in 2 groups, 200 B wasted (200 bytes)\n",
                      r.stdout.decode())
        self.assertEqual(kept(["--from", scan, "--keep", "newest"], cwd="/"),
                         {100: t.path("r/b/x"), 50: t.path("r/c/y")})
        r = run(["--delete", "--yes", "--from", scan, "--protect", t.path("r/c")], cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t.files(), {"scan.json", "r/a/x", "r/c/y"})  # c/y protected, so kept

    def test_names_with_a_backslash_or_not_utf8(self):
        t = self.tree()
        odd = [os.fsencode(t.path("r/d")) + n for n in (b"/back\\x41slash", b"/\xff\xfe")]
        for p in odd:
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(b"O" * 70)
        scan, doc = self.save(t)
        # either is acted on by its own bytes: one stays, the other goes
        r = run(["--delete", "--yes", "--from", scan, "--isolate"])
        self.assertEqual(r.returncode, 2)  # one root: nothing to isolate
        r = run(["--delete", "--yes", "--from", scan])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sum(os.path.exists(p) for p in odd), 1)

    def test_what_changed_since_the_scan_is_left_alone(self):
        def same_size_same_time(p):
            st = os.stat(p)
            with open(p, "r+b") as f:
                f.write(b"Z")
            os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

        def replaced(p):
            with open(p + ".new", "wb") as f:
                f.write(b"X" * 100)
            os.rename(p + ".new", p)

        rows = [  # (what is done to r/b/x after the save, the reason)
            (same_size_same_time, "changed since the scan"),  # the ctime tells
            (replaced, "changed since the scan"),             # another inode, equal bytes
            (os.remove, "gone since the scan"),
        ]
        for meddle, reason in rows:
            for args in (["--delete"], ["--link", "hard"], ["--delete", "--no-recompare"]):
                with self.subTest(meddle=meddle.__name__, args=args):
                    t = self.tree()
                    scan, _ = self.save(t)
                    meddle(t.path("r/b/x"))
                    r = run(args + ["--yes", "--from", scan])
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn("zandle: left %s alone: %s" % (t.path("r/b/x"), reason),
                                  r.stderr.decode())
                    self.assertTrue(os.path.isfile(t.path("r/a/x")))
                    if meddle is same_size_same_time:
                        self.assertEqual(read(t.path("r/b/x"))[:1], b"Z")
                    # the other group was done (links keep every path)
                    ys = sum(os.path.exists(t.path("r/%s/y" % d)) for d in "abc")
                    self.assertEqual(ys, 1 if args[0] == "--delete" else 3)

    def test_documents_that_cannot_be_acted_on(self):
        t = self.tree()
        scan, doc = self.save(t)

        made = []

        def write(text):
            made.append(t.path("doc%d.json" % len(made)))
            with open(made[-1], "w") as f:
                f.write(text)
            return made[-1]

        def edited(change):
            d = json.loads(json.dumps(doc))
            change(d)
            return write(json.dumps(d))

        plain = run(["--json", t.path("r")]).stdout.decode()
        outside = t.path("elsewhere/x")
        rows = [
            (write(plain), "has no facts of its files (saved without --facts, or by an older "
                           "version); scan again with --json --facts"),
            (write("[1, 2]"), "not a results document of zandle"),
            (write("{\"groups\":"), "not a results document of zandle"),
            (edited(lambda d: d["groups"][0]["files"].__setitem__(0, outside)),
             '"%s" is outside the document\'s roots' % outside),
            (edited(lambda d: d["groups"][0]["files"].__setitem__(
                0, t.path("r/a/../../elsewhere/x"))), "contains .."),
            (edited(lambda d: d["groups"][0]["facts"].pop()), "do not match its files"),
            (edited(lambda d: d["groups"][0]["facts"][0].__setitem__("size", 7)),
             "do not match its files"),
            (edited(lambda d: d.__setitem__("roots", [])), "has no roots"),
            (t.path("nothing.json"), "No such file or directory"),
        ]
        for path, message in rows:
            with self.subTest(message=message):
                r = run(["--delete", "--yes", "--from", path])
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn("zandle: --from %s: " % path, r.stderr.decode())
                self.assertIn(message, r.stderr.decode())
        self.assertEqual(len([f for f in t.files() if f.startswith("r/")]), 5)  # nothing removed
        rows = [
            (["--from", scan, t.path("r")], "--from reads the roots of the saved scan"),
            (["--from", scan, "--min-size", "4"], "--min-size cannot be combined with --from"),
            (["--from", scan, "-L"], "--follow-symlinks cannot be combined with --from"),
            (["--facts", t.path("r")], "--facts needs --json"),
            (["--facts", "--dry-run", "--json", t.path("r")], "--facts needs --json"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
        # a saved scan on standard input
        r = run(["--dry-run", "--from", "-"], stdin=read(scan))
        self.assertIn(b"Plan: remove 3 files from 2 groups", r.stdout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
