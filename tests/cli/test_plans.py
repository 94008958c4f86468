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


if __name__ == "__main__":
    unittest.main()
