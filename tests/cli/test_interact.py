"""End-to-end tests of acting from a terminal: the choice per group of
--interactive and the progress line of the actions, through a
pseudo-terminal.

CTest passes ZANDLE_CLI (the tool) in the environment.
"""

import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import CLI, Tree, run, run_on_pty  # noqa: E402

PROMPT = b"Keep which? ["


def converse(args, answers, meddle=None, interrupt_at=None, timeout=60):
    """Runs the tool on a pseudo-terminal and types answers[i] at the i-th
    question; calls meddle(i) just before typing the i-th answer, and sends
    SIGINT instead of the answer at question interrupt_at. Returns (exit
    status, output)."""
    master, slave = os.openpty()
    p = subprocess.Popen([CLI] + args, stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    out = b""
    asked = 0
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
            if out.count(PROMPT) > asked:
                if meddle is not None:
                    meddle(asked)
                if asked == interrupt_at:
                    p.send_signal(signal.SIGINT)
                elif asked < len(answers):
                    os.write(master, answers[asked])
                else:
                    os.write(master, b"\x04")  # the end of input
                asked += 1
            if time.monotonic() > deadline:
                p.kill()
                raise AssertionError("the tool did not end: %r" % out[-300:])
        rc = p.wait(timeout=timeout)
    finally:
        os.close(master)
        if p.poll() is None:
            p.kill()
    return rc, out.decode("utf-8", "replace").replace("\r\n", "\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InteractiveTest(unittest.TestCase):
    def tree(self):
        t = Tree(self)
        for d in ("a", "b", "c"):
            t.file("r/%s/one" % d, b"1" * 100)  # group 1: three copies
        for d in ("a", "b"):
            t.file("r/%s/two" % d, b"2" * 200)  # group 2: two copies
        t.file("r/a/three", b"3" * 300)         # group 3: two copies
        t.file("r/c/three", b"3" * 300)
        return t

    def test_each_answer(self):
        # The groups come largest first (--sort size), their members by path.
        rows = [  # (answers, what is left)
            # the second stays; the group skipped; Enter: the planned copy
            ([b"2\n", b"s\n", b"\n"], {"r/c/three", "r/a/two", "r/b/two", "r/a/one"}),
            ([b"1\n", b"2\n", b"3\n"], {"r/a/three", "r/b/two", "r/c/one"}),
            # a wrong answer is asked again; q ends with what was done
            ([b"9\n", b"x\n", b"1\n", b"q\n"],
             {"r/a/three", "r/a/two", "r/b/two", "r/a/one", "r/b/one", "r/c/one"}),
        ]
        for answers, left in rows:
            with self.subTest(answers=answers):
                t = self.tree()
                rc, out = converse(["--interactive", "--delete", "--sort", "size",
                                    "--keep", "first", t.path("r")], answers)
                self.assertEqual(rc, 0, out)
                self.assertEqual(t.files(), left, out)
                self.assertIn("Group 1 of 3: 2 files, 300 B (300 bytes) each:\n", out)
                self.assertIn("    1  keep    %s\n" % t.path("r/a/three"), out)
                self.assertIn("    2  delete  %s\n" % t.path("r/c/three"), out)
        self.assertIn("zandle: answer with one of the numbers shown, Enter, s or q\n", out)
        self.assertIn("Removed 1 file, freed 300 B (300 bytes).\n", out)

    def test_nothing_changes_before_the_answer_and_a_later_change_is_left_alone(self):
        t = self.tree()
        seen = []

        def meddle(i):
            # at each question, every file of the later groups is still there
            seen.append(len(t.files()))
            if i == 1:
                t.file("r/b/two", b"E" * 200)  # edited while its group is asked

        rc, out = converse(["--interactive", "--delete", "--sort", "size", t.path("r")],
                           [b"\n", b"1\n", b"\n"], meddle=meddle)
        self.assertEqual(seen, [7, 6, 6])
        self.assertEqual(rc, 1, out)
        self.assertIn("zandle: left %s alone: changed since the scan\n" % t.path("r/b/two"), out)
        self.assertEqual(read(t.path("r/b/two")), b"E" * 200)

    def test_ctrl_c_and_the_end_of_input_stop_between_groups(self):
        for how in ("interrupt", "eof"):
            with self.subTest(how=how):
                t = self.tree()
                rc, out = converse(["--interactive", "--link", "hard", "--sort", "size",
                                    t.path("r")], [b"\n"],
                                   interrupt_at=1 if how == "interrupt" else None)
                self.assertEqual(rc, 130 if how == "interrupt" else 0, out)
                self.assertEqual(len(t.files()), 7)
                self.assertEqual(os.stat(t.path("r/a/three")).st_ino,
                                 os.stat(t.path("r/c/three")).st_ino)
                self.assertNotEqual(os.stat(t.path("r/a/two")).st_ino,
                                    os.stat(t.path("r/b/two")).st_ino)

    def test_refusals(self):
        t = self.tree()
        rows = [
            (["--interactive"], "--interactive needs --delete or --link"),
            (["--interactive", "--delete", "--yes"], "--interactive cannot be combined with --yes"),
            (["--interactive", "--delete", "--dry-run"],
             "--interactive cannot be combined with --dry-run"),
            (["--interactive", "--delete", "--format", "sh"],
             "--interactive cannot be combined with --format sh"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = run(args + [t.path("r")])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
        # no terminal to ask on: refused before the scan, nothing changed
        r = run(["--interactive", "--delete", t.path("r")])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"asks for confirmation on a terminal", r.stderr)
        self.assertEqual(len(t.files()), 7)


class ActProgressTest(unittest.TestCase):
    def test_a_progress_line_on_a_terminal_unless_quiet(self):
        t = Tree(self)
        for i in range(200):
            t.file("r/a/%03d" % i, b"%06d" % i)
            t.file("r/b/%03d" % i, b"%06d" % i)
        rc, out = run_on_pty(["--delete", "--yes", t.path("r")])
        self.assertEqual(rc, 0, out)
        self.assertIn("zandle: removing 1/200  0%  6 B freed", out)
        # cleared before the outcome
        self.assertRegex(out, r"\r +\rRemoved 200 files, freed 1\.2 KiB \(1200 bytes\)\.\n")
        # not with -q, nor without a terminal
        for i in range(200):
            t.file("r/b/%03d" % i, b"%06d" % i)
        rc, out = run_on_pty(["-q", "--delete", "--yes", t.path("r")])
        self.assertNotIn("zandle: removing", out)
        for i in range(200):
            t.file("r/b/%03d" % i, b"%06d" % i)
        r = run(["--delete", "--yes", t.path("r")])
        self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    unittest.main()
