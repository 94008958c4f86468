"""The machine side of zandle-cluster, and its reducers.

zandle-cluster runs one search for duplicates over many machines on Dask
distributed: one worker per machine, named after it and holding a resource
of that name, runs the tasks below on its own files through the library's
scan in steps (zandle.h, "stage"). Every task takes and returns small,
plain values - records as bytes, sets as lists - which the driver gathers
and hands on by value, so that nothing it needs lives only on a worker
that may be lost.

What leaves a machine: its size histogram (16 bytes per distinct size), 20
bytes per file that shares its size with a file anywhere, the byte classes
of the sets it is given (paths, facts, digests), and, when the driver asks
for bytes to be compared on another machine, those bytes. A machine's
state between two steps (its file table) stays in its worker's library,
under the driver's run id; a worker that was restarted has none and says
so (StateLost), and the driver walks that machine again.

Records, little-endian, back to back (as the library writes them):
  sizes     u64 size, u64 paths of that size        (16 bytes, by size)
  records   u64 size, u64 partial hash, u32 file id (20 bytes, by size, hash, id)
"""

import base64
import os
import struct
import threading
import time
from array import array

import zandle

__all__ = ["StateLost", "walk", "partial", "rewalk", "confirm", "read_bytes", "compare_bytes",
           "close", "reduce_sizes", "reduce_records", "join_sets", "split_sorted", "deal", "SIZE_RECORD",
           "PARTIAL_RECORD"]

SIZE_RECORD = struct.Struct("<QQ")
PARTIAL_RECORD = struct.Struct("<QQI")
# A session nobody has used for this long belongs to a driver that is gone.
IDLE_SECONDS = 900


class StateLost(Exception):
    """The worker holds no state of this run (it was restarted, or the run
    is unknown here): the machine must be walked again."""


class _Session:
    def __init__(self, step, kind):
        self.step, self.kind, self.used = step, kind, time.monotonic()


_sessions = {}  # run id -> _Session
_lock = threading.Lock()


