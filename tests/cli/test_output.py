"""End-to-end tests of the tool's output formats, path lists, roots and exit
statuses, on real temporary trees (the environment is that of test_cli.py)."""

import json
import os
import unittest

from test_cli import Tree, host_document, run, tool_document, tool_request


def format_tree(test):
    """A small tree under t/: a group of four with a newline and a backslash
    in two names, a group of two, a unique file and an empty one."""
    t = Tree(test)
    t.file("t/d/a", b"same")
    t.file("t/d/b\nc", b"same")
    t.file("t/d/back\\slash", b"same")
    t.file("t/e/x,y", b"same")
    t.file("t/g/one", b"twice!")
    t.file("t/g/two", b"twice!")
    t.file("t/unique", b"only one")
    t.file("t/empty", b"")
    return t


class FormatTest(unittest.TestCase):
    def test_every_format_byte_for_byte(self):
        t = format_tree(self)
        doc = json.loads(host_document(tool_request("{}"), ["t"], cwd=t.root))
        # the backslash as the library writes the name (escaped once it escapes)
        bs = [f for f in doc["groups"][0]["files"] if "back" in f][0]
        self.assertEqual(bs, "t/d/back\\slash")  # as it is: the decoded path opens the file
        bs_json = json.dumps(bs)
        rows = [  # (arguments, standard output)
            (["--format", "fdupes"],
             b"t/d/a\nt/d/b\nc\nt/d/back\\slash\nt/e/x,y\n\nt/g/one\nt/g/two\n\n"),
            (["-0"], b"t/d/a\0t/d/b\nc\0t/d/back\\slash\0t/e/x,y\0\0t/g/one\0t/g/two\0\0"),
            (["--format=fdupes", "--print0"],
             b"t/d/a\0t/d/b\nc\0t/d/back\\slash\0t/e/x,y\0\0t/g/one\0t/g/two\0\0"),
            (["--format", "csv"],
             ("group,size,path,escaped\r\n1,4,t/d/a,0\r\n1,4,\"t/d/b\nc\",0\r\n1,4,%s,0\r\n"
              "1,4,\"t/e/x,y\",0\r\n2,6,t/g/one,0\r\n2,6,t/g/two,0\r\n" % bs).encode()),
            (["--format", "jsonl"],
             ('{"hash":"%s","size":4,"files":["t/d/a","t/d/b\\nc",%s,"t/e/x,y"]}\n'
              '{"hash":"%s","size":6,"files":["t/g/one","t/g/two"]}\n'
              % (doc["groups"][0]["hash"], bs_json, doc["groups"][1]["hash"])).encode()),
            (["--summary"],
             b"4 duplicate files in 2 groups, 18 B wasted (18 bytes)\n"
             b"7 files scanned, 1 path skipped: 1 below_min_size\n"),
            (["--summary", "--json"],
             b'{"duplicate_files":4,"groups":2,"wasted_bytes":18,"scanned_files":7,'
             b'"skipped":{"below_min_size":1}}\n'),
            (["--summary", "--format", "jsonl", "--min-size", "5"],
             b'{"duplicate_files":1,"groups":1,"wasted_bytes":6,"scanned_files":3,'
             b'"skipped":{"below_min_size":5}}\n'),
            (["--skipped", "--min-size", "5"],
             b"below_min_size\tt/d/a\nbelow_min_size\tt/d/b\\nc\n"
             b"below_min_size\tt/d/back\\\\slash\nbelow_min_size\tt/e/x,y\n"
             b"below_min_size\tt/empty\n"),
            (["--skipped", "--summary"],
             b"below_min_size\tt/empty\n"
             b"4 duplicate files in 2 groups, 18 B wasted (18 bytes)\n"
             b"7 files scanned, 1 path skipped: 1 below_min_size\n"),
            (["--skipped", "--format", "csv"],
             b"reason,path,escaped\r\nbelow_min_size,t/empty,0\r\n"),
            (["--skipped", "--format", "jsonl"], b'{"path":"t/empty","reason":"below_min_size"}\n'),
            (["--skipped", "--json"], b'[{"path":"t/empty","reason":"below_min_size"}]\n'),
            ([],
             b"4 files, 4 B (4 bytes) each:\n"
             b"  t/d/a\n  t/d/b\\nc\n  t/d/back\\\\slash\n  t/e/x,y\n\n"
             b"2 files, 6 B (6 bytes) each:\n  t/g/one\n  t/g/two\n\n"
             b"4 duplicate files in 2 groups, 18 B wasted (18 bytes)\n"
             b"7 files scanned, 1 path skipped: 1 below_min_size\n"),
        ]
        for args, out in rows:
            with self.subTest(args=args):
                r = run(args + ["t"], cwd=t.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, b"")

    def test_a_name_with_a_real_line_break_differs_from_one_with_backslash_n(self):
        t = Tree(self)
        t.file("a\\nb", b"same")
        t.file("a\nb", b"same")
        r = run([t.root])
        self.assertIn(("  %s/a\\nb\n  %s/a\\\\nb\n" % (t.root, t.root)).encode(), r.stdout)


