"""Shared by the web interface's tests: a real `zandle ui` on a free port."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

ZANDLE = os.environ.get("ZANDLE_CLI", "zandle")


def origin(port):
    """The page's origin when served on this loopback port."""
    return "http://127.0.0.1:%d" % port


class UiServer:
    """Starts `zandle ui --no-open DIR...` and reads its address."""

    def __init__(self, *dirs, cwd=None, open_browser=False, env=None):
        args = [ZANDLE, "ui", *([] if open_browser else ["--no-open"]), *dirs]
        # The Trash the server moves files to is a test's own, not the user's.
        self.data_home = tempfile.mkdtemp(prefix="zandle-test-data-")
        env = dict(os.environ if env is None else env)
        env.setdefault("XDG_DATA_HOME", self.data_home)
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=cwd, env=env)
        deadline = time.monotonic() + 20
        out = ""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            out += line
            m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})", line)
            if m:
                self.url = m.group(0)
                self.port = int(m.group(1))
                self.token = m.group(2)
                self.base = origin(self.port)
                return
        self.proc.kill()
        raise RuntimeError("zandle ui printed no address: %r %r" % (out, self.proc.stderr.read()))

    def stop(self):
        """Ctrl-C; returns the exit status and stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.data_home, ignore_errors=True)
        return self.proc.returncode, err

    def trash(self):
        """The files in the server's Trash (of the test's file system)."""
        files = os.path.join(self.data_home, "Trash", "files")
        return sorted(os.listdir(files)) if os.path.isdir(files) else []


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_photo(path, width=4000, height=3000, seed=1, trailer=b""):
    """A real JPEG of a wavy pattern with noise, made by libvips (which the
    web interface needs anyway); `trailer` goes after its end, where
    decoders do not look, to tell copies apart or to make it larger."""
    import ctypes
    vips = ctypes.CDLL("libvips.so.42")
    assert vips.vips_init(b"zandle-test") == 0
    d = ctypes.c_double
    img, lin, noise, mixed, u8 = (ctypes.c_void_p() for _ in range(5))
    ok = (vips.vips_sines(ctypes.byref(img), width, height, b"hfreq", d(0.5 + seed),
                          b"vfreq", d(1.0 + seed / 3), None) == 0 and
          vips.vips_linear1(img, ctypes.byref(lin), d(100.0), d(128.0), None) == 0 and
          vips.vips_gaussnoise(ctypes.byref(noise), width, height, b"sigma", d(12.0),
                               b"mean", d(0.0), b"seed", seed, None) == 0 and
          vips.vips_add(lin, noise, ctypes.byref(mixed), None) == 0 and
          vips.vips_cast(mixed, ctypes.byref(u8), 0, None) == 0 and  # to unsigned bytes
          vips.vips_jpegsave(u8, path.encode(), b"Q", 90, None) == 0)
    for p in (img, lin, noise, mixed, u8):
        if p.value:
            vips.g_object_unref(p)
    assert ok, "libvips could not make %s" % path
    if trailer:
        with open(path, "ab") as f:
            f.write(trailer)
