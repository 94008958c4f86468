"""Shared by the web interface's tests: a real `zandle ui` on a free port."""
import os
import re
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
        return self.proc.returncode, err


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