class NameTest(unittest.TestCase):
    """Names that are not UTF-8 are found, shown escaped for people and
    documents, written as raw bytes for other programs, and acted on."""

    def tree(self):
        t = Tree(self)
        os.makedirs(t.path("t"))
        for name in (b"a", b"z\xff", b"b\\x41"):
            with open(os.path.join(t.root.encode(), b"t", name), "wb") as f:
                f.write(b"same")
        return t

    def test_every_format(self):
        t = self.tree()
        rows = [  # (arguments, standard output)
            (["--format", "fdupes"], b"t/a\nt/b\\x41\nt/z\xff\n\n"),
            (["-0"], b"t/a\0t/b\\x41\0t/z\xff\0\0"),
            # a UTF-8 name as it is, backslash and all; only the other escaped, and marked
            (["--format", "csv"], b"group,size,path,escaped\r\n1,4,t/a,0\r\n1,4,t/b\\x41,0\r\n"
                                  b"1,4,t/z\\xFF,1\r\n"),
            ([], b"3 files, 4 B (4 bytes) each:\n  t/a\n  t/b\\\\x41\n  t/z\\xFF\n\n"
                 b"2 duplicate files in 1 group, 8 B wasted (8 bytes)\n"
                 b"3 files scanned, nothing skipped\n"),
        ]
        for args, out in rows:
            with self.subTest(args=args):
                r = run(args + ["t"], cwd=t.root)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, b""))
        r = run(["--format", "jsonl", "t"], cwd=t.root)
        group = json.loads(r.stdout)
        self.assertEqual(group["files"], ["t/a", "t/b\\x41", "t/z\\xFF"])
        self.assertEqual(group["escaped"], [2])
        # A decoded path opens its file; a marked one does after undoing the escape.
        for i, f in enumerate(group["files"]):
            raw = (bytes.fromhex(f[-2:]) if i in group["escaped"] else b"") and \
                f[:-4].encode() + bytes.fromhex(f[-2:])
            with open(os.path.join(t.root.encode(), raw or f.encode()), "rb") as fh:
                self.assertEqual(fh.read(), b"same")
        r = run(["--json", "t"], cwd=t.root)
        self.assertEqual(tool_document(r.stdout)[0],
                         host_document(tool_request("{}"), ["t"], cwd=t.root))

    def test_roots_whose_names_are_not_utf8(self):
        # Named on the command line or in a list, as a file or a directory:
        # scanned like any other, and their paths written as typed.
        t = Tree(self)
        base = t.root.encode()
        os.makedirs(base + b"/d\xe9j\xe0")
        for rel in (b"d\xe9j\xe0/one", b"x\xff", b"plain"):
            with open(base + b"/" + rel, "wb") as f:
                f.write(b"same bytes")
        want = b"d\xe9j\xe0/one\nplain\nx\xff\n\n"
        r = run([b"d\xe9j\xe0", "plain", b"x\xff", "--format", "fdupes"], cwd=t.root)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, want)
        r = run(["--files-from", "-", "--null", "--format", "fdupes"], cwd=t.root,
                stdin=b"d\xe9j\xe0\0plain\0x\xff\0")
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", want))
        r = run(["--delete", "--yes", "plain", b"x\xff"], cwd=t.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(base + b"/x\xff"))
        self.assertTrue(os.path.exists(base + b"/plain"))

    def test_removal_of_a_name_that_is_not_utf8(self):
        t = self.tree()
        r = run(["--delete", "--yes", "--keep", "first", "t"], cwd=t.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(t.root.encode(), b"t"))), [b"a"])


