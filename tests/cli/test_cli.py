"""End-to-end tests of the zandle tool on real temporary trees.

CTest passes the built binaries in the environment:
  ZANDLE_CLI        the tool
  ZANDLE_JSON_HOST  a minimal C host that prints the library's document
  ZANDLE_HEADER     include/zandle.h (for the version)
  ZANDLE_SANITIZE   the sanitizer of this build, if any
"""

import json
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("ZANDLE_CLI", "")
HOST = os.environ.get("ZANDLE_JSON_HOST", "")
HEADER = os.environ.get("ZANDLE_HEADER", "")
SANITIZED = bool(os.environ.get("ZANDLE_SANITIZE"))


class Tree:
    """A temporary directory tree, removed on cleanup."""

    def __init__(self, test):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="zandle-cli-"))
        os.chmod(self.root, 0o755)
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def file(self, rel, data, mtime=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def symlink(self, target, rel):
        os.symlink(target, self.path(rel))

    def files(self):
        out = set()
        for d, _, names in os.walk(self.root):
            out.update(os.path.relpath(os.path.join(d, n), self.root) for n in names)
        return out


def as_nobody():
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


def run(args, cwd=None, timeout=120, stdin=None, nobody=False):
    """Runs the tool detached from any terminal: no tty on stdin, stdout,
    stderr, and no controlling terminal for /dev/tty. stdin, if given, is
    the bytes it reads; nobody runs it as that user."""
    feed = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    return subprocess.run([CLI] + args, cwd=cwd, capture_output=True, timeout=timeout,
                          start_new_session=True, preexec_fn=as_nobody if nobody else None,
                          **feed)


def run_on_pty(args, cwd=None, reply=None, interrupt_on=None, meddle=None, timeout=120):
    """Runs the tool with a pseudo-terminal as stdin, stdout and stderr.
    reply is typed once the confirmation prompt shows, after meddle() when
    given; SIGINT is sent once interrupt_on has been printed. Returns (exit
    status, output)."""
    master, slave = os.openpty()
    p = subprocess.Popen([CLI] + args, cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    out = b""
    replied = interrupted = False
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the last writer has gone
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            if reply is not None and not replied and b"[y/N]" in out:
                if meddle is not None:
                    meddle()
                os.write(master, reply)
                replied = True
            if interrupt_on is not None and not interrupted and interrupt_on in out:
                p.send_signal(signal.SIGINT)
                interrupted = True
            if time.monotonic() > deadline:
                p.kill()
                raise AssertionError("the tool did not end: %r" % out[-300:])
        rc = p.wait(timeout=timeout)
    finally:
        os.close(master)
        if p.poll() is None:
            p.kill()
    return rc, out.decode("utf-8", "replace").replace("\r\n", "\n")


# The request options the tool always sends: unreadable files are reported,
# names that are not UTF-8 are walked and written escaped (and marked), the
# roots travel escaped.
TOOL_OPTIONS = {"report_unreadable": True, "non_utf8_names": "mark", "escaped_roots": True}


def tool_request(options_json):
    """The options text of a request the tool makes for these options."""
    options = json.loads(options_json)
    options.update(TOOL_OPTIONS)
    return json.dumps(options)


def host_document(options_json, dirs, cwd=None):
    r = subprocess.run([HOST, options_json, json.dumps(dirs)], cwd=cwd, capture_output=True,
                       timeout=120)
    if r.returncode != 0:
        raise AssertionError("json_host failed: %s" % r.stderr.decode())
    return r.stdout.decode()


def tool_document(stdout):
    """--json's output parted: the library's document as the library wrote
    it, and the "counted_once" totals the tool adds as its last member."""
    m = re.fullmatch(r'(.*),"counted_once":(\{[^{}]*\})\}\n', stdout.decode(), re.S)
    if not m:
        raise AssertionError("no counted_once at the end: %r" % stdout[-200:])
    return m.group(1) + "}", json.loads(m.group(2))


def header_version():
    with open(HEADER) as f:
        text = f.read()
    parts = [re.search(r"#define ZANDLE_VERSION_%s (\d+)" % k, text).group(1)
             for k in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class ReportTest(unittest.TestCase):
    def test_report_lists_groups_then_the_summary(self):
        t = Tree(self)
        for d in ("a", "b", "c"):
            t.file(d + "/one", b"x" * 1536)
        t.file("a/two", b"hello\n")
        t.file("b/two", b"hello\n")
        t.file("a/odd\nname", b"q" * 10)  # shown escaped, on one line
        t.file("b/ten", b"q" * 10)
        t.file("b/quo\"te\\\u00e9\x01", b"q" * 10)  # the backslash and control byte escaped
        t.file("unique", b"only once")
        t.file("empty", b"")
        t.symlink("a/one", "link")
        r = run([t.root])
        R = t.root
        self.assertEqual(r.stdout.decode(),
                         "2 files, 6 B (6 bytes) each:\n"
                         f"  {R}/a/two\n"
                         f"  {R}/b/two\n"
                         "\n"
                         "3 files, 10 B (10 bytes) each:\n"
                         f"  {R}/a/odd\\nname\n"
                         f"  {R}/b/quo\"te\\\\\u00e9\\x01\n"
                         f"  {R}/b/ten\n"
                         "\n"
                         "3 files, 1.5 KiB (1536 bytes) each:\n"
                         f"  {R}/a/one\n"
                         f"  {R}/b/one\n"
                         f"  {R}/c/one\n"
                         "\n"
                         "5 duplicate files in 3 groups, 3.0 KiB wasted (3098 bytes)\n"
                         "9 files scanned, 2 paths skipped: 1 below_min_size, 1 symlink\n")
        self.assertEqual(r.stderr, b"")  # no progress line without a terminal
        self.assertEqual(r.returncode, 0)

        # --verbose lists the skipped paths between the groups and the summary
        r = run(["--verbose", "--min-size", "7", t.root])
        self.assertTrue(r.stdout.decode().endswith(
            f"  {R}/c/one\n"
            "\n"
            f"Skipped {R}/a/two: below_min_size\n"
            f"Skipped {R}/b/two: below_min_size\n"
            f"Skipped {R}/empty: below_min_size\n"
            f"Skipped {R}/link: symlink\n"
            "\n"
            "4 duplicate files in 2 groups, 3.0 KiB wasted (3092 bytes)\n"
            "7 files scanned, 4 paths skipped: 3 below_min_size, 1 symlink\n"), r.stdout)

    def test_no_duplicates_and_the_current_directory_by_default(self):
        t = Tree(self)
        t.file("a", "one")
        t.file("b", "two")
        r = run([], cwd=t.root)
        self.assertEqual(r.stdout.decode(),
                         "0 duplicate files in 0 groups, 0 B wasted (0 bytes)\n"
                         "2 files scanned, nothing skipped\n")
        self.assertEqual(r.returncode, 0)

    def test_missing_root_is_reported_and_skipped(self):
        t = Tree(self)
        t.file("a", "same")
        t.file("b", "same")
        r = run([t.path("nowhere"), t.root])
        self.assertEqual(r.returncode, 0)
        self.assertIn("nowhere: does not exist", r.stderr.decode())
        self.assertIn("1 path skipped: 1 root_missing", r.stdout.decode())


class JsonTest(unittest.TestCase):
    def test_json_is_the_library_document(self):
        t = Tree(self)
        t.file("a/big1", b"k" * 2048)
        t.file("a/big2", b"k" * 2048)
        t.file("a/small1", b"tiny")
        t.file("sub/small2", b"tiny")
        t.file("sub/zz/quote\"back\\slash\nnl", b"tiny")
        # written back from the read results: every escape as the library's
        t.file("sub/ctl\x01\x1f\x7f\tx", b"tiny")
        t.file("sub/caf\u00e9 \u2603/\U0001f600", b"tiny")
        t.file(os.fsdecode(b"sub/raw\xff\xfe"), b"tiny")
        t.file("b/empty1", b"")
        t.file("b/empty2", b"")
        t.file("b/near1", b"m" * 70000 + b"1")
        t.file("b/near2", b"m" * 70000 + b"2")
        t.symlink("../a", "b/dirlink")
        t.symlink("../a/big1", "b/filelink")
        R = t.root
        rows = [  # (tool arguments, the same request as options and dirs)
            ([R], "{}", [R]),  # the tool's default of threads 0 changes nothing
            (["--min-size", "0", R], '{"min_size":0}', [R]),
            (["--min-size", "2K", R], '{"min_size":2048}', [R]),
            (["-x", "sub", "--exclude", "near", R], '{"exclude":["sub","near"]}', [R]),
            (["-L", R], '{"follow_symlinks":true}', [R]),
            (["--max-files", "3", R], '{"max_files":3}', [R]),
            (["-j", "1", R + "/a", R + "/sub"], '{"threads":1}', [R + "/a", R + "/sub"]),
            (["--threads=4", "-q"], '{"threads":4}', ["."]),  # relative paths, from cwd
            # --opt=value, bundled short flags with a value at the end, a later value wins
            (["--min-size=2K", "-qLj1", "--max-files", "9", "--max-files=4", R],
             '{"min_size":2048,"follow_symlinks":true,"threads":1,"max_files":4}', [R]),
            # the walk's filters
            (["--max-size", "4K", R], '{"max_size":4096}', [R]),
            (["--name", "*1", "--name=**/zz/*", R], '{"include":["*1","**/zz/*"]}', [R]),
            (["-1", R], '{"one_file_system":true}', [R]),
            (["--exclude-glob", "near*", "--exclude-glob=**/zz", R],
             '{"exclude_glob":["near*","**/zz"]}', [R]),
            (["--format", "json", "--one-file-system", R], '{"one_file_system":true}', [R]),
        ]
        for args, options, dirs in rows:
            with self.subTest(args=args):
                r = run(["--json"] + args, cwd=R)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(tool_document(r.stdout)[0],
                                 host_document(tool_request(options), dirs, cwd=R))
                json.loads(r.stdout)


class ExcludeGlobTest(unittest.TestCase):
    def test_a_glob_excludes_what_a_substring_would_overreach(self):
        t = Tree(self)
        for rel in (".git/x", ".github/x", "src/.git/x", "src/y"):
            t.file(rel, b"same bytes")
        rows = [  # (filter, what stays in the group)
            (["-x", ".git"], ["src/y"]),  # the substring takes .github too
            (["--exclude-glob", ".git"], [".github/x", "src/y"]),
            (["--exclude-glob", "**/.git"], [".github/x", "src/y"]),
            (["--exclude-glob", "src/.git"], [".git/x", ".github/x", "src/y"]),
        ]
        for args, kept in rows:
            with self.subTest(args=args):
                r = run(args + ["--format", "fdupes", "."], cwd=t.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = sorted(os.path.relpath(p.decode(), ".") for p in r.stdout.split(b"\n") if p)
                self.assertEqual(got, kept if len(kept) > 1 else [])


class UsageTest(unittest.TestCase):
    def test_bad_command_lines_exit_2_with_a_message_and_the_usage(self):
        rows = [  # (arguments, part of the message)
            (["--bogus"], "unknown option '--bogus'"),
            (["-Z"], "unknown option '-Z'"),
            (["--min-size"], "option '--min-size' needs a value"),
            (["--min-size", "12Q"], "invalid size '12Q'"),
            (["--min-size", "-1"], "invalid size '-1'"),
            (["--min-size", "9999999999G"], "invalid size"),  # beyond 63 bits
            (["--threads", "two"], "invalid number 'two' for --threads"),
            (["-j"], "option '-j' needs a value"),
            (["--max-files", "1.5"], "invalid number '1.5' for --max-files"),
            (["--keep", "biggest"], "invalid value 'biggest' for --keep"),
            (["--json", "--delete"], "--json cannot be combined"),
            (["--json=yes"], "option '--json' takes no value"),
            ([""], "empty path"),
            (["--max-size", "1KQ"], "invalid size '1KQ' for --max-size"),
            (["--min-size", "1.5M"], "invalid size '1.5M' for --min-size"),
            (["--min-size", "M"], "invalid size 'M'"),
            (["--min-size", "9300000TB"], "invalid size"),  # beyond 63 bits
            (["--max-files", "2147483648"], "invalid number '2147483648' for --max-files"),
            (["--format", "xml"], "invalid value 'xml' for --format"),
            (["--format"], "option '--format' needs a value"),
            (["-0", "--format", "csv"], "--print0 works only with --format fdupes"),
            (["--summary", "--format", "fdupes"],
             "--summary cannot be combined with --format fdupes"),
            (["--summary", "--format=csv"], "--summary cannot be combined with --format csv"),
            (["--skipped", "-0"], "--skipped cannot be combined with --format fdupes"),
            (["--skipped", "--summary", "--json"], "--summary and --skipped go together only"),
            (["--format", "csv", "--dry-run"],
             "--format csv cannot be combined with --delete or --dry-run"),
            (["--format=json", "--delete"], "--json cannot be combined"),
            (["--null"], "--null needs --files-from"),
            (["--files-from"], "option '--files-from' needs a value"),
            (["--name", b"\xff"], "pattern for --name is not valid UTF-8"),
            (["--delete", "--yes"], "--delete needs the PATH to work on"),
            (["--delete", "-y", "-q"], "--delete needs the PATH to work on"),
            (["--print0=1"], "option '--print0' takes no value"),
            # accepted once and then doing nothing
            (["--yes", "."], "--yes needs --delete or --link (or --dry-run"),
            (["--log", "l", "."], "--log needs --delete or --link"),
            (["--prefer", ".", "."], "--prefer needs --delete or --link"),
            (["--protect", ".", "."], "--protect needs --delete or --link"),
            (["--no-recompare", "."], "--no-recompare needs --delete or --link"),
            (["--summary", "--delete", "."], "--summary cannot be combined with --delete, --link"),
            (["--skipped", "--link", "hard", "."], "--skipped cannot be combined with --delete"),
            (["--summary", "--dry-run", "."], "--summary cannot be combined"),
            (["--min-size", "2K", "--max-size", "1K"],
             "--min-size (2048 bytes) is above --max-size (1024 bytes)"),
        ]
        # In an empty directory of its own: a row that stopped being refused
        # must find nothing to scan, let alone to remove.
        empty = tempfile.mkdtemp(prefix="zandle-cli-usage-")
        self.addCleanup(os.rmdir, empty)
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args, cwd=empty)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode("utf-8", "replace")
                first, rest = err.split("\n", 1)
                self.assertTrue(first.startswith("zandle: "), first)
                self.assertIn(message, first)
                self.assertTrue(rest.startswith("Usage: zandle [OPTIONS] [PATH...]"), rest)

    def test_sizes_take_binary_and_decimal_units(self):
        t = Tree(self)
        for n in (999, 1000, 1024, 1500000, 1 << 20):
            t.file("s%d/a" % n, b"z" * n)
            t.file("s%d/b" % n, b"z" * n)
        rows = [  # (--min-size, bytes)
            ("1000", 1000), ("1k", 1024), ("1K", 1024), ("1KiB", 1024), ("1KB", 1000),
            ("1kb", 1000), ("1M", 1 << 20), ("1MB", 1000000), ("1.5MB", None), ("1G", 1 << 30),
            ("1GB", 10 ** 9), ("1T", 1 << 40), ("1TB", 10 ** 12), ("0", 0),
        ]
        for text, size in rows:
            with self.subTest(size=text):
                r = run(["--json", "--min-size", text, t.root])
                if size is None:
                    self.assertEqual(r.returncode, 2)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                expected = host_document(tool_request('{"min_size":%d}' % size), [t.root])
                self.assertEqual(tool_document(r.stdout)[0], expected)

    def test_help_and_version(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"Usage: zandle"))
        for flag in (b"--min-size", b"--exclude", b"--follow-symlinks", b"--max-files",
                     b"--threads", b"--json", b"--quiet", b"--delete", b"--keep", b"--dry-run",
                     b"--yes", b"--version", b"--format", b"--print0", b"--summary",
                     b"--skipped", b"--exit-duplicates", b"--max-size", b"--one-file-system",
                     b"--name", b"--files-from", b"--null"):
            self.assertIn(flag + b" ", r.stdout)
        # every option on one line of its own, with its description
        options = [l for l in r.stdout.decode().splitlines() if re.match(r"^  (-| +--)", l)]
        self.assertIn(b"\nExit status: 0 done; 1 the scan failed, every PATH was missing or "
                      b"unreadable,\n", r.stdout)
        for line in options:
            # a value that may be left out is written --name[=VALUE]
            self.assertRegex(line, r"^  (-\w, |    )--[a-z0-9-]+( [A-Z]+|\[=[A-Z]+\])?  +\S",
                             line)
        r = run(["-V"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), "zandle %s\n" % header_version())

    def test_options_end_at_double_dash(self):
        t = Tree(self)
        t.file("-odd/a", "same")
        t.file("-odd/b", "same")
        r = run(["--json", "--", "-odd"], cwd=t.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["groups"][0]["files"], ["-odd/a", "-odd/b"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop to another user")
    @unittest.skipIf(SANITIZED, "sanitizer runtimes start threads of their own")
    def test_a_scan_that_fails_exits_1_with_the_library_message(self):
        t = Tree(self)
        t.file("a", "x")
        nobody = pwd.getpwnam("nobody")

        def no_threads():
            import resource
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))

        r = subprocess.run([CLI, t.root], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60, preexec_fn=no_threads)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), "zandle: cannot start the scan: pthread_create failed\n")


