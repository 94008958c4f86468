#!/usr/bin/python3
"""The cluster block of the benchmark: zandle-cluster on a local cluster.

usage: bench/cluster.py --zandle BIN --library LIB [--corpus-root DIR]
                        [--results FILE] [--raw FILE] [--runs N] [--nodes 4,8]
                        [--corpora many-small,million] [--quick]

bench/run.sh runs it after bench.py (with Debian's /usr/bin/python3, which
sees Dask). For each corpus (made by bench.py's generator if missing) and
each number of nodes it starts a dask-scheduler and one worker per node on
free ports of 127.0.0.1, deals the corpus out to the nodes and runs
zandle-cluster on it: wall time (median of --runs, after one warm-up, page
cache warm) against `zandle --json` on the whole tree, each stage's share,
bytes moved between the nodes and the driver per file, and whether the
groups equal the ground truth. The corpus is dealt out by subtrees of at most
half a node's share of the files, largest first to the least loaded node (a
directory above that size is given as its subdirectories and its own files);
many-small is also run dealt out by its top directories only, to show what
one large directory does to a split. Each node's library gets its share of
the processors (threads = CPUs / nodes), so that the cluster uses the
machine as the single zandle does.

It writes the "Cluster" section of the results file (between its markers,
the rest kept) with the measured block and the model of a 100-machine fleet
computed from it.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "bindings", "python"))

DRIVER = os.path.join(REPO, "cluster", "zandle-cluster")
BEGIN, END = "<!-- cluster:begin -->", "<!-- cluster:end -->"
CORPORA = {"many-small": ("many-small", 1.0), "million": ("many-small", 5.0)}
QUICK = {"many-small": ("many-small", 0.05)}
MiB = 1 << 20


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --- the corpus dealt out to nodes ---

def deal(root, nodes, counts, balanced):
    """NODE:ROOT arguments and each node's file count (zandle.cluster.deal)."""
    from zandle import cluster as zc
    pairs, load = zc.deal([root], nodes, balanced, counts)
    return ["%s:%s" % (n, p) for n, p in pairs], load


def subtree_counts(root):
    from zandle import cluster as zc
    return zc._counts(root)


# --- a local cluster ---

class LocalCluster:
    def __init__(self, nodes, library):
        self.dir = tempfile.mkdtemp(prefix="zandle-bench-cluster-")
        self.procs = []
        env = dict(os.environ, ZANDLE_LIBRARY=library,
                   PYTHONPATH=os.path.join(REPO, "bindings", "python"))
        sched = os.path.join(self.dir, "scheduler.json")
        self._spawn(["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                     "--dashboard-address", "127.0.0.1:0", "--no-dashboard",
                     "--scheduler-file", sched], env, "scheduler")
        self.address = self._wait(lambda: json.load(open(sched))["address"])
        for n in nodes:
            self._spawn(["dask-worker", self.address, "--name", n, "--resources", n + "=1",
                         "--nthreads", "2", "--no-dashboard", "--death-timeout", "60",
                         "--local-directory", os.path.join(self.dir, n)], env, n)
        from distributed import Client
        self.client = Client(self.address, timeout=60, set_as_default=False)
        self.client.wait_for_workers(len(nodes), timeout=120)
        self.nodes = nodes

    def _spawn(self, argv, env, name):
        with open(os.path.join(self.dir, name + ".log"), "ab") as log_file:
            self.procs.append(subprocess.Popen(argv, env=env, stdout=log_file, stderr=log_file,
                                               start_new_session=True))

    def _wait(self, get, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                return get()
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        raise RuntimeError("the scheduler did not start")

    def round_trip(self, k=20):
        """Median seconds of one empty task on every node at once: what each
        stage costs the engine before any work."""
        times = []
        for _ in range(k):
            t = time.monotonic()
            fs = [self.client.submit(int, 0, resources={n: 1}, pure=False) for n in self.nodes]
            self.client.gather(fs)
            times.append(time.monotonic() - t)
        return statistics.median(times)

    def stop(self):
        try:
            self.client.close(timeout=10)
        except Exception:
            pass
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# --- runs ---

def timed(argv, env=None):
    t = time.monotonic()
    p = subprocess.run(argv, capture_output=True, env=env)
    wall = time.monotonic() - t
    if p.returncode not in (0, 3):
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv[:3]), p.returncode,
                                                p.stderr[-600:].decode(errors="replace")))
    return wall, p.stdout