class FilesFromTest(unittest.TestCase):
    def test_lists_of_paths(self):
        t = format_tree(self)
        fdupes = b"t/d/a\nt/d/b\nc\nt/d/back\\slash\nt/e/x,y\n\n"
        t.file("list", b"t/d\n\nt/e/x,y\nt/missing\n")
        t.file("list0", b"t/d/b\nc\0t/d/a\0\0t/e\0t/d/back\\slash\0")
        t.file("empty", b"")
        rows = [  # (arguments, stdin, exit status, stdout, stderr)
            (["--files-from", "list", "-0"], None, 0,
             b"t/d/a\0t/d/b\nc\0t/d/back\\slash\0t/e/x,y\0\0",
             b"zandle: warning: t/missing: No such file or directory, skipped\n"),
            (["--files-from", "list", "-q", "--format", "fdupes"], None, 0, fdupes, b""),
            (["--files-from=list0", "--null", "--format", "fdupes"], None, 0, fdupes, b""),
            (["--files-from", "-", "--format", "fdupes"], b"t/g/two\nt/g/one\n", 0,
             b"t/g/one\nt/g/two\n\n", b""),
            (["--files-from", "-", "--format", "fdupes", "t/g/one"], b"t/g/two", 0,
             b"t/g/one\nt/g/two\n\n", b""),
            (["--files-from", "empty", "--summary"], None, 0,
             b"0 duplicate files in 0 groups, 0 B wasted (0 bytes)\n"
             b"0 files scanned, nothing skipped\n", b""),
            (["--files-from", "empty", "--json"], None, 0,
             b'{"groups":[],"wasted_bytes":0,"scanned_files":0,"skipped":[],'
             b'"counted_once":{"duplicate_files":0,"groups":0,"wasted_bytes":0}}\n', b""),
            (["--files-from", "-", "-q"], b"nowhere\nt/nothing\n", 1, b"",
             b"zandle: nowhere: No such file or directory\n"
             b"zandle: t/nothing: No such file or directory\n"),
            (["--files-from", "no-list"], None, 2, b"",
             b"zandle: cannot read the list of --files-from no-list: No such file or directory\n"),
        ]
        for args, stdin, status, out, err in rows:
            with self.subTest(args=args):
                r = run(args, cwd=t.root, stdin=stdin)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))

    def test_lists_that_are_not_lists_of_paths(self):
        t = format_tree(self)
        long_line = b"t/d/a\n" + b"x" * 5000 + b"\nt/d/b\n"
        rows = [  # (arguments, stdin, the message after "zandle: --files-from LIST: ")
            (["--files-from", "/dev/zero"], None,
             "entry 1 holds a NUL byte (for a NUL-separated list add --null)"),
            (["--files-from", "/dev/zero", "--null"], None,
             "entry 4096 ends a long run of empty entries"),
            (["--files-from", "-"], long_line, "entry 2 is longer than any path (PATH_MAX)"),
            (["--files-from", "-"], b"t/d/a\nt/d\0b\n", "entry 2 holds a NUL byte"),
        ]
        for args, stdin, message in rows:
            with self.subTest(args=args, stdin=stdin and stdin[:20]):
                r = run(args, cwd=t.root, stdin=stdin, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.decode().startswith(
                    "zandle: --files-from %s: %s" % (args[1], message)), r.stderr)

    def test_a_long_list_streams(self):
        # Many paths in one list, many times the read buffer: each is taken
        # as it comes, the last one without its line end.
        t = Tree(self)
        names = ["d%02d/f%05d" % (i % 50, i) for i in range(20000)]
        for n in names[:2]:
            t.file(n, b"same")
        listed = "\n".join(names[:2] + [n + "-missing" for n in names[2:]])
        r = run(["--files-from", "-", "-q", "--format", "fdupes"], cwd=t.root,
                stdin=listed.encode())
        self.assertEqual(r.returncode, 0, r.stderr[-300:])
        self.assertEqual(r.stdout, ("%s\n%s\n\n" % tuple(names[:2])).encode())


