"""Tests of the Python binding on real temporary trees.

CTest sets ZANDLE_LIBRARY to the built library and puts bindings/python on
PYTHONPATH.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import zandle


class Tree:
    def __init__(self, test):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zandle-py-"))
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def file(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p


def sparse_pair(test):
    """Two equal 16 GiB sparse files: no space used, long to hash."""
    t = Tree(test)
    for name in ("a", "b"):
        with open(t.path(name), "wb") as f:
            f.truncate(16 << 30)
    return t


class ScanTest(unittest.TestCase):
    def test_scan_returns_the_document(self):
        t = Tree(self)
        a = t.file("a", b"same bytes")
        b = t.file("sub/b", b"same bytes")
        t.file("c", b"other")
        t.file("empty", b"")
        os.symlink(a, t.path("link"))
        doc = zandle.scan([t.root])
        self.assertEqual(list(doc), ["groups", "wasted_bytes", "scanned_files", "skipped"])
        self.assertEqual(len(doc["groups"]), 1)
        group = doc["groups"][0]
        self.assertEqual(group["files"], [a, b])
        self.assertEqual(group["size"], 10)
        self.assertRegex(group["hash"], "^[0-9a-f]{16}$")
        self.assertEqual(doc["wasted_bytes"], 10)
        self.assertEqual(doc["scanned_files"], 3)
        self.assertEqual(sorted((s["path"], s["reason"]) for s in doc["skipped"]),
                         [(t.path("empty"), "below_min_size"), (t.path("link"), "symlink")])

    def test_options_are_passed_as_keywords(self):
        t = Tree(self)
        t.file("keep/x", b"12345")
        t.file("keep/y", b"12345")
        t.file("skip/x", b"12345")
        t.file("e1", b"")
        t.file("e2", b"")
        rows = [  # (options, number of groups, files scanned)
            ({}, 1, 3),
            ({"min_size": 0}, 2, 5),  # the two empty files make a group
            ({"min_size": 6}, 0, 0),
            ({"exclude": "skip"}, 1, 2),  # one string stands for a list of one
            ({"exclude": ["skip", "keep/y"]}, 0, 1),
            ({"max_files": 1}, 0, 1),
            ({"threads": 0}, 1, 3),
            ({"threads": 3, "follow_symlinks": True}, 1, 3),
        ]
        for options, groups, scanned in rows:
            with self.subTest(options=options):
                doc = zandle.scan(t.root, **options)  # one path needs no list
                self.assertEqual(len(doc["groups"]), groups)
                self.assertEqual(doc["scanned_files"], scanned)

    def test_unknown_option_is_a_type_error(self):
        with self.assertRaises(TypeError):
            zandle.Scan(["."], min_sise=1)

    def test_scan_object_progress_results_and_close(self):
        t = Tree(self)
        t.file("a", b"x" * 100)
        t.file("b", b"x" * 100)
        with zandle.Scan([t.root]) as s:
            seen = []
            while True:
                p = s.progress
                seen.append(p)
                if p == 100:
                    break
                time.sleep(0.001)
            self.assertEqual(seen, sorted(seen))  # only climbs
            self.assertTrue(s.done)
            first = s.results()
            self.assertEqual(s.results(), first)  # may be fetched again
            self.assertEqual(len(first["groups"]), 1)
        self.assertIsNone(s.id)
        with self.assertRaises(zandle.ZandleError):
            s.progress
        s.close()  # twice is harmless

    def test_errors_carry_the_library_message(self):
        rows = [  # (paths, message)
            ([], "dirs_json empty"),
            ([""], "no valid directories"),
        ]
        for paths, message in rows:
            with self.subTest(paths=paths):
                with self.assertRaises(zandle.ZandleError) as cm:
                    zandle.Scan(paths)
                self.assertEqual(cm.exception.message, message)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(zandle.last_error(), message)

    def test_a_missing_root_is_skipped_not_an_error(self):
        t = Tree(self)
        doc = zandle.scan([t.path("nowhere")])
        self.assertEqual(doc["skipped"], [{"path": t.path("nowhere"), "reason": "root_missing"}])

    def test_cancel_ends_the_scan_with_cancelled(self):
        t = sparse_pair(self)
        with zandle.Scan([t.root], threads=1) as s:
            while s.progress < 40:  # the walk is over: hashing has begun
                time.sleep(0.005)
            s.cancel()
            with self.assertRaises(zandle.ZandleError) as cm:
                s.results(timeout=30)
            self.assertEqual(cm.exception.message, "cancelled")

    def test_close_stops_a_running_scan(self):
        t = sparse_pair(self)
        s = zandle.Scan([t.root])
        while s.progress < 40:
            time.sleep(0.005)
        s.close()  # returns once the scan's thread has ended
        self.assertIsNone(s.id)

    def test_results_timeout(self):
        t = sparse_pair(self)
        with zandle.Scan([t.root]) as s:
            with self.assertRaises(TimeoutError):
                s.results(timeout=0.05)


class DeleteTest(unittest.TestCase):
    def test_delete_file_outcomes(self):
        t = Tree(self)
        outside = Tree(self)
        keep = t.file("keep", b"dup")
        gone = t.file("gone", b"dup")
        os.symlink(keep, t.path("link"))
        stranger = outside.file("stranger", b"dup")
        zandle.scan([t.root])

        self.assertTrue(zandle.delete_file(gone))
        self.assertEqual(zandle.last_error(), "")
        self.assertFalse(os.path.exists(gone))

        rows = [  # (path, refusal)
            (t.path("link"), "refused: symlink"),
            (stranger, "refused: outside scanned roots"),
            (t.root, "refused: directory"),
            (t.path("x/../keep"), "refused: path contains .."),
        ]
        for path, message in rows:
            with self.subTest(path=path):
                self.assertFalse(zandle.delete_file(path))
                self.assertEqual(zandle.last_error(), message)
        self.assertTrue(os.path.exists(keep))
        self.assertTrue(os.path.exists(stranger))

        # Gone already: not removed, and no exception (a loop over a
        # results document goes on).
        self.assertFalse(zandle.delete_file(gone))
        self.assertEqual(zandle.last_error(), "path not found")


class OptionsTest(unittest.TestCase):
    def test_wrong_types_and_ranges_name_the_option(self):
        rows = [  # (options, text the ValueError must contain)
            ({"min_size": "4K"}, "min_size"),
            ({"min_size": 2 ** 70}, "min_size"),
            ({"min_size": -5}, "min_size"),
            ({"min_size": 1.5}, "min_size"),
            ({"min_size": True}, "min_size"),
            ({"max_files": -1}, "max_files"),
            ({"threads": "2"}, "threads"),
            ({"follow_symlinks": 1}, "follow_symlinks"),
            ({"exclude": [b"x"]}, "exclude"),
            ({"exclude": 3}, "exclude"),
            ({"non_utf8_names": "keep"}, "non_utf8_names"),
            ({"cache": ""}, "cache"),
            ({"cache": 5}, "cache"),
        ]
        for options, name in rows:
            with self.subTest(options=options):
                with self.assertRaises(ValueError) as cm:
                    zandle.Scan(["."], **options)
                self.assertIn(name, str(cm.exception))
                self.assertNotIsInstance(cm.exception, UnicodeError)

    def test_a_cache_is_reused_by_the_next_scan(self):
        t = Tree(self)
        t.file("a/x", b"same")
        t.file("b/x", b"same")
        cache = Tree(self).path("scan.cache")
        time.sleep(0.03)  # the files older than the scan's start: recorded
        first = zandle.scan([t.root], cache=cache)
        again = zandle.scan([t.root], cache=cache)
        self.assertEqual(first["groups"], again["groups"])
        self.assertTrue(first["cache"]["used"])
        self.assertEqual(again["cache"]["groups_reused"], 1)
        self.assertEqual(again["cache"]["files_recorded"], 0)
        broken = t.file("notes.txt", b"not a cache")
        doc = zandle.scan([t.path("a")], cache=broken)
        self.assertFalse(doc["cache"]["used"])
        self.assertIn("not a zandle cache", doc["cache"]["warning"])

    def test_a_path_that_is_not_utf8(self):
        for path in (b"/tmp/\xff", os.fsdecode(b"/tmp/\xff")):
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as cm:
                    zandle.Scan([path])
                self.assertNotIsInstance(cm.exception, UnicodeError)
                self.assertIn("not valid UTF-8", str(cm.exception))


class ActionsTest(unittest.TestCase):
    def group_of(self, t, *rels):
        doc = zandle.scan([t.root])
        self.assertEqual(len(doc["groups"]), 1)
        self.assertEqual(sorted(doc["groups"][0]["files"]), sorted(t.path(r) for r in rels))
        return doc["groups"][0]["files"]

    def test_remove_and_each_link_kind(self):
        rows = [  # (action, kwargs, check of the duplicate's path afterwards)
            ("remove", {}, lambda test, keep, dup: test.assertFalse(os.path.lexists(dup))),
            ("hard", {}, lambda test, keep, dup: test.assertTrue(os.path.samefile(keep, dup))),
            ("symbolic", {}, lambda test, keep, dup: test.assertEqual(os.readlink(dup), keep)),
            ("symbolic", {"relative": True},
             lambda test, keep, dup: test.assertEqual(os.readlink(dup), "../a")),
        ]
        for action, kwargs, check in rows:
            with self.subTest(action=action, **kwargs):
                t = Tree(self)
                t.file("a", b"same bytes")
                t.file("sub/b", b"same bytes")
                keep, dup = t.path("a"), t.path("sub/b")
                self.group_of(t, "a", "sub/b")
                if action == "remove":
                    self.assertTrue(zandle.remove_duplicate(keep, dup), zandle.last_error())
                else:
                    self.assertTrue(zandle.link_duplicate(keep, dup, action, **kwargs),
                                    zandle.last_error())
                self.assertEqual(zandle.last_error(), "")
                check(self, keep, dup)
                with open(keep, "rb") as f:
                    self.assertEqual(f.read(), b"same bytes")

    def test_trash_and_undo(self):
        t = Tree(self)
        t.file("a", b"trashed bytes")
        t.file("sub/b", b"trashed bytes")
        os.makedirs(t.path("home"))
        keep, dup = t.path("a"), t.path("sub/b")
        self.group_of(t, "a", "sub/b")
        home = os.environ.get("HOME")
        os.environ["HOME"] = t.path("home")
        try:
            log = t.path("log.jsonl")
            self.assertTrue(zandle.trash_duplicate(keep, dup, log=log), zandle.last_error())
            self.assertFalse(os.path.lexists(dup))
            trashed = os.path.join(t.path("home"), ".local/share/Trash/files/b")
            with open(trashed, "rb") as f:
                self.assertEqual(f.read(), b"trashed bytes")
            steps = zandle.undo(log)
        finally:
            if home is None:
                del os.environ["HOME"]
            else:
                os.environ["HOME"] = home
        self.assertEqual([(s["action"], s["restored"]) for s in steps], [("trash", True)])
        with open(dup, "rb") as f:
            self.assertEqual(f.read(), b"trashed bytes")
        with self.assertRaises(zandle.ZandleError):
            zandle.undo(t.path("no such log"))

    def test_what_changed_since_the_scan_is_left_alone(self):
        t = Tree(self)
        t.file("a", b"same bytes")
        t.file("b", b"same bytes")
        keep, dup = self.group_of(t, "a", "b")
        t.file(os.path.relpath(dup, t.root), b"NEW  bytes")  # edited after the results
        self.assertFalse(zandle.remove_duplicate(keep, dup))
        self.assertEqual(zandle.last_error(), "changed since the scan")
        with open(dup, "rb") as f:
            self.assertEqual(f.read(), b"NEW  bytes")

    def test_refusals(self):
        t = Tree(self)
        outside = Tree(self)
        t.file("a", b"same bytes")
        t.file("b", b"same bytes")
        stranger = outside.file("c", b"same bytes")
        self.group_of(t, "a", "b")
        rows = [  # (call, reason)
            (lambda: zandle.remove_duplicate(t.path("a"), stranger), "outside scanned roots"),
            (lambda: zandle.link_duplicate(t.path("a"), t.path("nope"), "hard"),
             "gone since the scan"),
            (lambda: zandle.link_duplicate(t.path("a"), t.path("b"), "reflink"),
             "the file system cannot share extents"),
        ]
        for call, reason in rows:
            with self.subTest(reason=reason):
                if reason.startswith("the file system") and _clones(t.root):
                    continue
                self.assertFalse(call())
                self.assertEqual(zandle.last_error(), reason)
        self.assertTrue(os.path.exists(stranger) and os.path.exists(t.path("b")))
        with self.assertRaises(ValueError):
            zandle.link_duplicate(t.path("a"), t.path("b"), "soft")
        with self.assertRaises(ValueError):
            zandle.link_duplicate(t.path("a"), t.path("b"), "hard", relative=True)

    def test_a_file_changed_after_the_read_is_left_alone(self):
        # The scan has read both files; one is edited before the results
        # are fetched. The records are the library's own look at the files,
        # so the edit is seen even without comparing the bytes again.
        t = Tree(self)
        t.file("a", b"r" * 5000)
        t.file("b", b"r" * 5000)
        with zandle.Scan([t.root]) as s:
            while not s.done:
                time.sleep(0.005)
            fd = os.open(t.path("b"), os.O_WRONLY)
            os.pwrite(fd, b"edited", 100)
            os.close(fd)
            doc = s.results()
        self.assertEqual(sorted(doc), ["groups", "scanned_files", "skipped", "wasted_bytes"])
        self.assertEqual(sorted(doc["groups"][0]), ["files", "hash", "size"])
        p = zandle.plan(doc)
        self.assertEqual([m["step"] for m in p["groups"][0]["members"]], ["keep", "act"])
        self.assertFalse(zandle.remove_duplicate(t.path("a"), t.path("b"), recompare=False))
        self.assertEqual(zandle.last_error(), "changed since the scan")
        self.assertTrue(os.path.exists(t.path("b")))

    def test_plan_then_act(self):
        t = Tree(self)
        t.file("orig/a", b"x" * 100)
        t.file("copy/a", b"x" * 100)
        t.file("safe/a", b"x" * 100)
        os.link(t.path("orig/a"), t.path("orig/link"))
        doc = zandle.scan([t.path("copy"), t.path("orig"), t.path("safe")])
        p = zandle.plan(doc, protect=[t.path("safe")])
        self.assertEqual(p["acts"], 3)
        self.assertEqual(p["frees"], 200)  # orig/a and its link are one file
        group, planned = doc["groups"][0], p["groups"][0]
        keep = group["files"][planned["keep"]]
        self.assertEqual(keep, t.path("safe/a"))
        steps = dict(zip(group["files"], (m["step"] for m in planned["members"])))
        self.assertEqual(steps, {t.path("copy/a"): "act", t.path("orig/a"): "act",
                                 t.path("orig/link"): "act", t.path("safe/a"): "keep"})
        for f, m in zip(group["files"], planned["members"]):
            if m["step"] == "act":
                self.assertTrue(zandle.remove_duplicate(keep, f), zandle.last_error())
        self.assertEqual(sorted(os.listdir(t.path("orig")) + os.listdir(t.path("copy"))), [])
        self.assertTrue(os.path.exists(keep))
        with self.assertRaises(ValueError):
            zandle.plan(doc, keep="biggest")
        # The rule that keeps the originals, as the CLI has it.
        t.file("dl/x (1).iso", b"i" * 50)
        t.file("dl/x.iso", b"i" * 50)
        os.utime(t.path("dl/x (1).iso"), (1000, 1000))
        dl = zandle.scan([t.path("dl")])
        p = zandle.plan(dl, keep="original")
        self.assertEqual(dl["groups"][0]["files"][p["groups"][0]["keep"]], t.path("dl/x.iso"))
        with self.assertRaises(ValueError):
            zandle.plan(doc, prefer=t.root)  # one string, not a list

    def test_plan_rules_of_reference_mode_and_order(self):
        t = Tree(self)
        for rel in ("a/1", "a/2", "b/1"):
            t.file(rel, b"m" * 30)
        t.file("a/deep/er/x", b"n" * 20)
        t.file("b/x", b"n" * 20)
        t.file("a/p", b"p" * 10)  # inside a only
        t.file("a/q", b"p" * 10)
        A, B = t.path("a"), t.path("b")
        doc = zandle.scan([A, B])

        def steps(p, size):
            [(g, planned)] = [(g, q) for g, q in zip(doc["groups"], p["groups"])
                              if g["size"] == size]
            return {f: m["step"] for f, m in zip(g["files"], planned["members"])}

        p = zandle.plan(doc, isolate=True)
        self.assertEqual(steps(p, 30), {A + "/1": "keep", A + "/2": "protect", B + "/1": "act"})
        alone = [q for g, q in zip(doc["groups"], p["groups"]) if g["size"] == 10][0]
        self.assertEqual((alone["keep"], alone["why_alone"]), (None, "all members under one root"))
        p = zandle.plan(doc, reference=[B])
        self.assertEqual(steps(p, 30), {A + "/1": "act", A + "/2": "act", B + "/1": "keep"})
        self.assertEqual(steps(zandle.plan(doc, keep="depth"), 20),
                         {A + "/deep/er/x": "act", B + "/x": "keep"})
        self.assertEqual(steps(zandle.plan(doc, keep="depth", reverse=True), 20),
                         {A + "/deep/er/x": "keep", B + "/x": "act"})
        for bad in ({"keep": "original", "reverse": True}, {"isolate": "yes"},
                    {"reference": B}):
            with self.assertRaises(ValueError):
                zandle.plan(doc, **bad)

    def test_names_that_are_not_utf8(self):
        t = Tree(self)
        raw = os.fsencode(t.root) + b"/caf\xe9"
        with open(raw, "wb") as f:
            f.write(b"same bytes")
        t.file("plain", b"same bytes")
        t.file("third", b"same bytes")
        doc = zandle.scan([t.root], non_utf8_names="escape")
        files = doc["groups"][0]["files"]
        escaped = t.path("caf\\xE9")
        self.assertIn(escaped, files)
        # As the document spells it, and as bytes.
        self.assertTrue(zandle.remove_duplicate(t.path("plain"), escaped), zandle.last_error())
        self.assertFalse(os.path.exists(raw))
        with open(raw, "wb") as f:
            f.write(b"same bytes")
        zandle.scan([t.root], non_utf8_names="escape")  # the new file's record
        self.assertTrue(zandle.link_duplicate(raw, t.path("third"), "hard"), zandle.last_error())
        self.assertEqual(os.stat(raw).st_ino, os.stat(t.path("third")).st_ino)


def _clones(path):
    """Whether the file system under path shares extents (XFS, Btrfs)."""
    r = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return r.stdout.strip() in ("xfs", "btrfs")


class LoadingTest(unittest.TestCase):
    def run_python(self, code, env):
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_the_environment_variable_comes_first_and_is_not_second_guessed(self):
        env = dict(os.environ, ZANDLE_LIBRARY="/nonexistent/libzandle.so.0")
        r = self.run_python("import zandle\n"
                            "try:\n    zandle.scan(['.'])\n"
                            "except zandle.ZandleError as e:\n    print(e.message)\n", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("libzandle not found; tried: /nonexistent/libzandle.so.0", r.stdout)
        self.assertNotIn(";", r.stdout.split("tried: ")[1])  # and nothing else

    def test_the_build_tree_is_found_from_the_package(self):
        import ctypes.util
        if ctypes.util.find_library("zandle"):
            self.skipTest("an installed library would be found first")
        t = Tree(self)
        # a source checkout: the package in bindings/python, the project's
        # top CMakeLists.txt two levels above it
        shutil.copytree(os.path.dirname(zandle.__file__), t.path("src/bindings/python/zandle"))
        with open(t.path("src/CMakeLists.txt"), "w") as f:
            f.write("project(zandle VERSION 0.1.0)\n")
        os.makedirs(t.path("src/build-py"))
        os.symlink(os.path.realpath(os.environ["ZANDLE_LIBRARY"]),
                   t.path("src/build-py/libzandle.so.0"))
        env = {k: v for k, v in os.environ.items() if k not in ("ZANDLE_LIBRARY", "PYTHONPATH")}
        env["PYTHONPATH"] = t.path("src/bindings/python")
        env.pop("LD_LIBRARY_PATH", None)
        r = self.run_python("import zandle\nprint(zandle.library_path())\n", env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), t.path("src/build-py/libzandle.so.0"))


if __name__ == "__main__":
    unittest.main()