def _pause(step):
    """For the tests: ZANDLE_CLUSTER_PAUSE="STEP:SECONDS:FILE" makes the first
    task of that step on this machine create FILE (with this process's id)
    and wait, so that a test can kill the worker in the middle of a step."""
    wanted = os.environ.get("ZANDLE_CLUSTER_PAUSE", "")
    parts = wanted.split(":", 2)
    if len(parts) != 3 or parts[0] != step:
        return
    try:
        fd = os.open(parts[2], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        return
    os.write(fd, str(os.getpid()).encode())
    os.close(fd)
    time.sleep(float(parts[1]))


def _expire():
    now = time.monotonic()
    with _lock:
        old = [r for r, s in _sessions.items() if now - s.used > IDLE_SECONDS]
        gone = [_sessions.pop(r) for r in old]
    for s in gone:
        s.step.close()


def _start(paths, options):
    """A step; when the library's slots are all taken, the oldest sessions
    (of drivers that went away) make room."""
    while True:
        try:
            return zandle.Stage(paths, options)
        except zandle.ZandleError as e:
            if e.message != "too many concurrent scans":
                raise
            with _lock:
                if not _sessions:
                    raise
                oldest = min(_sessions, key=lambda r: _sessions[r].used)
                s = _sessions.pop(oldest)
            s.step.close()


def _take(run, kind):
    with _lock:
        s = _sessions.get(run)
        if s is None or s.kind != kind:
            raise StateLost("no %s state of run %s on this worker (pid %d)" % (kind, run, os.getpid()))
        s.used = time.monotonic()
        return s


def _keep(run, step, kind):
    with _lock:
        old = _sessions.pop(run, None)
        _sessions[run] = _Session(step, kind)
    if old is not None:
        old.step.close()


def _sized(result, began, step, request=b""):
    """result with "wire": the bytes of the step's request and of its
    document (what the machine was sent and sends, near enough: the task
    carries the same in binary or pickled form), for the driver's count of
    what moved; and "took": the seconds of the library's step and of the
    whole task."""
    result["wire"] = (len(request), step.size)
    result["took"] = (step.seconds, time.monotonic() - began)
    return result


def _results(step, timeout):
    began = time.monotonic()
    doc = step.results(timeout)
    step.seconds = time.monotonic() - began
    step.size = step.last_size
    return doc


def walk(run, roots, options, timeout):
    """Walks the machine's roots: {"scanned_files", "sizes" (bytes),
    "skipped", "wire"}. The file table stays here for partial()."""
    _pause("walk")
    began = time.monotonic()
    _expire()
    step = _start(roots, dict(options, stage="walk"))
    try:
        doc = _results(step, timeout)
    except BaseException:
        step.close()
        raise
    _keep(run, step, "walk")
    return _sized({"scanned_files": doc["scanned_files"], "sizes": base64.b64decode(doc["sizes"]),
                   "skipped": doc["skipped"]}, began, step)


def partial(run, sizes, options, timeout):
    """The partial records of the files of these sizes (bytes of u64
    sizes): {"records" (bytes), "skipped"}."""
    _pause("partial")
    began = time.monotonic()
    s = _take(run, "walk")
    wanted = array("Q")
    wanted.frombytes(sizes)
    step = _start([], {"stage": "partial", "from": s.step.id, "sizes": wanted.tolist(),
                       "threads": options.get("threads", 0)})
    _keep(run, step, "partial")  # closes the walk, whose files the step took
    doc = _results(step, timeout)
    return _sized({"records": base64.b64decode(doc["records"]), "skipped": doc["skipped"]},
                  began, step, sizes)


def rewalk(run, roots, options, sizes, timeout):
    """walk() and partial() again, for a worker that lost them."""
    return walk(run, roots, options, timeout), partial(run, sizes, options, timeout)


def confirm(run, local_sets, shared_sets, options, timeout):
    """The byte classes of the sets: {"classes", "skipped"}. The sets come
    as reduce_records() writes them: (JSON text of the arrays, how many).
    A class is [shared, hash, size, files, facts, sha256, escaped]: shared
    False for a class of a local set (two or more files, all here), True
    for every class of a shared set; facts per member (dev, ino, size,
    mtime_ns, ctime_ns); sha256 "" unless shared. The run's state ends
    here."""
    _pause("confirm")
    began = time.monotonic()
    s = _take(run, "partial")
    (local_text, n_local), (shared_text, n_shared) = local_sets, shared_sets
    request = '{"stage":"confirm","from":%d,"sets":[%s],"shared_sets":[%s],"sha256":%s,' \
              '"file_facts":true,"threads":%d}' % (s.step.id, local_text, shared_text,
                                                   "true" if n_shared else "false",
                                                   int(options.get("threads", 0)))
    step = _start([], request)
    _keep(run, step, "confirm")
    try:
        doc = _results(step, timeout)
    finally:
        close(run)
    classes = []
    for c in doc["classes"]:
        facts = [(f["dev"], f["ino"], f["size"], f["mtime_ns"], f["ctime_ns"]) for f in c["facts"]]
        classes.append([c["set"] >= n_local, c["hash"], c["size"], c["files"], facts,
                        c.get("sha256", ""), c.get("escaped", [])])
    return _sized({"classes": classes, "skipped": doc["skipped"]}, began, step, request)


def close(run):
    """Ends the run's state here (nothing when there is none)."""
    with _lock:
        s = _sessions.pop(run, None)
    if s is not None:
        s.step.close()


def _open_same(path, escaped, facts):
    """A descriptor on path when it is still the file of facts, else None."""
    raw = zandle._decode_escaped(path) if escaped else os.fsencode(path)
    try:
        fd = os.open(raw, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return None
    st = os.fstat(fd)
    if (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns) != tuple(facts):
        os.close(fd)
        return None
    return fd


def _pread(fd, offset, length):
    out = bytearray()
    while len(out) < length:
        b = os.pread(fd, min(length - len(out), 1 << 22), offset + len(out))
        if not b:
            break
        out += b
    return bytes(out)


def read_bytes(items, escaped):
    """The bytes of each (path, facts, offset, length), or None for a file
    that is not the one the confirm step read any more."""
    out = []
    for path, facts, offset, length in items:
        fd = _open_same(path, escaped, facts)
        if fd is None:
            out.append(None)
            continue
        try:
            out.append(_pread(fd, offset, length))
        except OSError:
            out.append(None)
        finally:
            os.close(fd)
    return out


def compare_bytes(items, blobs, escaped):
    """For each (path, facts, offset) and the bytes sent for it: True when
    the file holds those bytes there, False when not, None when the file is
    not the one the confirm step read any more (or nothing was sent)."""
    out = []
    for (path, facts, offset), data in zip(items, blobs):
        if data is None:
            out.append(None)
            continue
        fd = _open_same(path, escaped, facts)
        if fd is None:
            out.append(None)
            continue
        try:
            out.append(_pread(fd, offset, len(data)) == data)
        except OSError:
            out.append(None)
        finally:
            os.close(fd)
    return out


# --- reducers: any worker, or the driver itself ---

def split_sorted(blob, record, bounds):
    """blob, records of `record` sorted by their first u64 (the size), cut
    into len(bounds)+1 pieces: sizes below bounds[0], then up to bounds[1],
    and so on. Binary searches only: no record is unpacked but those."""
    n = len(blob) // record.size
    pieces, start = [], 0
    for b in bounds:
        lo, hi = start, n
        while lo < hi:
            mid = (lo + hi) // 2
            if struct.unpack_from("<Q", blob, mid * record.size)[0] < b:
                lo = mid + 1
            else:
                hi = mid
        pieces.append(blob[start * record.size:lo * record.size])
        start = lo
    pieces.append(blob[start * record.size:])
    return pieces


def reduce_sizes(parts):
    """parts: one histogram piece per machine (the same range of sizes).
    Returns per machine the bytes of the u64 sizes it holds that occur
    twice or more over all machines."""
    total = {}
    for blob in parts:
        for size, n in SIZE_RECORD.iter_unpack(blob):
            total[size] = total.get(size, 0) + n
    out = []
    for blob in parts:
        mine = array("Q", (size for size, _ in SIZE_RECORD.iter_unpack(blob) if total[size] >= 2))
        out.append(mine.tobytes())
    return out


def reduce_records(parts):
    """parts: one records piece per machine (the same range of sizes).
    Returns per machine ((local sets, n), (shared sets, n)): the file ids
    of each (size, partial hash) that two or more files share, as a local
    set when they are all on that machine, else as one shared set on each
    machine that holds some of them. The sets are JSON text ("[1,2],[7]"),
    which is what the library's request takes, and what travels cheapest."""
    by_key = {}
    for m, blob in enumerate(parts):
        for size, h, fid in PARTIAL_RECORD.iter_unpack(blob):
            by_key.setdefault((size, h), []).append((m, fid))
    local = [[] for _ in parts]
    shared = [[] for _ in parts]
    for members in by_key.values():
        if len(members) < 2:
            continue
        first = members[0][0]
        if all(m == first for m, _ in members):
            local[first].append("[%s]" % ",".join(str(fid) for _, fid in members))
            continue
        for m in sorted({m for m, _ in members}):
            shared[m].append("[%s]" % ",".join(str(fid) for mm, fid in members if mm == m))
    return [((",".join(lo), len(lo)), (",".join(sh), len(sh))) for lo, sh in zip(local, shared)]


def join_sets(pieces):
    """The (text, n) pieces of one machine's sets, from every reducer, as one."""
    return ",".join(t for t, n in pieces if n), sum(n for _, n in pieces)


# --- dealing a shared tree out to the machines ---

def _counts(root):
    """Regular files below each directory of root (links not followed), and
    each directory's own regular files."""
    below, own = {}, {}
    for d, dirs, files in os.walk(root, topdown=False):
        mine = [f for f in files if not os.path.islink(os.path.join(d, f)) and
                os.path.isfile(os.path.join(d, f))]
        own[d] = mine
        below[d] = len(mine) + sum(below.get(os.path.join(d, s), 0) for s in dirs
                                   if not os.path.islink(os.path.join(d, s)))
    return below, own


def deal(roots, nodes, balanced=True, counts=None):
    """For trees every machine sees (NFS, a parallel file system): the
    (node, path) roots that split them over the nodes, and each node's
    number of files. Subtrees of at most half a node's share (balanced), a
    larger directory given as its subdirectories and its own files as file
    roots (up to 20,000 of them; a directory with more stays whole), go
    largest first to the node with the fewest files so far, which keeps one
    large directory from holding up the rest; with balanced False each
    root's top entries are dealt as they are."""
    below, own = {}, {}
    for r in roots:
        b, o = counts or _counts(r)
        below.update(b)
        own.update(o)
    total = sum(below.get(r, 0) for r in roots)
    limit = max(1, total // (2 * len(nodes)))
    units, todo = [], []
    for r in roots:
        todo += [os.path.join(r, e) for e in sorted(os.listdir(r))]
    while todo:
        p = todo.pop()
        if os.path.islink(p) or not os.path.isdir(p):
            if os.path.isfile(p) and not os.path.islink(p):
                units.append((1, p))
            continue
        if balanced and below.get(p, 0) > limit and len(own.get(p, ())) <= 20000:
            todo += [os.path.join(p, e) for e in sorted(os.listdir(p))]
            continue
        units.append((below.get(p, 0), p))
    load = {n: 0 for n in nodes}
    out = []
    for size, p in sorted(units, key=lambda u: (-u[0], u[1])):
        n = min(nodes, key=lambda k: (load[k], nodes.index(k)))
        load[n] += size
        out.append((n, p))
    return out, load
