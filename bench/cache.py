"""The cache block of the benchmark: zandle's rescans with --cache.

bench.py calls measure() for each corpus of CORPORA it runs, after the
tools, and splice() when it writes the report. On a corpus it

1. makes a cache with one scan (timed: what writing the cache costs),
2. rescans the unchanged corpus with it, --runs times, warm (or, in a --cold
   run, with the page cache dropped before each rescan), each rescan's
   groups checked against the ground truth,
3. touches (mtime set to now) half a percent of the files and edits another
   half percent in place (one byte changed, size and mtime put back, so
   that only the change time tells), rescans once with the cache and once
   without, and checks that both documents are equal but for the cache's
   own object; then puts the edited bytes back, so the corpus keeps its
   ground truth.

The targets (the rescan's wall time against the parallel walk floor, fd, and
against jdupes, its peak RSS against the scan without the cache, the groups
after the change) are judged here and written as a section of their own,
one for warm and one for cold runs, each kept when a run of the other kind
rewrites the report.
"""
import json
import os
import random
import statistics

CORPORA = ("many-small", "million")
SHARE_CHANGED = 0.01
WALL_VS_WALK = 1.3     # a rescan within 1.3x the parallel walk floor (fd)
WALL_VS_JDUPES = 0.05  # and at most 0.05x jdupes
RSS_VS_PLAIN = 1.2     # its peak RSS at most 1.2x the scan without a cache
BEGIN = {False: "<!-- cache-warm:begin -->", True: "<!-- cache-cold:begin -->"}
END = {False: "<!-- cache-warm:end -->", True: "<!-- cache-cold:end -->"}
MiB = 1024 * 1024


def _text_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "surrogateescape")


def _run(runner, argv, scratch, drop=None):
    out = os.path.join(scratch, "cache-stdout")
    err = os.path.join(scratch, "cache-stderr")
    if drop:
        drop()
    m = runner.run(argv, out, err)
    if m["timed_out"] or m["exit"] != 0:
        with open(err, "rb") as f:
            raise RuntimeError("%s: exit %s %s" % (" ".join(argv), m["exit"],
                                                   f.read()[-400:].decode("utf-8", "replace")))
    text = _text_of(out)
    return m, json.loads(text), text


def _without_cache(doc):
    doc = dict(doc)
    doc.pop("cache", None)
    return doc


def _journal(root):
    return root.rstrip("/") + ".cache-edits.json"


def _put_back(root):
    """Puts back the bytes of an edit that a run killed in the middle left
    behind (its journal beside the corpus), so the corpus keeps its ground
    truth."""
    path = _journal(root)
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        edits = json.load(f)
    for rel, at, old, atime, mtime in reversed(edits):
        p = os.path.join(root, rel)
        with open(p, "r+b") as f:
            f.seek(at)
            f.write(bytes([old]))
        os.utime(p, ns=(atime, mtime))
    os.remove(path)


def _change(root, files, rng):
    """Touches and edits SHARE_CHANGED of the files; returns what puts the
    edited bytes back. The edits are written to a journal beside the corpus
    first, so that a run killed before it puts them back has the next one do
    it."""
    n = max(2, int(len(files) * SHARE_CHANGED))
    picked = rng.sample(range(len(files)), n)
    plan, inodes = [], set()
    for k, i in enumerate(picked):
        path = os.path.join(root, files[i][0])
        st = os.stat(path)
        # two names of one file would change it twice: once only
        if (st.st_dev, st.st_ino) in inodes:
            continue
        inodes.add((st.st_dev, st.st_ino))
        if k % 2 == 0:
            os.utime(path)  # touched: the bytes as they were
            continue
        at = st.st_size // 2
        with open(path, "rb") as f:
            f.seek(at)
            old = f.read(1)[0]
        plan.append((files[i][0], at, old, st.st_atime_ns, st.st_mtime_ns))
    with open(_journal(root), "w", encoding="utf-8") as f:
        json.dump(plan, f)
    for rel, at, old, atime, mtime in plan:
        path = os.path.join(root, rel)
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(bytes([old ^ 0x5A]))
        os.utime(path, ns=(atime, mtime))
    return n, len(plan), lambda: _put_back(root)


