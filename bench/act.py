#!/usr/bin/python3
"""The act block of the benchmark: acting on duplicates, side by side with
the peers that remove and link.

usage: act.py --zandle BIN [--runs N] [--quick] [--dir DIR] [--pairs-small N]
              [--pairs-large N] [--results FILE] [--note TEXT]

Each case is a tree of pairs of equal files, a/I and b/I, every pair's bytes
its own, made anew before every measured run (and written out with sync, so
that a run starts on a quiet disk): 2000 pairs of 4 KiB files and 200 pairs
of 8 MiB files (--quick: 200 and 10). On each tree the tools remove (zandle
--delete --yes, jdupes -d -N, fdupes -d -N) or hard-link (zandle --link hard
--yes, jdupes -L) every duplicate, scan included. Every case runs on a quiet
file system and on a busy one, where another process keeps writing to the
same file system (a file rewritten in 1 MiB blocks with an fsync every 8,
and small files made and removed beside the tree). The measured runs go
round-robin over the tools. Afterwards each tree is checked: every kept
file is whole, every duplicate removed or a link of its kept file.

bench.py runs it after the corpora (measure(), then splice() into the
report); run alone it prints the same section. The machine's load is
recorded before and after each case: on a shared machine the numbers are
noisy, and only the side-by-side ratios mean much.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BEGIN = "<!-- act:begin -->"
END = "<!-- act:end -->"
SMALL = 4096
LARGE = 8 << 20
TARGETS = {  # case: (quiet, busy) ratio of zandle's wall time to jdupes'
    "small": (1.0, 1.5),
    "large": (0.7, 0.7),
}


def tools(zandle):
    return {
        "delete": [
            ("zandle", [zandle, "--delete", "--yes", "-q", "{root}"]),
            ("jdupes", ["jdupes", "-r", "-d", "-N", "-q", "{root}"]),
            ("fdupes", ["fdupes", "-r", "-d", "-N", "-q", "{root}"]),
        ],
        "link": [
            ("zandle", [zandle, "--link", "hard", "--yes", "-q", "{root}"]),
            ("jdupes", ["jdupes", "-r", "-L", "-q", "{root}"]),
        ],
    }


def make_tree(root, pairs, size, seed):
    shutil.rmtree(root, ignore_errors=True)
    rnd = random.Random(seed)
    for d in ("a", "b"):
        os.makedirs(os.path.join(root, d))
    chunk = rnd.randbytes(min(size, 1 << 20))
    for i in range(pairs):
        tag = b"%016d" % i
        for d in ("a", "b"):
            with open(os.path.join(root, d, "f%05d" % i), "wb") as f:
                # each pair its own bytes: the pair's number at every MiB
                left = size
                while left > 0:
                    n = min(left, len(chunk))
                    f.write(tag + chunk[len(tag):n] if n > len(tag) else tag[:n])
                    left -= n
    subprocess.run(["sync"])


def check_tree(root, pairs, kind):
    """None when every kept file is there and every duplicate is gone (or,
    for links, a link of its kept file); else what is wrong."""
    for i in range(pairs):
        a = os.path.join(root, "a", "f%05d" % i)
        b = os.path.join(root, "b", "f%05d" % i)
        if not os.path.exists(a) and not os.path.exists(b):
            return "pair %d lost both copies" % i
        if kind == "delete" and os.path.exists(a) and os.path.exists(b):
            return "pair %d: both copies are still there" % i
        if kind == "link":
            if not (os.path.exists(a) and os.path.exists(b)):
                return "pair %d lost a path" % i
            if os.stat(a).st_ino != os.stat(b).st_ino:
                return "pair %d is not linked" % i
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            if ".zandle-" in n:
                return "left behind: " + os.path.join(d, n)
    return None


def timed(argv):
    """Wall and user+sys seconds of one run, and its exit status."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode("utf-8", "replace")
    p.stderr.close()
    return wall, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status), err


class Busy:
    """Another process writing to the file system of `where` while it runs."""

    def __init__(self, where):
        self.where = where
        self.proc = None

    def __enter__(self):
        code = r'''
import os, sys, time
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
block = os.urandom(1 << 20)
f = os.open(os.path.join(d, "stream"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
n = 0
while True:
    os.write(f, block)
    n += 1
    if n % 8 == 0:
        os.fsync(f)
    if n % 256 == 0:
        os.ftruncate(f, 0)
        os.lseek(f, 0, 0)
    small = os.path.join(d, "s%d" % (n % 64))
    with open(small, "wb") as s:
        s.write(block[:4096])
    if n % 2:
        os.unlink(small)
'''
        self.proc = subprocess.Popen([sys.executable, "-c", code, self.where],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # let the writes start
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.where, ignore_errors=True)


def have(tool):
    return shutil.which(tool) is not None


