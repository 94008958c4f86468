#!/usr/bin/python3
"""Peak memory of a plan beside the plain report.

    bench/plan_memory.py [--zandle PATH] [--pairs N] [--runs N] [--dir DIR]

Makes a tree of N pairs of small identical files (default 50,000 pairs:
100,000 files in 500 directories) once under DIR (default: the system's
temporary directory), then runs `zandle -q TREE` and `zandle -q --delete
--dry-run TREE` alternately, each in a fresh process, and prints the median
peak RSS of each, their ratio, and the machine's load. Nothing in the tree
changes. The tool is ZANDLE_BIN, --zandle, or build/release/cli/zandle.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile


def make_tree(root, pairs):
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker):
        return
    for i in range(pairs):
        d = os.path.join(root, "d%03d" % (i % 500))
        os.makedirs(d, exist_ok=True)
        data = b"%08d" % i * 8
        for k in (1, 2):
            with open(os.path.join(d, "f%06d-%d" % (i, k)), "wb") as f:
                f.write(data)
    open(marker, "w").close()


def peak_kib(argv):
    """Runs argv with its output thrown away; its peak RSS in KiB."""
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("plan_memory: %s failed: %s" % (" ".join(argv), err.strip()))
    return usage.ru_maxrss  # KiB on Linux


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.environ.get("ZANDLE_BIN") or os.path.join(here, "..", "build", "release", "cli",
                                                         "zandle")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zandle", default=default)
    ap.add_argument("--pairs", type=int, default=50000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    a = ap.parse_args()
    tree = os.path.join(a.dir, "zandle-plan-memory-%d" % a.pairs)
    make_tree(tree, a.pairs)
    cases = [("report", [a.zandle, "-q", tree]),
             ("--delete --dry-run", [a.zandle, "-q", "--delete", "--dry-run", tree])]
    peaks = {name: [] for name, _ in cases}
    for _ in range(a.runs):
        for name, argv in cases:
            peaks[name].append(peak_kib(argv))
    load = os.getloadavg()[0]
    report, plan = (statistics.median(peaks[name]) for name, _ in cases)
    print("files: %d in %d pairs; load %.1f; median of %d runs" % (2 * a.pairs, a.pairs, load,
                                                                   a.runs))
    print("report               %7.1f MiB" % (report / 1024))
    print("--delete --dry-run   %7.1f MiB  (%.2fx the report)" % (plan / 1024, plan / report))


if __name__ == "__main__":
    main()
