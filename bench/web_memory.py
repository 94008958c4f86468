#!/usr/bin/python3
"""Memory of the web interface against the CLI for the same results.

Builds a tree of small duplicate pairs (or takes one), then measures:
  - the CLI's peak RSS for the report (--json) and for the plan of a
    removal (--delete --dry-run), the same results and the same plan;
  - zandle-ui's resident size (VmRSS) and peak (VmHWM) after a scan and a
    plan, and its resident size after each of several scans more, to see
    that it gives memory back between scans;
  - both programs started and idle, so that what each holds for the
    results can be told from what its libraries take.

    /usr/bin/python3 bench/web_memory.py --build build/release --files 200000
    /usr/bin/python3 bench/web_memory.py --build build/release --tree CORPUS_DIR   # e.g. the million

The machine's load (uptime) is printed with the figures: on a shared
machine they are noisy. Nothing here is a test: it prints, it judges not.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def make_tree(root, files):
    """`files` small files in pairs, 100 to a directory."""
    for i in range(files):
        d = os.path.join(root, "d%04d" % (i // 200), "s%d" % (i % 2))
        if i % 200 < 2:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%06d.txt" % (i // 2)), "w") as f:
            f.write("contents of pair %d\n" % (i // 2))


def peak_kib(args):
    """Runs a command to its end; its peak resident size in KiB."""
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        print("  (%s exited with status %d)" % (" ".join(args[:3]), status))
    return usage.ru_maxrss


def status_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    get = lambda k: int(re.search(r"^%s:\s+(\d+) kB" % k, text, re.M).group(1))  # noqa: E731
    return get("VmRSS"), get("VmHWM")


class Ui:
    def __init__(self, zandle, tree):
        self.proc = subprocess.Popen([zandle, "ui", "--no-open", tree], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})", line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                break
        self.tree = tree

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        h = {"X-Zandle-Token": self.token, "Host": "127.0.0.1:%d" % self.port}
        if body is not None:
            h.update({"Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % self.port})
        c.request(method, path, None if body is None else json.dumps(body), h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return json.loads(data) if r.getheader("Content-Type", "").startswith("application/json") else data

    def scan_and_plan(self):
        self.call("POST", "/api/scan", {"roots": [self.tree]})
        while self.call("GET", "/api/state")["scan"]["state"] == "running":
            time.sleep(0.1)
        self.call("POST", "/api/plan", {"action": "remove"})
        self.call("GET", "/api/groups")

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release", help="build tree with cli/zandle")
    ap.add_argument("--files", type=int, default=200000, help="files of the generated tree")
    ap.add_argument("--tree", help="measure this tree instead of a generated one")
    ap.add_argument("--rescans", type=int, default=4)
    a = ap.parse_args()
    zandle = os.path.join(a.build, "cli", "zandle")
    tmp = None
    tree = a.tree
    if not tree:
        tmp = tempfile.mkdtemp(prefix="zandle-web-memory-")
        tree = os.path.join(tmp, "tree")
        print("making %d files in %s ..." % (a.files, tree))
        make_tree(tree, a.files)
    try:
        print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        cli_idle = peak_kib([zandle, "--help"])
        report = peak_kib([zandle, "--json", tree])
        plan = peak_kib([zandle, "--delete", "--dry-run", "--keep", "original", tree])
        ui = Ui(zandle, tree)
        try:
            time.sleep(0.5)
            ui_idle = status_kib(ui.proc.pid)[0]
            ui.scan_and_plan()
            rss, hwm = status_kib(ui.proc.pid)
            after = []
            for _ in range(a.rescans):
                ui.scan_and_plan()
                after.append(status_kib(ui.proc.pid)[0])
            hwm_end = status_kib(ui.proc.pid)[1]
        finally:
            ui.stop()
        mib = lambda k: "%.1f MiB" % (k / 1024)  # noqa: E731
        print("CLI --json, peak:                       ", mib(report))
        print("CLI --delete --dry-run, peak:           ", mib(plan))
        print("zandle ui after a scan and a plan: RSS  ", mib(rss), " peak", mib(hwm))
        print("  RSS after each scan more:             ", ", ".join(mib(k) for k in after))
        print("  peak after them:                      ", mib(hwm_end))
        print("CLI started, doing nothing (--help):     ", mib(cli_idle))
        print("zandle ui started, no scan yet: RSS      ", mib(ui_idle))
        print("ui RSS / CLI plan peak:                  %.2f" % (rss / plan))
        print("ui peak / CLI plan peak:                 %.2f" % (hwm / plan))
        print("held for the results (less each program's own start):")
        print("  ui RSS / CLI plan peak:                %.2f" % ((rss - ui_idle) / (plan - cli_idle)))
        print("  ui RSS after the last scan / CLI:      %.2f" % ((after[-1] - ui_idle) / (plan - cli_idle)))
        print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        if tmp:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