def removal_tree(test):
    """Two groups whose members differ in order, age and name length, and
    one unique file."""
    t = Tree(test)
    t.file("g1/a_long_name", b"1" * 100, mtime=2000)
    t.file("g1/b", b"1" * 100, mtime=1500)
    t.file("g1/c_mid", b"1" * 100, mtime=3000)
    t.file("g1/d_mid2", b"1" * 100, mtime=1000)
    t.file("g2/x1", b"2" * 200, mtime=5000)
    t.file("g2/x2", b"2" * 200, mtime=4000)
    t.file("solo", b"3" * 300)
    return t


class RemovalTest(unittest.TestCase):
    G1 = ["g1/a_long_name", "g1/b", "g1/c_mid", "g1/d_mid2"]
    G2 = ["g2/x1", "g2/x2"]

    def test_dry_run_plans_by_keep_rule_and_removes_nothing(self):
        t = removal_tree(self)
        rows = [  # (--keep, member kept in g1, in g2)
            (None, "g1/a_long_name", "g2/x1"),  # default: first
            ("first", "g1/a_long_name", "g2/x1"),
            ("newest", "g1/c_mid", "g2/x1"),
            ("oldest", "g1/d_mid2", "g2/x2"),
            ("shortest", "g1/b", "g2/x1"),  # g2: equal lengths, the first wins
        ]
        before = t.files()
        for keep, kept1, kept2 in rows:
            with self.subTest(keep=keep):
                args = ["--dry-run"] + (["--keep", keep] if keep else []) + [t.root]
                r = run(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout.decode()
                lines = []
                for group, kept in ((self.G1, kept1), (self.G2, kept2)):
                    for m in group:
                        lines.append("  %-7s %s/%s" % ("keep" if m == kept else "delete",
                                                       t.root, m))
                plan = [l for l in out.splitlines() if l.startswith("  ")]
                self.assertEqual(plan, lines)
                self.assertIn("Plan: remove 4 files from 2 groups, freeing 500 B (500 bytes)\n",
                              out)
                self.assertTrue(out.endswith("Dry run: nothing removed.\n"))
                self.assertEqual(t.files(), before)

    def test_delete_keep_newest_leaves_one_member_of_each_group(self):
        t = removal_tree(self)
        r = run(["--delete", "--keep", "newest", "--yes", t.root])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertTrue(r.stdout.decode().endswith("Removed 4 files, freed 500 B (500 bytes).\n"))
        self.assertEqual(t.files(), {"g1/c_mid", "g2/x1", "solo"})
        again = json.loads(run(["--json", t.root]).stdout)
        self.assertEqual(again["groups"], [])

    def test_refusals_are_reported_and_the_rest_goes_on(self):
        t = Tree(self)
        outside = Tree(self)  # never scanned
        outside.file("target", b"y" * 300)
        outside.file("dir/inner", b"z" * 400)
        t.file("aa", b"y" * 300)
        t.symlink(outside.path("target"), "l")    # a link, listed under -L; never kept
        t.file("c", b"z" * 400)
        t.symlink(outside.path("dir"), "d")       # d/inner resolves outside the roots
        t.file("e", b"w" * 500)
        t.file("f", b"w" * 500)
        r = run(["-L", "--delete", "--keep", "shortest", "--yes", t.root])
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertIn("zandle: left %s alone: is a symbolic link\n" % t.path("l"), err)
        self.assertIn("zandle: left %s alone: a directory on its path is a symbolic link\n"
                      % t.path("d/inner"), err)
        self.assertTrue(r.stdout.decode().endswith(
            "Removed 1 file, freed 500 B (500 bytes); left alone 2 (1 a directory on its path "
            "is a symbolic link, 1 is a symbolic link).\n"), r.stdout)
        self.assertEqual(t.files(), {"aa", "c", "e", "l"})
        self.assertTrue(os.path.islink(t.path("l")))
        self.assertEqual(outside.files(), {"target", "dir/inner"})

    def test_delete_without_a_terminal_or_yes_refuses_before_scanning(self):
        t = removal_tree(self)
        before = t.files()
        r = run(["--delete", t.root])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn("--yes", r.stderr.decode())
        self.assertEqual(t.files(), before)

    def test_confirmation_on_a_terminal(self):
        rows = [  # (typed answer, files left)
            (b"n\n", None),  # None: all of them
            (b"\n", None),   # the default is no
            (b"y\n", {"g1/a_long_name", "g2/x1", "solo"}),
        ]
        for answer, left in rows:
            with self.subTest(answer=answer):
                t = removal_tree(self)
                before = t.files()
                rc, out = run_on_pty(["--delete", t.root], reply=answer)
                self.assertEqual(rc, 0, out)
                self.assertIn("Remove 4 files? [y/N] ", out)
                if left is None:
                    self.assertIn("Nothing removed.", out)
                    self.assertEqual(t.files(), before)
                else:
                    self.assertIn("Removed 4 files", out)
                    self.assertEqual(t.files(), left)

    def test_ctrl_c_at_the_prompt_removes_nothing(self):
        t = removal_tree(self)
        before = t.files()
        rc, out = run_on_pty(["--delete", t.root], interrupt_on=b"[y/N]")
        self.assertEqual(rc, 130, out)
        self.assertTrue(out.endswith("Remove 4 files? [y/N] \n"), out)
        self.assertEqual(t.files(), before)


class TerminalTest(unittest.TestCase):
    def test_progress_line_on_a_terminal_unless_quiet(self):
        t = Tree(self)
        t.file("a", "same")
        t.file("b", "same")
        rc, out = run_on_pty([t.root])
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"\rzandle: (collecting files|grouping|writing) +\d+%  \d+\.\ds")
        # cleared before the report: blanks, then back to the line's start
        self.assertRegex(out, r"\r +\r2 files, 4 B \(4 bytes\) each:\n")
        rc, out = run_on_pty(["--quiet", t.root])
        self.assertEqual(rc, 0)
        self.assertNotIn("\r", out)
        self.assertTrue(out.startswith("2 files, 4 B (4 bytes) each:\n"), out)

    def test_ctrl_c_cancels_the_scan_and_exits_130_without_a_report(self):
        t = Tree(self)
        for name in ("a", "b"):
            with open(t.path(name), "wb") as f:
                f.truncate(16 << 30)  # sparse: costs no space, takes long to hash
        start = time.monotonic()
        rc, out = run_on_pty([t.root], interrupt_on=b"grouping")
        self.assertEqual(rc, 130, out)
        self.assertNotIn("duplicate", out)
        self.assertNotIn("files,", out)
        # ended by the cancel, long before 32 GiB could have been hashed
        self.assertLess(time.monotonic() - start, 60)

    def test_the_line_tells_how_much_is_read_and_how_long_is_left(self):
        t = Tree(self)
        for name in ("a", "b"):
            with open(t.path(name), "wb") as f:
                f.truncate(16 << 30)  # sparse: read at memory speed, for seconds
        rc, out = run_on_pty([t.root], interrupt_on=b" left")
        self.assertEqual(rc, 130, out)
        self.assertRegex(out, r"\rzandle: grouping +\d+%  \d+\.\ds  contents: [\d.]+ [KMG]?i?B "
                              r"of 32\.0 GiB, [012] of 2 files, about (\d+\.\ds|\d+:\d\d) left")

    def test_stats_give_the_stage_times(self):
        t = Tree(self)
        t.file("a", "same")
        t.file("b", "same")
        plain = run(["--json", t.root])
        r = run(["--stats", "--json", t.root])
        self.assertEqual((r.returncode, r.stdout), (0, plain.stdout))
        self.assertRegex(r.stderr.decode(), r"^zandle: stage times: walk \d+\.\d{3}s, partial "
                         r"\d+\.\d{3}s, contents \d+\.\d{3}s, confirm \d+\.\d{3}s, results "
                         r"\d+\.\d{3}s\n$")