def measure(runner, zandle, check_groups, root, truth, sets, c, scratch, runs, log,
            cold=False, drop_caches=None):
    """The cache block of one corpus; c is the corpus's record so far (its
    floors and tools). Returns the block's record."""
    _put_back(root)
    cache = os.path.join(scratch, "bench.cache")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(cache + suffix):
            os.remove(cache + suffix)
    argv = [zandle, "--json", "--cache=" + cache, root]
    plain_argv = [zandle, "--json", root]
    drop = drop_caches if cold else None
    r = {"cold": cold, "load_before": os.getloadavg()}

    m, doc, _ = _run(runner, argv, scratch, drop)
    r["first"] = {"wall": m["wall"], "maxrss_kib": m["maxrss_kib"],
                  "recorded": doc["cache"]["files_recorded"]}
    log("  %-20s %-8s %8.3f s  rss %7.1f MiB  recorded %d" % (
        "zandle --cache", "first", m["wall"], m["maxrss_kib"] / 1024,
        doc["cache"]["files_recorded"]))

    plain = [t for t in c.get("tools", []) if t["name"] == "zandle" and "maxrss_kib" in t]
    if plain and not cold:
        r["plain_maxrss_kib"] = plain[0]["maxrss_kib"]
        r["plain_wall"] = plain[0]["wall"]
    else:
        vals = [_run(runner, plain_argv, scratch, drop)[0] for _ in range(max(1, runs))]
        r["plain_maxrss_kib"] = statistics.median(v["maxrss_kib"] for v in vals)
        r["plain_wall"] = statistics.median(v["wall"] for v in vals)

    rescans, correct, reused = [], True, []
    for i in range(runs):
        m, doc, text = _run(runner, argv, scratch, drop)
        groups = check_groups.PARSERS["results-json"](text)
        ok = check_groups.compare(groups, truth, root, 2)["correct"]
        correct = correct and ok
        reused.append(doc["cache"]["groups_reused"])
        rescans.append(m)
        log("  %-20s %-8s %8.3f s  cpu %8.3f s  rss %7.1f MiB  read %9.1f MiB  %s" % (
            "zandle --cache", "rescan%d" % (i + 1), m["wall"], m["cpu"],
            m["maxrss_kib"] / 1024, m["rchar"] / MiB, "ok" if ok else "WRONG GROUPS"))
    med = lambda k: statistics.median(x[k] for x in rescans)
    r["rescan"] = {"wall": med("wall"), "cpu": med("cpu"), "maxrss_kib": med("maxrss_kib"),
                   "rchar": med("rchar"), "correct": correct, "runs": len(rescans),
                   "groups_reused": min(reused) if reused else 0}

    rng = random.Random(1)
    files = sets["files"]
    touched, edited, restore = _change(root, files, rng)
    try:
        m, doc, _ = _run(runner, argv, scratch, drop)
        _, fresh, _ = _run(runner, plain_argv, scratch, drop)
        same = _without_cache(doc) == fresh
        r["changed"] = {"files": touched, "edited": edited, "wall": m["wall"],
                        "maxrss_kib": m["maxrss_kib"], "same_as_fresh": same,
                        "recorded": doc["cache"]["files_recorded"]}
        log("  %-20s %-8s %8.3f s  rss %7.1f MiB  %d files changed: %s" % (
            "zandle --cache", "1%", m["wall"], m["maxrss_kib"] / 1024, touched,
            "same groups as a fresh scan" if same else "GROUPS DIFFER FROM A FRESH SCAN"))
    finally:
        restore()
    r["load_after"] = os.getloadavg()
    r["targets"] = judge(r, c)
    return r