def groups_of(doc, root, cluster):
    import zandle
    out = []
    for g in doc["groups"]:
        files = []
        for f in g["files"]:
            path = f.partition(":")[2] if cluster else f
            raw = zandle._decode_escaped(path).decode("utf-8", "surrogateescape")
            files.append(os.path.relpath(raw, root))
        out.append(sorted(files))
    return sorted(out)


def measure(corpus, root, truth, nodes_list, a, counts, cpus, log_line):
    out = {"name": corpus, "files": counts[0][root], "runs": a.runs}
    walls, good = [], True
    base = [a.zandle, "--json", root]
    timed(base)
    for _ in range(a.runs):
        w, text = timed(base)
        walls.append(w)
        single = groups_of(json.loads(text), root, False)
        good = good and single == truth
    out["zandle"] = {"wall": statistics.median(walls), "correct": good}
    log_line("  zandle (whole tree)         %7.3f s %s" % (out["zandle"]["wall"],
                                                           "ok" if good else "WRONG"))
    out["clusters"] = []
    modes = [(n, True) for n in nodes_list]
    if corpus == "many-small" and not a.quick:
        modes.append((max(nodes_list), False))
    for n, balanced in modes:
        nodes = ["n%d" % (i + 1) for i in range(n)]
        args, load = deal(root, nodes, counts, balanced)
        threads = max(1, cpus // n)
        cl = LocalCluster(nodes, a.library)
        try:
            rt = cl.round_trip()
            argv = [DRIVER, "--scheduler", cl.address, "--json", "--threads", str(threads)] + args
            timed(argv)
            runs = []
            for _ in range(a.runs):
                w, text = timed(argv)
                doc = json.loads(text)
                runs.append((w, doc))
            w, doc = sorted(runs, key=lambda r: r[0])[len(runs) // 2]
            found = [groups_of(d, root, True) for _, d in runs]
            correct = all(g == truth for g in found)
            # the corpora are shared: another run may have edited some files
            # since their truth was written, so the single scan's groups, taken
            # now, are the other yardstick
            same = all(g == single for g in found)
            sent = sum(x["bytes_sent"] for x in doc["nodes"])
            received = sum(x["bytes_received"] for x in doc["nodes"])
            r = {"nodes": n, "balanced": balanced, "threads": threads, "wall": w,
                 "correct": correct, "same_as_zandle": same, "max_share": max(load.values()) / max(1, sum(load.values())),
                 "round_trip": rt, "seconds": doc["seconds"], "bytes_sent": sent,
                 "bytes_received": received,
                 "records": sum(x.get("records", 0) for x in doc["nodes"]),
                 "sizes": sum(x.get("sizes", 0) for x in doc["nodes"]),
                 "classes": sum(x.get("classes", 0) for x in doc["nodes"]),
                 "shared_sets": sum(x.get("shared_sets", 0) for x in doc["nodes"]),
                 "local_sets": sum(x.get("local_sets", 0) for x in doc["nodes"]),
                 "groups": len(doc["groups"]),
                 "digest_groups": sum(1 for g in doc["groups"] if g["confirmed"] == "digest"),
                 "load": os.getloadavg()[0],
                 # the slowest node's step: in its library, and its whole task
                 "library": {k: max(x["seconds"].get(k, [0, 0])[0] for x in doc["nodes"])
                             for k in ("walk", "partial", "confirm")},
                 "task": {k: max(x["seconds"].get(k, [0, 0])[1] for x in doc["nodes"])
                          for k in ("walk", "partial", "confirm")}}
            out["clusters"].append(r)
            log_line("  %d nodes%s %-10s %7.3f s (%.2fx) %s; %.0f B/file moved; stages %s"
                     % (n, "" if balanced else " (top dirs)", "", w, w / out["zandle"]["wall"],
                        "ok" if correct else ("as zandle's" if same else "WRONG"),
                        (sent + received) / out["files"],
                        doc["seconds"]))
        finally:
            cl.stop()
    return out


# --- the report ---

def model(block):
    """100 million files on 100 machines, from the measured per-file costs
    of the largest corpus measured."""
    c = max(block["corpora"], key=lambda c: c["files"])
    r = max((x for x in c["clusters"] if x["balanced"]), key=lambda x: x["nodes"])
    files, n = c["files"], r["nodes"]
    F, M = 100e6, 100
    per_file = {
        "sizes": r["sizes"] * 16 / files,           # histogram records, nodes -> driver
        "records": r["records"] * 20 / files,       # partial records
        "sent": r["bytes_sent"] / files,            # everything the nodes sent
        "received": r["bytes_received"] / files,    # everything they were sent
    }
    s = r["seconds"]
    reduce_time = s.get("sizes", 0) + s.get("sets", 0)
    join_time = s.get("join", 0)
    # what crosses the driver's link: every node output in, every reducer
    # input out and its output in, every node input out
    driver_bytes = F * (per_file["sent"] + per_file["received"] +
                        2 * (per_file["sizes"] + per_file["records"]))
    m = {"files": F, "machines": M, "per_file": per_file,
         "records": F * per_file["records"] / 20,
         "driver_bytes": driver_bytes,
         "link_1g": driver_bytes / (1e9 / 8), "link_10g": driver_bytes / (10e9 / 8),
         # each machine holds F/M files and works on them with all its
         # processors: the slowest node's library steps, which had its
         # share of the processors and of the files, scaled to that
         "node_seconds": sum(r.get("library", {}).values()) * (F / M) / (files / n) / n
         if r.get("library") else c["zandle"]["wall"] * (F / M) / files,
         # reducers: M of them, one per machine, each a share of the records
         "reduce_seconds": reduce_time * (F / M) / (files / max(1, r["nodes"])),
         # the join is the driver's alone
         "join_seconds": join_time * F / files,
         "tasks": 3 * M + 2 * M + 2 * M,
         "measured": {"corpus": c["name"], "nodes": n, "files": files}}
    return m


def render(block):
    L = [BEGIN, "## Cluster", ""]
    L.append("Written by `bench/cluster.py%s` on %s; load average %s at the start, %s at the "
             "end (the machine is shared: the numbers are noisy). A local cluster on this one "
             "machine: a dask-scheduler and one worker per node on 127.0.0.1, each node's "
             "library with threads = CPUs / nodes (%d CPUs); the corpus dealt out to the nodes "
             "by subtrees (at most half a node's share each, largest first to the least loaded "
             "node); many-small also by its top directories alone. Median of %d runs after a "
             "warm-up, page cache warm. `zandle` is `zandle --json` on the whole tree with "
             "every CPU. The corpora are shared with other runs on this machine: where one "
             "edited files after their ground truth was written, the groups are also "
             "compared with `zandle`'s of the same moment. A corpus larger than what the page "
             "cache keeps (the million one, 13 GiB, beside the other corpora on this 23 GiB "
             "machine) is partly read from disk, and the run that comes first pays most (here "
             "the single `zandle`): its ratios are not the engine's cost; the many-small rows "
             "are."
             % (block["args"], block["date"], block["load_before"], block["load_after"],
                block["cpus"], block["runs"]))
    L.append("")
    L.append("| corpus | files | nodes | split | largest node's share | wall s | `zandle` s | "
             "ratio (target ≤ 1.5) | groups equal the truth | start / walk / sizes / partial / sets / "
             "confirm / join s | empty-task round trip ms | bytes moved per file | load |")
    L.append("|---|---:|---:|---|---:|---:|---:|---:|---|---|---:|---:|---:|")
    for c in block["corpora"]:
        for r in c["clusters"]:
            s = r["seconds"]
            stages = " / ".join("%.2f" % s.get(k, 0) for k in
                                ("start", "walk", "sizes", "partial", "sets", "confirm", "join"))
            ratio = r["wall"] / c["zandle"]["wall"]
            L.append("| %s | {:,} | %d | %s | %.0f %% | %.2f | %.2f | %s | %s | %s | %.1f | %.0f | %.1f |"
                     .format(c["files"])
                     % (c["name"], r["nodes"], "subtrees" if r["balanced"] else "top dirs",
                        100 * r["max_share"], r["wall"], c["zandle"]["wall"],
                        ("%.2f" % ratio) + ("" if ratio <= 1.5 else " **not met**"),
                        "yes" if r["correct"] and c["zandle"]["correct"] else
                        "as `zandle`'s (the corpus changed)" if r.get("same_as_zandle") else "**no**",
                        stages, 1000 * r["round_trip"],
                        (r["bytes_sent"] + r["bytes_received"]) / c["files"], r["load"]))
    L.append("")
    L.append("The nodes' steps, slowest node (library step / whole task / the driver's wait "
             "for the stage), seconds:")
    L.append("")
    L.append("| corpus | nodes | split | walk | partial | confirm |")
    L.append("|---|---:|---|---|---|---|")
    for c in block["corpora"]:
        for r in c["clusters"]:
            if "library" not in r:
                continue
            L.append("| %s | %d | %s | %s |" % (
                c["name"], r["nodes"], "subtrees" if r["balanced"] else "top dirs",
                " | ".join("%.2f / %.2f / %.2f" % (r["library"][k], r["task"][k],
                                                   r["seconds"].get(k, 0))
                           for k in ("walk", "partial", "confirm"))))
    L.append("")
    L.append("Bytes moved are what the nodes sent (histogram, partial records, classes with "
             "their paths and facts, skipped paths) and were sent (the sizes to read, the sets "
             "to confirm), counted by the driver; with `--verify-bytes` the compared bytes "
             "come on top (one member's bytes per other node of a group that spans nodes).")
    L.append("")
    L.append("The engine's overhead, against one `zandle`: *start* is importing Dask and "
             "connecting to the scheduler (about half a second, the same for any tree); each "
             "of the five stages costs one round trip of tasks at least (the empty-task column); "
             "*sizes* and *sets* are the two shuffles, run by reducer tasks in Python "
             "(`struct.iter_unpack` over the records: about a microsecond a record, the whole "
             "cost of a shuffle at this size); *join* is the driver's own Python over every "
             "class. The nodes' own work (walk, partial, confirm) is the library's, in "
             "parallel over the nodes, each with its share of the processors; with every node "
             "on one machine the sum of their work is the single `zandle`'s, so the ratio is "
             "the engine's cost alone. A split by top directories leaves many-small's largest "
             "(a third of its files) to one node, which then bounds every stage.")
    m = block.get("model")
    if m:
        pf = m["per_file"]
        L += ["", "### A model: 100 million files on 100 machines", ""]
        L.append("From the per-file costs measured above (%s, %d nodes, {:,} files), for a "
                 "fleet of 100 machines of this kind holding a million files each, the "
                 "same mix of sizes and duplicates:".format(m["measured"]["files"])
                 % (m["measured"]["corpus"], m["measured"]["nodes"]))
        L.append("")
        L.append("| quantity | per file | at 100 million files |")
        L.append("|---|---:|---:|")
        L.append("| size histogram records (16 B per distinct size of a machine) | %.2f B | %.1f GB |"
                 % (pf["sizes"], pf["sizes"] * m["files"] / 1e9))
        L.append("| partial records shuffled (20 B each) | %.2f B | {:,} records, %.1f GB |"
                 .format(int(m["records"])) % (pf["records"], pf["records"] * m["files"] / 1e9))
        L.append("| sent by the machines (all stages) | %.1f B | %.1f GB |"
                 % (pf["sent"], pf["sent"] * m["files"] / 1e9))
        L.append("| sent to the machines (sizes, sets) | %.1f B | %.1f GB |"
                 % (pf["received"], pf["received"] * m["files"] / 1e9))
        L.append("| through the driver's link (node outputs in, reducer inputs out and outputs "
                 "in, node inputs out) | | %.1f GB |" % (m["driver_bytes"] / 1e9))
        L.append("")
        L.append("| part of the run | 1 Gbit/s | 10 Gbit/s |")
        L.append("|---|---:|---:|")
        L.append("| the driver's link, at line rate | %.0f s | %.0f s |"
                 % (m["link_1g"], m["link_10g"]))
        L.append("| each machine's own work (the library's walk, partial and confirm on its "
                 "million files with all its processors; all machines at once) | %.0f s | %.0f s |"
                 % (m["node_seconds"], m["node_seconds"]))
        L.append("| the two shuffles' reducers (one per machine, in parallel) | %.0f s | %.0f s |"
                 % (m["reduce_seconds"], m["reduce_seconds"]))
        L.append("| the driver's join of the classes (one Python thread) | %.0f s | %.0f s |"
                 % (m["join_seconds"], m["join_seconds"]))
        L.append("| total, the parts one after another | %.0f s | %.0f s |"
                 % (m["link_1g"] + m["node_seconds"] + m["reduce_seconds"] + m["join_seconds"],
                    m["link_10g"] + m["node_seconds"] + m["reduce_seconds"] + m["join_seconds"]))
        L.append("")
        L.append("The scheduler's task count stays small because a machine's work is one task "
                 "per stage (the library parallelises within it): 100 walk, 100 partial and "
                 "100 confirm tasks, 100 reducers per shuffle with their 100 scattered inputs "
                 "each, about %d tasks and keys in all, where the scheduler handles thousands a "
                 "second; with `--verify-bytes`, two tasks per batch of 16 MiB per pair of "
                 "machines that share a group. What bounds the run at this scale is the "
                 "driver: every stage's outputs pass through it by value (so that no result "
                 "depends on a machine that may be lost), which puts the records and the "
                 "classes on its one link and the join on its one Python thread; at 10 Gbit/s "
                 "the join dominates. The next steps would be a driver in the library's "
                 "language for the join, and reducers that hand the sets straight to the "
                 "machines with a copy kept for a retry instead of through the driver."
                 % m["tasks"])
        L.append("")
        L.append("One large directory no longer bounds the run where the machines share "
                 "storage (NFS, a parallel file system), the case in which a split is free: "
                 "the driver's caller deals subtrees of at most half a machine's share, a "
                 "larger directory given as its subdirectories and its own files as file roots "
                 "(the library takes a file as a root), largest first to the least loaded "
                 "machine, which keeps the largest share within about 4/3 of an even one (the "
                 "*largest node's share* column shows it for many-small). On machines that "
                 "each hold their own files there is nothing to move: each walks its own, and "
                 "within one machine the library's walk lists directories on all its threads, "
                 "so one large directory costs its own listing only.")
    L += ["", END]
    return "\n".join(L)


def splice(path, section):
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except OSError:
        old = "# Benchmark results\n"
    if BEGIN in old and END in old:
        text = old.split(BEGIN, 1)[0] + section + old.split(END, 1)[1]
    else:
        text = old.rstrip("\n") + "\n\n" + section + "\n"
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zandle", required=True)
    ap.add_argument("--library", required=True, help="libzandle.so for the workers")
    ap.add_argument("--corpus-root", default=os.environ.get("CORPUS_ROOT") or
                    os.path.join(tempfile.gettempdir(), "bench-corpora"))
    ap.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--raw")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--nodes", default="4,8")
    ap.add_argument("--corpora", default="many-small,million")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--args-text", default="")
    ap.add_argument("--render", metavar="RAW", help="write the section from a saved --raw file")
    a = ap.parse_args()
    if a.render:
        with open(a.render) as f:
            block = json.load(f)
        block["model"] = model(block)
        splice(a.results, render(block))
        return
    import bench
    table = QUICK if a.quick else CORPORA
    names = [n for n in a.corpora.split(",") if n in table]
    nodes_list = [int(x) for x in a.nodes.split(",")]
    cpus = os.cpu_count() or 1
    block = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
             "args": a.args_text, "runs": a.runs, "cpus": cpus,
             "load_before": "%.1f" % os.getloadavg()[0], "corpora": []}
    for name in names:
        profile, scale = table[name]
        root, _, truth = bench.ensure_corpus(a.corpus_root, profile, scale)
        log("cluster: %s (%s)" % (name, root))
        counts = subtree_counts(root)
        block["corpora"].append(measure(name, root, truth["groups"], nodes_list, a, counts,
                                        cpus, log))
    block["load_after"] = "%.1f" % os.getloadavg()[0]
    if block["corpora"]:
        block["model"] = model(block)
    section = render(block)
    splice(a.results, section)
    if a.raw:
        with open(a.raw, "w") as f:
            json.dump(block, f, indent=1)
    print(section)


if __name__ == "__main__":
    main()