class TotalsTest(unittest.TestCase):
    """One set of totals in every output: paths of one file count once."""

    def test_every_output_counts_hard_links_once(self):
        t = Tree(self)
        t.file("m/a", b"A" * 100000)
        os.link(t.path("m/a"), t.path("m/b"))
        t.file("m/c", b"A" * 100000)
        m = t.path("m")
        r = run(["--summary", m])
        self.assertEqual(r.stdout.decode().splitlines()[0],
                         "1 duplicate file in 1 group, 97.7 KiB wasted (100000 bytes), "
                         "hard links counted once")
        for fmt in ("json", "jsonl"):
            with self.subTest(fmt=fmt):
                got = json.loads(run(["--format", fmt, "--summary", m]).stdout)
                self.assertEqual((got["duplicate_files"], got["groups"], got["wasted_bytes"]),
                                 (1, 1, 100000))
        doc = json.loads(run(["--json", m]).stdout)
        self.assertEqual(doc["wasted_bytes"], 200000)  # the library's count of paths
        self.assertEqual(doc["counted_once"],
                         {"duplicate_files": 1, "groups": 1, "wasted_bytes": 100000})
        plan = run(["--dry-run", m]).stdout.decode()
        self.assertIn("1 duplicate file in 1 group, 97.7 KiB wasted (100000 bytes), "
                      "hard links counted once\n", plan)
        self.assertIn("freeing 97.7 KiB (100000 bytes)", plan)
        for args in ([], ["--format", "fdupes"], ["--format", "csv"], ["--json"], ["--summary"]):
            with self.subTest(args=args):
                self.assertEqual(run(["--exit-duplicates", "-q"] + args + [m]).returncode, 3)

    def test_links_of_one_file_are_no_duplicates(self):
        t = Tree(self)
        t.file("l/a", b"L" * 5000)
        os.link(t.path("l/a"), t.path("l/b"))
        os.link(t.path("l/a"), t.path("l/c"))
        l = t.path("l")
        r = run(["--exit-duplicates", l])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"0 duplicate files in 0 groups, 0 B wasted (0 bytes), hard links "
                      b"counted once\n", r.stdout)
        for args in (["--format", "fdupes"], ["--json"], ["--format", "jsonl", "--summary"],
                     ["--dry-run"], ["--delete", "--yes"]):
            with self.subTest(args=args):
                self.assertEqual(run(["--exit-duplicates", "-q"] + args + [l]).returncode, 0)
        got = json.loads(run(["--format", "json", "--summary", l]).stdout)
        self.assertEqual((got["duplicate_files"], got["groups"], got["wasted_bytes"]), (0, 0, 0))
        self.assertEqual(len(os.listdir(l)), 3)


