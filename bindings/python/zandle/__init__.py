"""Find duplicate files and remove chosen copies safely, from Python.

A thin ctypes binding of libzandle's C interface (``zandle.h``); standard
library only.

    import zandle

    doc = zandle.scan(["/srv/photos"], min_size=4096)
    for group in doc["groups"]:
        for path in group["files"][1:]:
            if not zandle.delete_file(path):
                print(path, zandle.last_error())

The library is looked up in this order: the file named by the environment
variable ``ZANDLE_LIBRARY``; the installed library (``libzandle.so.0``); the
newest ``build*/libzandle.so.0`` (or ``build*/*/libzandle.so.0``) in a
directory above this package, for a source checkout.
"""

import ctypes
import ctypes.util
import glob
import json
import os
import threading
import time

__all__ = ["Scan", "ZandleError", "scan", "delete_file", "last_error", "library_path"]
__version__ = "0.1.0"

_OPTIONS = ("min_size", "follow_symlinks", "max_files", "exclude", "threads")
_SONAME = "libzandle.so.0"


class ZandleError(Exception):
    """A failed library call; ``message`` is the library's last-error text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


_lock = threading.Lock()   # one call and the read of its last error go together
_state = threading.local()
_loaded = None             # (CDLL, path) once loaded


def _candidates():
    env = os.environ.get("ZANDLE_LIBRARY")
    if env:
        # When asked for a particular file, take that one or fail: falling
        # back to another copy would hide the mistake.
        yield env
        return
    found = ctypes.util.find_library("zandle")
    if found:
        yield found
    yield _SONAME
    here = os.path.dirname(os.path.abspath(__file__))
    while True:
        hits = glob.glob(os.path.join(here, "build*", _SONAME))
        hits += glob.glob(os.path.join(here, "build*", "*", _SONAME))
        for hit in sorted(hits, key=os.path.getmtime, reverse=True):
            yield hit
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent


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


def _request_text(value):
    # The library reads strict JSON in UTF-8; a name in another encoding
    # cannot be expressed in it.
    try:
        return json.dumps(value, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError("path or pattern is not valid UTF-8: %r" % (e.object,)) from None


def _path_list(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    out = []
    for p in paths:
        p = os.fspath(p)
        out.append(p.decode("utf-8") if isinstance(p, bytes) else p)
    return out


class Scan:
    """One scan running in the library.

    ``Scan(paths, **options)`` starts scanning the directories (or single
    files) in ``paths`` with the options ``min_size``, ``follow_symlinks``,
    ``max_files``, ``exclude`` (a list of substrings, or one string) and
    ``threads``. Use it as a context manager, or call ``close()``: a scan
    holds one of the library's 32 slots until it is closed.
    """

    def __init__(self, paths, **options):
        unknown = sorted(set(options) - set(_OPTIONS))
        if unknown:
            raise TypeError("unknown scan option(s): " + ", ".join(unknown))
        if isinstance(options.get("exclude"), str):
            options["exclude"] = [options["exclude"]]
        self.id = None
        dirs = _request_text(_path_list(paths))
        opts = _request_text(options)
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
        return json.loads(text.decode("utf-8"))

    def close(self):
        """Cancels the scan if it runs, waits for it to stop and frees its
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


def scan(paths, **options):
    """Scans and returns the results document (see Scan)."""
    with Scan(paths, **options) as s:
        return s.results()


def delete_file(path):
    """Removes one file that a scan of this process found.

    Returns True when it was removed, False when the library refused (the
    reason is then in last_error(): a symbolic link, a directory, a path
    outside every scanned root, ...). Raises ZandleError when the request
    failed ("path not found", "unlink failed").
    """
    result, error = _call("zandle_delete_file", os.fsencode(path))
    if result < 0:
        raise ZandleError(error)
    return result == 1