def judge(r, c):
    t = {}
    fl = c.get("floors", {})
    wall = r["rescan"]["wall"]
    if "walk_par" in fl:
        t["walk"] = (wall <= WALL_VS_WALK * fl["walk_par"], wall / fl["walk_par"], fl["walk_par"])
    jd = c.get("jdupes_wall")
    if jd:
        t["jdupes"] = (wall <= WALL_VS_JDUPES * jd, wall / jd, jd)
    plain = r.get("plain_maxrss_kib")
    if plain:
        rss = r["rescan"]["maxrss_kib"]
        t["rss"] = (rss <= RSS_VS_PLAIN * plain, rss / plain, plain)
    t["groups"] = (r["rescan"]["correct"] and r["changed"]["same_as_fresh"], None, None)
    return t


def _cell(target, fmt):
    if not target:
        return "-"
    ok, ratio, base = target
    text = fmt(ratio, base) if ratio is not None else ""
    return ("met" if ok else "**not met**") + (" (%s)" % text if text else "")


def render(doc, cold):
    blocks = [(c["name"], c["cache"]) for c in doc["corpora"] if "cache" in c]
    if not blocks:
        return None
    kind = "cold: page cache dropped before every run" if cold else "warm page cache"
    L = [BEGIN[cold], "## Cache (%s)" % ("cold" if cold else "warm"), ""]
    L.append("Written by `bench/run.sh%s` on %s (%s). `zandle --json --cache=FILE`: the first "
             "scan makes the cache, then %d rescans of the unchanged corpus (median), then "
             "one after touching half a percent of the files and editing another half "
             "percent in place (one byte, size and mtime put back), beside a fresh scan "
             "without the cache. The edited bytes are put back afterwards."
             % (doc["args"], doc["date"], kind, doc["runs"]))
    L.append("")
    L.append("| corpus | first scan s | rescan s | rescan user+sys s | rescan read MiB | "
             "rescan RSS MiB | without cache: s / RSS MiB | after 1 % s | groups reused | "
             "load |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, r in blocks:
        L.append("| %s | %.3f | %.3f | %.3f | %.1f | %.1f | %.3f / %.1f | %.3f | %s | %.1f-%.1f |"
                 % (name, r["first"]["wall"], r["rescan"]["wall"], r["rescan"]["cpu"],
                    r["rescan"]["rchar"] / MiB, r["rescan"]["maxrss_kib"] / 1024,
                    r.get("plain_wall", 0), r.get("plain_maxrss_kib", 0) / 1024,
                    r["changed"]["wall"], "{:,}".format(r["rescan"]["groups_reused"]),
                    r["load_before"][0], r["load_after"][0]))
    L.append("")
    L.append("| corpus | rescan ≤ %.1f× parallel walk (fd) | ≤ %.2f× jdupes | peak RSS ≤ %.1f× "
             "without cache | groups right, and after 1 %% as a fresh scan's |"
             % (WALL_VS_WALK, WALL_VS_JDUPES, RSS_VS_PLAIN))
    L.append("|---|---|---|---|---|")
    for name, r in blocks:
        t = r["targets"]
        L.append("| %s | %s | %s | %s | %s |" % (
            name,
            _cell(t.get("walk"), lambda x, b: "%.2f× of %.3f s" % (x, b)),
            _cell(t.get("jdupes"), lambda x, b: "%.3f× of %.3f s" % (x, b)),
            _cell(t.get("rss"), lambda x, b: "%.2f× of %.1f MiB" % (x, b / 1024)),
            _cell(t.get("groups"), None)))
    L.append("")
    L.append(END[cold])
    return "\n".join(L)


def splice(text, old, doc, cold):
    """The report with this run's cache section, and the other kind's kept
    from the previous report."""
    out = text
    for kind in (False, True):
        section = render(doc, cold) if kind == cold else None
        if section is None and BEGIN[kind] in old and END[kind] in old:
            section = BEGIN[kind] + old.split(BEGIN[kind], 1)[1].split(END[kind], 1)[0] + END[kind]
        if section is None:
            continue
        if BEGIN[kind] in out and END[kind] in out:
            out = out.split(BEGIN[kind], 1)[0] + section + out.split(END[kind], 1)[1]
        else:
            out = out.rstrip("\n") + "\n\n" + section + "\n"
    return out