class ExitTest(unittest.TestCase):
    def test_exit_statuses_and_what_goes_to_stderr(self):
        t = format_tree(self)
        t.file("u/one", b"1")
        t.file("u/two", b"22")
        os.makedirs(t.path("emptydir"))
        os.symlink("nowhere", t.path("dangling"))
        os.symlink("u/one", t.path("filelink"))
        rows = [  # (arguments, exit status, stdout matters, stderr)
            (["--exit-duplicates", "t"], 3, None, b""),
            (["--exit-duplicates", "-q", "--format", "fdupes", "t"], 3, None, b""),
            (["--exit-duplicates", "u"], 0, None, b""),
            (["--exit-duplicates", "emptydir"], 0, None, b""),
            (["t", "gone"], 0, None, b"zandle: warning: gone: does not exist, skipped\n"),
            (["-q", "t", "gone"], 0, None, b""),
            (["gone", "gone2/"], 1, b"",
             b"zandle: gone: does not exist\nzandle: gone2/: does not exist\n"),
            (["-q", "--json", "gone"], 1, b"", b"zandle: gone: does not exist\n"),
            (["--max-files", "3", "t"], 0, None,
             b"zandle: warning: stopped at --max-files 3; the results may be incomplete\n"),
            (["--max-files", "3", "-q", "t"], 0, None, b""),
            (["--max-files", "300", "t"], 0, None, b""),
            # a root that gives nothing to scan, alone: an error, not a warning
            (["dangling"], 1, b"", b"zandle: dangling: a symbolic link to nothing (dangling)\n"),
            (["filelink"], 1, b"",
             b"zandle: filelink: a symbolic link to a file, not followed (name the file)\n"),
            (["t", "filelink"], 0, None, b"zandle: warning: filelink: a symbolic link to a file, "
                                         b"not followed (name the file), skipped\n"),
            # an --exclude text that the root's own spelling holds
            (["-x", "t", "t"], 0, None,
             b"zandle: warning: --exclude t matches t itself: everything below it is excluded\n"),
            (["-x", "one", "u"], 0, None, b""),
            # totals only: the roots are judged alike, though the scan lists no paths
            (["--summary", "t", "gone"], 0, None,
             b"zandle: warning: gone: does not exist, skipped\n"),
            (["--summary", "--json", "gone", "dangling"], 1, b"",
             b"zandle: gone: does not exist\nzandle: dangling: a symbolic link to nothing "
             b"(dangling)\n"),
            (["--summary", "--exit-duplicates", "t"], 3, None, b""),
            (["--summary", "--exit-duplicates", "u"], 0, None, b""),
        ]
        for args, status, out, err in rows:
            with self.subTest(args=args):
                r = run(args, cwd=t.root)
                self.assertEqual(r.returncode, status, r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                self.assertEqual(r.stderr, err)

    def test_a_root_that_cannot_be_listed_counts_as_unreadable(self):
        t = Tree(self)
        t.file("closed/a", b"x")
        os.chmod(t.path("closed"), 0)
        self.addCleanup(os.chmod, t.path("closed"), 0o755)
        r = run(["closed"], cwd=t.root, nobody=os.geteuid() == 0)
        self.assertEqual((r.returncode, r.stderr), (1, b"zandle: closed: cannot be read\n"))


class RootTest(unittest.TestCase):
    def test_roots_are_printed_as_typed(self):
        t = Tree(self)
        t.file("t1/a/x", b"same")
        t.file("t1/b/x", b"same")
        t.symlink("t1", "t1link")
        t.symlink(t.path("t1"), "abslink")
        rows = [  # (root as typed, how its paths begin)
            ("t1", "t1/"),
            ("t1/", "t1/"),
            ("t1//", "t1/"),
            ("t1link", "t1link/"),
            ("t1link/", "t1link/"),
            ("abslink", "abslink/"),
            ("./t1link", "./t1link/"),
            (t.path("t1link"), t.path("t1link") + "/"),
        ]
        for root, prefix in rows:
            with self.subTest(root=root):
                r = run(["--format", "fdupes", root], cwd=t.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), "%sa/x\n%sb/x\n\n" % (prefix, prefix))
                # the document says the same, in the library's own shape
                r = run(["--json", root], cwd=t.root)
                expected = host_document(tool_request("{}"), ["t1"], cwd=t.root)
                self.assertEqual(tool_document(r.stdout)[0],
                                 expected.replace('"t1/', '"' + prefix))
        # a root link whose target is missing is still reported as typed
        t.symlink("nowhere", "dangling")
        r = run(["t1", "dangling"], cwd=t.root)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"zandle: warning: dangling: a symbolic link to nothing "
                                   b"(dangling), skipped\n")

    def test_removal_through_a_root_link_removes_under_its_target(self):
        t = Tree(self)
        t.file("t1/a/x", b"same")
        t.file("t1/b/x", b"same")
        t.symlink("t1", "t1link")
        # files to change are reached through the link's target, the root the
        # guard checks, and shown as typed
        r = run(["--dry-run", "t1link"], cwd=t.root)
        self.assertIn(b"  keep    t1link/a/x\n  delete  t1link/b/x\n", r.stdout)
        r = run(["--delete", "--yes", "t1link/"], cwd=t.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(t.files(), {"t1/a/x"})
        self.assertTrue(os.path.islink(t.path("t1link")))


if __name__ == "__main__":
    unittest.main()