def measure(zandle, scratch, runs, log, quick=False, pairs_small=None, pairs_large=None):
    cases = [("small", pairs_small or (200 if quick else 2000), SMALL),
             ("large", pairs_large or (10 if quick else 200), LARGE)]
    out = {"cases": [], "runs": runs}
    for case, pairs, size in cases:
        for fs in ("quiet", "busy"):
            for kind, argvs in tools(zandle).items():
                argvs = [(n, a) for n, a in argvs if n == "zandle" or have(a[0])]
                log("act: %s %d pairs of %d bytes, %s, %s" % (kind, pairs, size, fs,
                                                              " ".join(n for n, _ in argvs)))
                c = {"case": case, "pairs": pairs, "size": size, "fs": fs, "kind": kind,
                     "load_before": os.getloadavg(), "tools": []}
                walls = {n: [] for n, _ in argvs}
                cpus = {n: [] for n, _ in argvs}
                wrong = {}
                root = os.path.join(scratch, "act-tree")
                busy = Busy(os.path.join(scratch, "act-busy")) if fs == "busy" else None
                if busy:
                    busy.__enter__()
                try:
                    for r in range(runs):
                        for name, argv in argvs:
                            make_tree(root, pairs, size, seed=r)
                            wall, cpu, code, err = timed([x.replace("{root}", root) for x in argv])
                            problem = None if code == 0 else "exit %d: %s" % (code, err[-300:])
                            problem = problem or check_tree(root, pairs, kind)
                            if problem:
                                wrong[name] = problem
                            walls[name].append(wall)
                            cpus[name].append(cpu)
                finally:
                    if busy:
                        busy.__exit__()
                    shutil.rmtree(root, ignore_errors=True)
                for name, _ in argvs:
                    c["tools"].append({"name": name, "wall": statistics.median(walls[name]),
                                       "cpu": statistics.median(cpus[name]),
                                       "walls": walls[name], "wrong": wrong.get(name)})
                c["load_after"] = os.getloadavg()
                out["cases"].append(c)
    return out


def render(block, date):
    L = [BEGIN, "## Acting on duplicates", ""]
    L.append("Trees made anew (and synced) before every run; the scan is part of each run. "
             "Median of %d runs, round-robin over the tools; \"busy\": another process "
             "writing to the same file system throughout. Ratio: zandle's wall time to "
             "jdupes'. Measured %s." % (block["runs"], date))
    if block.get("note"):
        L.append("")
        L.append(block["note"])
    L.append("")
    L.append("| case | fs | action | tool | wall s | user+sys s | ratio to jdupes | target | load before/after |")
    L.append("|---|---|---|---|---:|---:|---:|---|---|")
    for c in block["cases"]:
        jd = next((t["wall"] for t in c["tools"] if t["name"] == "jdupes"), None)
        quiet, busy = TARGETS[c["case"]]
        target = quiet if c["fs"] == "quiet" else busy
        what = "%d x 2 of %s" % (c["pairs"], "4 KiB" if c["size"] == SMALL else "8 MiB")
        load = "%.1f / %.1f" % (c["load_before"][0], c["load_after"][0])
        for t in c["tools"]:
            ratio = t["wall"] / jd if jd else None
            mark = ""
            if t["name"] == "zandle" and ratio is not None:
                mark = "<= %.1f: %s" % (target, "met" if ratio <= target else "NOT met")
            wrong = " (WRONG: %s)" % t["wrong"] if t.get("wrong") else ""
            L.append("| %s | %s | %s | %s%s | %.3f | %.3f | %s | %s | %s |" % (
                what, c["fs"], c["kind"], t["name"], wrong, t["wall"], t["cpu"],
                "%.2fx" % ratio if ratio is not None else "-", mark, load))
    L.append("")
    L.append(END)
    return "\n".join(L)


def splice(text, old, block, date):
    """The report with this run's act section, or the previous one's when
    this run measured none."""
    section = render(block, date) if block else None
    if section is None and BEGIN in old and END in old:
        section = BEGIN + old.split(BEGIN, 1)[1].split(END, 1)[0] + END
    if section is None:
        return text
    if BEGIN in text and END in text:
        return text.split(BEGIN, 1)[0] + section + text.split(END, 1)[1]
    return text.rstrip("\n") + "\n\n" + section + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zandle", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--dir", default=None, help="where the trees go (default: a temporary "
                    "directory)")
    ap.add_argument("--pairs-small", type=int)
    ap.add_argument("--pairs-large", type=int)
    ap.add_argument("--results", help="a report (bench/RESULTS.md) to write the section into")
    ap.add_argument("--note", default="", help="said under the section's heading (where it ran)")
    a = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="zandle-act-", dir=a.dir)
    try:
        block = measure(os.path.abspath(a.zandle), scratch, a.runs,
                        lambda m: print(m, file=sys.stderr, flush=True), a.quick,
                        a.pairs_small, a.pairs_large)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    block["note"] = a.note
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    print(render(block, date))
    if a.results:
        try:
            with open(a.results, encoding="utf-8") as f:
                old = f.read()
        except OSError:
            old = ""
        with open(a.results, "w", encoding="utf-8") as f:
            f.write(splice(old, old, block, date))


if __name__ == "__main__":
    main()
