"""Find duplicate files and act on them safely, from Python.

A thin ctypes binding of libzandle's C interface (``zandle.h``) and of the
hosts' actions library (``zandle_actions.h``); standard library only.

    import zandle

    doc = zandle.scan(["/srv/photos"], min_size=4096)
    for group in doc["groups"]:
        keep, *others = group["files"]
        for path in others:
            if not zandle.remove_duplicate(keep, path):
                print(path, "left alone:", zandle.last_error())

``remove_duplicate`` and ``link_duplicate`` check each file again before
they change it: still the file the scan's results listed (identity recorded
when the results arrived), still equal byte for byte to the copy that
stays, and inside the scanned roots. Anything else is left alone.

The libraries are looked up in this order: the file named by the
environment variable ``ZANDLE_LIBRARY`` (``ZANDLE_ACTIONS_LIBRARY``); the
installed library (``libzandle.so.0``, ``libzandle-actions.so.0``); for a
package that lives in a source checkout (``bindings/python/zandle``), the
newest one in that checkout's ``build*/`` (or ``build*/*/``). No other
directory is searched: a copy of the package elsewhere (pip, a virtual
environment) loads only the installed library or the one named.
"""

import ctypes
import ctypes.util
import glob
import json
import os
import stat
import threading
import time

__all__ = ["Scan", "Stage", "ZandleError", "scan", "delete_file", "plan", "remove_duplicate",
           "link_duplicate", "trash_duplicate", "undo", "last_error", "library_path"]
__version__ = "0.1.0"

_INT63 = (1 << 63) - 1
# option: (kind, check) - what the library accepts, checked here so that a
# wrong type or range is an error rather than the library's default.
_OPTIONS = {
    "min_size": "size",
    "max_size": "size",
    "max_files": "size",
    "threads": "size",
    "follow_symlinks": "bool",
    "one_file_system": "bool",
    "report_unreadable": "bool",
    "exclude": "patterns",
    "include": "patterns",
    "exclude_glob": "patterns",
    "skip_hidden": "bool",
    "max_depth": "positive",
    "non_utf8_names": ("skip", "escape", "mark"),
    "escaped_roots": "bool",
    "cache": "path",
}
_SONAME = "libzandle.so.0"
_ACTIONS_SONAME = "libzandle-actions.so.0"