class CacheTest(unittest.TestCase):
    def cache_run(self, args, xdg):
        env = dict(os.environ, XDG_CACHE_HOME=xdg)
        return subprocess.run([CLI] + args, capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL, start_new_session=True, env=env)

    def test_the_default_cache_and_one_named(self):
        t = Tree(self)
        t.file("a/x", "same")
        t.file("b/x", "same")
        xdg = Tree(self)
        time.sleep(0.03)  # older than the scan's start: recorded
        plain = run(["--json", t.root])
        for args in (["--cache"], ["--cache=" + xdg.path("mine.db")]):
            with self.subTest(args=args):
                first = self.cache_run(args + ["--json", t.root], xdg.root)
                again = self.cache_run(args + ["--json", t.root], xdg.root)
                self.assertEqual((first.returncode, again.returncode), (0, 0), again.stderr)
                self.assertEqual(again.stderr, b"")
                doc = json.loads(again.stdout)
                self.assertEqual(doc["cache"]["groups_reused"], 1)
                del doc["cache"]
                self.assertEqual(doc, json.loads(plain.stdout))
        st = os.stat(xdg.path("zandle"))
        self.assertEqual(st.st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(xdg.path("zandle/cache.db")))
        # the value only after '=': a PATH after --cache is scanned
        r = self.cache_run(["--cache", "--no-cache", "--json", t.root], xdg.root)
        self.assertEqual(json.loads(r.stdout), json.loads(plain.stdout))

    def test_a_file_that_is_no_cache_is_left_alone_with_a_warning(self):
        t = Tree(self)
        t.file("a/x", "same")
        t.file("b/x", "same")
        notes = t.file("notes.txt", "my notes")
        r = run(["--cache=" + notes, t.path("a"), t.path("b")])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"zandle: warning: cache " + notes.encode() +
                      b" not used: not a zandle cache\n", r.stderr)
        with open(notes) as f:
            self.assertEqual(f.read(), "my notes")
        r = run(["-q", "--cache=" + notes, t.path("a"), t.path("b")])
        self.assertEqual(r.stderr, b"")

if __name__ == "__main__":
    unittest.main()