class ZandleError(Exception):
    """A failed library call; ``message`` is the library's last-error text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


_lock = threading.Lock()   # one call and the read of its last error go together
_state = threading.local()
_loaded = None             # (CDLL, path) once loaded


def _candidates(variable="ZANDLE_LIBRARY", name="zandle", soname=_SONAME):
    env = os.environ.get(variable)
    if env:
        # When asked for a particular file, take that one or fail: falling
        # back to another copy would hide the mistake.
        yield env
        return
    found = ctypes.util.find_library(name)
    if found:
        yield found
    yield soname
    checkout = _source_checkout()
    if checkout is None:
        return
    hits = glob.glob(os.path.join(checkout, "build*", soname))
    hits += glob.glob(os.path.join(checkout, "build*", "*", soname))
    # A sanitizer build cannot be loaded into Python: the process ends.
    hits = [h for h in hits if not _sanitized_build(os.path.dirname(h))]
    for hit in sorted(hits, key=os.path.getmtime, reverse=True):
        yield hit


def _source_checkout():
    """The source checkout this package belongs to, or None: the directory
    two levels above the package's own (``bindings/python/zandle``) when it
    holds the project's top CMakeLists.txt. Never a directory further up,
    where anyone may have left a ``build*/`` with a library of their own."""
    package = os.path.dirname(os.path.realpath(__file__))
    python = os.path.dirname(package)
    bindings = os.path.dirname(python)
    if (os.path.basename(package), os.path.basename(python),
            os.path.basename(bindings)) != ("zandle", "python", "bindings"):
        return None
    checkout = os.path.dirname(bindings)
    try:
        with open(os.path.join(checkout, "CMakeLists.txt")) as f:
            top = f.read(4096)
    except OSError:
        return None
    return checkout if "project(zandle" in top else None


def _sanitized_build(directory):
    """Whether the build tree at directory was configured with a sanitizer."""
    try:
        with open(os.path.join(directory, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("ZANDLE_SANITIZE:"):
                    return line.strip().split("=", 1)[1] != ""
    except OSError:
        pass
    return False


def _bind(lib):
    c_int, c_char_p, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
    for name, restype, argtypes in (
        ("zandle_scan_start", c_int, [c_char_p, c_char_p]),
        ("zandle_scan_progress", c_int, [c_int]),
        ("zandle_scan_results", c_void_p, [c_int]),  # owned by us: freed below
        ("zandle_cancel", c_int, [c_int]),
        ("zandle_scan_close", c_int, [c_int]),
        ("zandle_free_string", None, [c_void_p]),
        ("zandle_last_error", c_char_p, []),
        ("zandle_delete_file", c_int, [c_char_p]),
    ):
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _lib():
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                tried = []
                for path in _candidates():
                    try:
                        lib = ctypes.CDLL(path)
                        _bind(lib)
                    except (OSError, AttributeError) as e:
                        tried.append("%s (%s)" % (path, e))
                        continue
                    _loaded = (lib, path)
                    break
                else:
                    raise ZandleError("libzandle not found; tried: " + "; ".join(tried))
    return _loaded[0]


def library_path():
    """The name or path the library was loaded from."""
    _lib()
    return _loaded[1]


def _call(name, *args):
    """Calls a library function; returns (result, last-error text)."""
    fn = getattr(_lib(), name)
    with _lock:
        result = fn(*args)
        error = _lib().zandle_last_error().decode("utf-8", "replace")
    _state.error = error
    return result, error


def last_error():
    """The library's last-error text after this thread's latest call."""
    return getattr(_state, "error", "")


_actions = None  # CDLL of libzandle-actions once loaded


def _actions_lib():
    global _actions
    if _actions is None:
        with _lock:
            if _actions is None:
                tried = []
                for path in _candidates("ZANDLE_ACTIONS_LIBRARY", "zandle-actions",
                                        _ACTIONS_SONAME):
                    try:
                        lib = ctypes.CDLL(path)
                        for fn in ("zact_identities", "zact_remove_duplicate",
                                   "zact_link_duplicate", "zact_plan"):
                            getattr(lib, fn).restype = ctypes.c_void_p
                            getattr(lib, fn).argtypes = [ctypes.c_char_p]
                        if hasattr(lib, "zact_undo"):  # absent from the first release
                            lib.zact_undo.restype = ctypes.c_void_p
                            lib.zact_undo.argtypes = [ctypes.c_char_p]
                        lib.zact_free_string.restype = None
                        lib.zact_free_string.argtypes = [ctypes.c_void_p]
                        lib.zact_last_error.restype = ctypes.c_char_p
                        lib.zact_last_error.argtypes = []
                    except (OSError, AttributeError) as e:
                        tried.append("%s (%s)" % (path, e))
                        continue
                    _actions = lib
                    break
                else:
                    raise ZandleError("libzandle-actions not found; tried: " + "; ".join(tried))
    return _actions


def _zact(name, request):
    """Calls a zact_ function with a JSON request; returns the decoded reply."""
    lib = _actions_lib()
    ptr = getattr(lib, name)(_request_text(request))
    if not ptr:
        raise ZandleError(lib.zact_last_error().decode("utf-8", "replace"))
    try:
        return json.loads(ctypes.string_at(ptr).decode("utf-8"))
    finally:
        lib.zact_free_string(ptr)


# What the actions check against: the roots of this process's scans as
# they were passed, and each group member's identity from the moment its
# results arrived.
_records_lock = threading.Lock()
_roots = []
_identities = {}
_escaped_paths = set()  # paths a document wrote in the escaped form ("escape", "mark")


def _decode_escaped(text):
    """The bytes of a path the library wrote in its escaped form."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c == "\\" and text[i + 1:i + 2] == "\\":
            out += b"\\"
            i += 2
        elif c == "\\" and text[i + 1:i + 2] == "x" and len(text[i + 2:i + 4]) == 2 and \
                all(h in "0123456789abcdefABCDEF" for h in text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += c.encode("utf-8")
            i += 1
    return bytes(out)


def _encode_escaped(raw):
    """The library's escaped form of a path's bytes."""
    text = raw.decode("utf-8", "surrogateescape").replace("\\", "\\\\")
    return "".join("\\x%02X" % (ord(ch) - 0xDC00) if 0xDC80 <= ord(ch) <= 0xDCFF else ch
                   for ch in text)


def _lstat_record(raw):
    try:
        st = os.lstat(raw)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    return {"dev": st.st_dev, "ino": st.st_ino, "size": st.st_size,
            "mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns, "nlink": st.st_nlink}


def _check_option(name, value):
    kind = _OPTIONS[name]
    if kind == "size":
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("%s must be an integer, not %r" % (name, value))
        if not 0 <= value <= _INT63:
            raise ValueError("%s must be between 0 and 2**63-1, not %r" % (name, value))
    elif kind == "positive":
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("%s must be an integer, not %r" % (name, value))
        if not 1 <= value <= _INT63:
            raise ValueError("%s must be between 1 and 2**63-1, not %r" % (name, value))
    elif kind == "bool":
        if not isinstance(value, bool):
            raise ValueError("%s must be True or False, not %r" % (name, value))
    elif kind == "path":
        if isinstance(value, os.PathLike):
            value = os.fspath(value)
        if not isinstance(value, str) or not value:
            raise ValueError("%s must be a non-empty path, not %r" % (name, value))
    elif kind == "patterns":
        if isinstance(value, str):
            value = [value]
        if not isinstance(value, (list, tuple)) or not all(isinstance(p, str) for p in value):
            raise ValueError("%s must be a string or a list of strings, not %r" % (name, value))
        value = list(value)
    elif value not in kind:
        raise ValueError("%s must be one of %s, not %r" % (name, ", ".join(kind), value))
    return value


def _request_text(value):
    # The library reads strict JSON in UTF-8; a name in another encoding
    # cannot be expressed in it.
    try:
        return json.dumps(value, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError("path or pattern is not valid UTF-8: %r" % (e.object,)) from None


def _listed(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    return [os.fspath(p) for p in paths]


def _path_list(paths):
    return [_path_text(p) for p in _listed(paths)]


def _escaped_root(p):
    """A root for "escaped_roots": bytes put in the escaped form, a str taken
    as written in it."""
    return _encode_escaped(p) if isinstance(p, bytes) else _path_text(p)


def _root_name(escaped):
    """The name an escaped root stands for, as the actions take roots: text
    when it is UTF-8. One that is not stays in its escaped form, which no
    path is below: acting under such a root is refused."""
    try:
        return _decode_escaped(escaped).decode("utf-8")
    except UnicodeDecodeError:
        return escaped


def _path_text(p):
    p = os.fspath(p)
    if isinstance(p, bytes):
        try:
            return p.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("path or pattern is not valid UTF-8: %r" % (p,)) from None
    return p


class _Slot:
    """One of the library's scan slots, held from the start until close()."""

    id = None

    def close(self):
        """Cancels the scan or step if it runs, waits for it to stop and frees its
        slot. Closing twice is harmless."""
        if self.id is not None:
            scan_id, self.id = self.id, None
            _call("zandle_scan_close", scan_id)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class Scan(_Slot):
    """One scan running in the library.

    ``Scan(paths, **options)`` starts scanning the directories (or single
    files) in ``paths`` with the options ``min_size``, ``max_size``,
    ``max_files``, ``threads`` (integers from 0 to 2**63-1),
    ``follow_symlinks``, ``one_file_system``, ``report_unreadable``
    (booleans), ``exclude``, ``include`` (a list of substrings, or one
    string), ``exclude_glob`` (globs matched as ``include`` is; what
    matches is skipped, a directory not entered), ``skip_hidden`` (True:
    no names that start with a dot), ``max_depth`` (1 or more: 1 is the
    roots' own entries), ``non_utf8_names`` ("skip", "escape", or "mark":
    only names that are not UTF-8 escaped, listed per group in
    "escaped"), ``escaped_roots`` (True: each path in ``paths`` is in the
    escaped form, or bytes, which are put in it; acting below a root whose
    name is not UTF-8 is refused) and ``cache`` (the
    path of a cache file: what the scan learns is kept there and reused by
    later scans; the document then has a "cache" object saying what it did,
    with a "warning" when the file could not be used). A wrong type or
    range raises ValueError naming the option, an unknown option TypeError,
    and a path or pattern that is not UTF-8 ValueError. Use it as a context
    manager, or call ``close()``: a scan holds one of the library's 32
    slots until it is closed.
    """

    def __init__(self, paths, **options):
        unknown = sorted(set(options) - set(_OPTIONS))
        if unknown:
            raise TypeError("unknown scan option(s): " + ", ".join(unknown))
        options = {k: _check_option(k, v) for k, v in options.items()}
        self.id = None
        if options.get("escaped_roots", False):
            # Each root in the escaped form; bytes are put in it here. The
            # actions check against the names themselves.
            spelled = [_escaped_root(p) for p in _listed(paths)]
            self._roots = [_root_name(r) for r in spelled]
        else:
            spelled = self._roots = _path_list(paths)
        self._names = options.get("non_utf8_names", "skip")
        self._followed = options.get("follow_symlinks", False)
        dirs = _request_text(spelled)
        # The facts of each member as the library read it are the records
        # the actions check; the document handed back is as without them.
        opts = _request_text(dict(options, file_facts=True))
        scan_id, error = _call("zandle_scan_start", dirs, opts)
        if scan_id < 0:
            raise ZandleError(error)
        self.id = scan_id

    def _check_open(self):
        if self.id is None:
            raise ZandleError("scan closed")

    @property
    def progress(self):
        """0..100 while running and at the end; raises ZandleError when the
        scan failed or was cancelled (the message says which)."""
        self._check_open()
        value, error = _call("zandle_scan_progress", self.id)
        if value < 0:
            raise ZandleError(error)
        return value

    @property
    def done(self):
        return self.progress == 100

    def cancel(self):
        """Asks the scan to stop; returns at once."""
        self._check_open()
        result, error = _call("zandle_cancel", self.id)
        if result < 0:
            raise ZandleError(error)

    def results(self, timeout=None, poll=0.01):
        """Waits until the scan has finished and returns the results document
        as a dict. Raises ZandleError when the scan failed or was cancelled,
        TimeoutError after timeout seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.progress != 100:
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("scan %d still running" % self.id)
            time.sleep(poll)
        ptr, error = _call("zandle_scan_results", self.id)
        if not ptr:
            raise ZandleError(error)
        try:
            text = ctypes.string_at(ptr)
        finally:
            _lib().zandle_free_string(ptr)
        doc = json.loads(text.decode("utf-8"))
        facts = [g.pop("facts", None) for g in doc.get("groups", ())]
        doc.pop("roots", None)
        _record(self._roots, doc, self._names, facts, self._followed)
        return doc



class Stage(_Slot):
    """One step of a scan in steps (the library's "stage" request option,
    described in zandle.h): ``Stage(paths, {"stage": "walk", ...})``, then
    ``Stage([], {"stage": "partial", "from": walk.id, "sizes": [...]})`` and
    ``Stage([], {"stage": "confirm", "from": partial.id, "sets": [...]})``.

    ``options`` is the request object as the library reads it, a dict or
    its JSON text (a large set list is cheaper written once as text), sent
    as it is: the library judges it, and a refused request raises
    ZandleError with its message. ``results()`` gives the step's document as a dict. A later
    step takes over the files of the step it names when it starts; close
    the earlier one then (it keeps only its document). Use it as a context
    manager, or call ``close()``: each step holds one of the library's 32
    slots until it is closed.
    """

    def __init__(self, paths, options):
        if isinstance(options, str):
            text = options.encode("utf-8")
        elif isinstance(options, dict):
            text = _request_text(options)
        else:
            raise TypeError("options must be a dict or its JSON text, not %r" % (options,))
        self.id = None
        self.last_size = 0
        scan_id, error = _call("zandle_scan_start", _request_text(_path_list(paths)), text)
        if scan_id < 0:
            raise ZandleError(error)
        self.id = scan_id

    def results(self, timeout=None, poll=0.005):
        """Waits until the step has finished and returns its document.
        Raises ZandleError when it failed or was cancelled, TimeoutError
        after timeout seconds."""
        if self.id is None:
            raise ZandleError("scan closed")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            value, error = _call("zandle_scan_progress", self.id)
            if value < 0:
                raise ZandleError(error)
            if value == 100:
                break
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("step %d still running" % self.id)
            time.sleep(poll)
        ptr, error = _call("zandle_scan_results", self.id)
        if not ptr:
            raise ZandleError(error)
        try:
            text = ctypes.string_at(ptr)
        finally:
            _lib().zandle_free_string(ptr)
        self.last_size = len(text)  # the document's bytes
        return json.loads(text.decode("utf-8"))

    def cancel(self):
        """Asks the step to stop; returns at once."""
        if self.id is not None:
            _call("zandle_cancel", self.id)



def scan(paths, **options):
    """Scans and returns the results document (see Scan)."""
    with Scan(paths, **options) as s:
        return s.results()


def _record(roots, doc, names="skip", facts=None, followed=False):
    """Notes the scan's roots and each member's identity, for the actions:
    the facts the library took as it read each file (facts: per group, its
    list), so that a file changed after that read is left alone; without
    them, or for a path that is itself a link the scan followed, the record
    zact_identities makes (lstat), taken here so that a scan needs only
    libzandle. names: the request's non_utf8_names; its paths in the
    escaped form (all under "escape", the marked ones under "mark") are
    noted as such."""
    paths, records, escaped = [], [], []
    for i, g in enumerate(doc.get("groups", ())):
        files = g.get("files", ())
        got = facts[i] if facts and i < len(facts) else None
        marked = set(g.get("escaped", ())) if names == "mark" else ()
        for k, p in enumerate(files):
            esc = names == "escape" or k in marked
            record = got[k] if got and len(got) == len(files) else None
            if record is None or followed:
                now = _lstat_record(_decode_escaped(p) if esc else p)
                record = now if record is None or now is None else record
            paths.append(p)
            records.append(record)
            if esc:
                escaped.append(p)
    if escaped:
        with _records_lock:
            _escaped_paths.update(escaped)
    with _records_lock:
        for r in roots:
            if r not in _roots:
                _roots.append(r)
        _identities.update(zip(paths, records))


def delete_file(path):
    """Removes one file that a scan of this process found, with the
    library's guard only (no check that it is still a duplicate: see
    remove_duplicate).

    Returns True when it was removed, False when it was not: refused (a
    symbolic link, a directory, a path outside every scanned root, ...) or
    no longer there ("path not found"); the reason is then in last_error().
    Raises ZandleError when the removal itself failed ("unlink failed").
    """
    result, error = _call("zandle_delete_file", os.fsencode(path))
    if result < 0 and error != "path not found":
        raise ZandleError(error)
    return result == 1


def _act(name, keep, path, extra):
    # A path is a str as the results give it, or its bytes. Names that are
    # not UTF-8 travel in the escaped form of the results.
    def spelled(p):
        p = os.fspath(p)
        if isinstance(p, str):
            try:
                p.encode("utf-8")
            except UnicodeEncodeError:  # os.fsdecode of a name that is not UTF-8
                p = p.encode("utf-8", "surrogateescape")
        if isinstance(p, bytes):
            try:
                p = p.decode("utf-8")
            except UnicodeDecodeError:
                return _encode_escaped(p), True
        with _records_lock:
            return p, p in _escaped_paths

    (keep, keep_esc), (path, path_esc) = spelled(keep), spelled(path)
    escaped = keep_esc or path_esc
    with _records_lock:
        ids = _identities.get(keep), _identities.get(path)
    if escaped:  # both in the escaped form
        keep = keep if keep_esc else _encode_escaped(keep.encode("utf-8", "surrogateescape"))
        path = path if path_esc else _encode_escaped(path.encode("utf-8", "surrogateescape"))
    with _records_lock:
        request = {"keep": keep, "path": path, "roots": list(_roots), "escaped": escaped,
                   "keep_identity": ids[0], "identity": ids[1]}
    request.update(extra)
    reply = _zact(name, request)
    if reply["done"]:
        # The change altered the two files' ctime and links: the records of
        # their other links follow, so that acting on those still matches.
        with _records_lock:
            for before, after in ((ids[0], reply["keep_after"]), (ids[1], reply["dup_after"])):
                if not before or not after:
                    continue
                for p, rec in list(_identities.items()):
                    if rec and (rec["dev"], rec["ino"]) == (before["dev"], before["ino"]):
                        _identities[p] = after
    error = reply["reason"]
    if reply["moved_to"]:
        error += "; it is now %s" % os.path.join(os.path.dirname(path), reply["moved_to"])
    _state.error = error
    return reply["done"]


def plan(doc, keep="first", prefer=(), protect=(), action="remove", reverse=False,
         isolate=False, reference=()):
    """Which copy of each group of a results document stays, and what
    happens to the others: the same choice as zandle --delete or --link.

    keep: "first" (by the order of the roots as scanned, then the byte
    order of the paths), "newest", "oldest", "shortest" or "original" (a
    name that does not look like a copy, then the oldest); prefer: directories whose members stay first;
    protect: directories whose members are never touched; action:
    "remove", "hard", "symbolic" or "reflink" (for the bytes freed).
    keep may also be an order: "name", "time", "ctime" or "depth" (the
    first by the file's name, mtime, ctime, fewest directories below its
    root); reverse keeps the last of the order instead. isolate: only
    groups with members under two roots or more are acted on, and never a
    member under the kept copy's root; reference: directories whose members
    are never acted on, groups with none there being left alone.
    Returns {"groups": [...], "acts", "frees", "wasted"}, one group per
    group of doc: "keep" the index of the member that stays (None when the
    group is left alone, "why_alone" says why), and per member a "step":
    "keep", "act" (hand it to remove_duplicate or link_duplicate), "same"
    (a hard link of the kept file), "protect" or "skip" (with "why").
    """
    for name, value in (("prefer", prefer), ("protect", protect), ("reference", reference)):
        if isinstance(value, (str, bytes)) or not all(isinstance(d, str) for d in value):
            raise ValueError("%s must be a list of directories (str), not %r" % (name, value))
    if keep not in ("first", "newest", "oldest", "shortest", "original",
                    "name", "time", "ctime", "depth"):
        raise ValueError("keep must be 'first', 'newest', 'oldest', 'shortest' or 'original', "
                         "or an order: 'name', 'time', 'ctime' or 'depth', not %r" % (keep,))
    for name, value in (("reverse", reverse), ("isolate", isolate)):
        if not isinstance(value, bool):
            raise ValueError("%s must be True or False, not %r" % (name, value))
    if reverse and keep == "original":
        raise ValueError("reverse does not go with keep='original'")
    if action not in ("remove", "hard", "symbolic", "reflink"):
        raise ValueError("action must be 'remove', 'hard', 'symbolic' or 'reflink', not %r"
                         % (action,))
    paths = [p for g in doc.get("groups", ()) for p in g.get("files", ())]
    with _records_lock:
        escaped = any(p in _escaped_paths for p in paths)
        roots = list(_roots)
        # The plan looks at the records the actions will check.
        groups = []
        for g in doc.get("groups", ()):
            files = g.get("files", ())
            records = [_identities.get(p) for p in files]
            if records and all(records):
                g = dict(g, facts=records)
            if escaped:  # every path in the escaped form ("mark" escapes only some)
                g = dict(g, files=[p if p in _escaped_paths else
                                   _encode_escaped(p.encode("utf-8", "surrogateescape"))
                                   for p in files])
            groups.append(g)
    doc = dict(doc, groups=groups)
    return _zact("zact_plan", {"results": doc, "roots": roots, "keep": keep,
                               "prefer": list(prefer), "protect": list(protect),
                               "action": action, "escaped": escaped, "reverse": reverse,
                               "isolate": isolate, "reference": list(reference)})


def remove_duplicate(keep, path, recompare=True):
    """Removes `path`, a duplicate of `keep` that stays, after checking both
    again: regular files with the identity they had when the scan's results
    arrived, inside the scanned roots, and (unless recompare=False) equal
    byte for byte. Returns True when removed; False when left alone, with
    the reason in last_error() (e.g. "changed since the scan")."""
    if not isinstance(recompare, bool):
        raise ValueError("recompare must be True or False, not %r" % (recompare,))
    return _act("zact_remove_duplicate", keep, path, {"recompare": recompare})


def trash_duplicate(keep, path, recompare=True, log=None):
    """Moves `path`, a duplicate of `keep`, into the freedesktop.org trash of
    its own file system (one rename, never a copy), after the checks of
    remove_duplicate. With log (a file), one JSON line records it, for
    undo(log). Returns True when moved; False when left alone, with the
    reason in last_error() (e.g. "no trash on its file system: ...")."""
    if not isinstance(recompare, bool):
        raise ValueError("recompare must be True or False, not %r" % (recompare,))
    extra = {"recompare": recompare, "trash": True}
    if log is not None:
        extra["log"] = os.fsdecode(os.fspath(log))
    return _act("zact_remove_duplicate", keep, path, extra)


def undo(log, dry_run=False):
    """Reads a change log (the tool's --log) and puts back what can be,
    newest change first: trashed files to their paths, hard and symbolic
    links back into files of their own; removed files cannot come back.
    Returns one dict per change: {"path", "action", "restored", "said"}.
    Raises ZandleError when the log cannot be read (nothing changed)."""
    if not isinstance(dry_run, bool):
        raise ValueError("dry_run must be True or False, not %r" % (dry_run,))
    if not hasattr(_actions_lib(), "zact_undo"):
        raise ZandleError("this libzandle-actions has no undo")
    reply = _zact("zact_undo", {"log": os.fsdecode(os.fspath(log)), "dry_run": dry_run})
    return reply["steps"]


def link_duplicate(keep, path, kind, relative=False, recompare=True):
    """Replaces `path` by a link to `keep`, with the checks of
    remove_duplicate. kind: "hard", "symbolic" (relative=True for a relative
    target) or "reflink" (the file keeps its inode and shares the kept
    copy's extents). There is no fallback from one kind to another: a hard
    link or reflink across file systems, or a reflink where the file system
    cannot share extents, leaves the file alone. Returns True when replaced;
    False when left alone, with the reason in last_error()."""
    if kind not in ("hard", "symbolic", "reflink"):
        raise ValueError("kind must be 'hard', 'symbolic' or 'reflink', not %r" % (kind,))
    if not isinstance(relative, bool):
        raise ValueError("relative must be True or False, not %r" % (relative,))
    if relative and kind != "symbolic":
        raise ValueError("relative applies to kind 'symbolic' only")
    if not isinstance(recompare, bool):
        raise ValueError("recompare must be True or False, not %r" % (recompare,))
    return _act("zact_link_duplicate", keep, path,
                {"kind": kind, "relative": relative, "recompare": recompare})
