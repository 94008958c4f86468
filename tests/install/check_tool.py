#!/usr/bin/env python3
"""The zandle tool starts lean and runs its own web interface program.

    check_tool.py ZANDLE ZANDLE_UI STATIC_RUNTIME

- the tool loads no HTTP, TLS or compression library (those are the web
  interface's, in its own program), and with STATIC_RUNTIME=1 not the C++
  runtime either; the web interface's program is the one that loads the HTTP
  library;
- `zandle ui ARGS` runs the program at the same place relative to the tool's
  own directory as ZANDLE_UI is to ZANDLE, whatever PATH holds and when the
  tool is reached through a symbolic link, with exactly ARGS (no shell in
  between), and ends with its exit status; when the program is missing, it
  says which path it tried and exits 1.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ZANDLE, UI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
STATIC = sys.argv[3] == "1"


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def needed(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def run(cmd, env):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=WORK)


# -- what each program loads
tool_libs = needed(ZANDLE)
print("zandle needs", tool_libs)
forbidden = r"httplib|libssl|libcrypto|libz\.|brotli|zstd"
if STATIC:
    forbidden += r"|libstdc\+\+|libgcc_s"
for lib in tool_libs:
    if re.search(forbidden, lib):
        fail("zandle loads %s, which only the web interface should need" % lib)
ui_libs = needed(UI)
if not any("httplib" in lib for lib in ui_libs):
    fail("%s does not load cpp-httplib: %s" % (UI, ui_libs))

# -- which program `zandle ui` runs
WORK = tempfile.mkdtemp(prefix="zandle-tool-")
try:
    rel = os.path.relpath(os.path.realpath(UI), os.path.dirname(os.path.realpath(ZANDLE)))
    decoy = os.path.join(WORK, "decoy")
    os.makedirs(decoy)
    marker = os.path.join(WORK, "decoy-ran")
    for d in (decoy, os.path.join(WORK, "link")):
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "zandle-ui"), "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nexit 9\n" % marker)
        os.chmod(os.path.join(d, "zandle-ui"), 0o755)
    os.symlink(os.path.realpath(ZANDLE), os.path.join(WORK, "link", "zandle"))

    # a copy of the tool with a stand-in program at its relative place
    copy = os.path.join(WORK, "prefix", "bin", "zandle")
    os.makedirs(os.path.dirname(copy))
    shutil.copy2(ZANDLE, copy)
    stand_in = os.path.normpath(os.path.join(os.path.dirname(copy), rel))
    os.makedirs(os.path.dirname(stand_in))
    args_out = os.path.join(WORK, "args")
    with open(stand_in, "w") as f:
        f.write("#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%%s\\n' \"$a\"; done > '%s'\n"
                "exit 7\n" % args_out)
    os.chmod(stand_in, 0o755)
    # a copy with nothing there
    bare = os.path.join(WORK, "bare", "bin", "zandle")
    os.makedirs(os.path.dirname(bare))
    shutil.copy2(ZANDLE, bare)
    missing = os.path.normpath(os.path.join(os.path.dirname(bare), rel))

    env = dict(os.environ, PATH=decoy + os.pathsep + os.environ.get("PATH", ""))
    odd = ["--port", "8", "a b", "", "$(touch x)", "--", "*", "\xe9"]
    cases = [
        # (name, command, exit status, text in stdout, text in stderr, argv the program saw)
        ("the built program, PATH holding another", [ZANDLE, "ui", "--help"], 0,
         "--no-open", "", None),
        ("through a symbolic link beside another", [os.path.join(WORK, "link", "zandle"),
                                                    "ui", "--help"], 0, "--no-open", "", None),
        ("the arguments as given", [copy, "ui"] + odd, 7, "", "", [stand_in] + odd),
        ("the program missing", [bare, "ui", "--no-open"], 1, "",
         "zandle: cannot run the web interface %s: No such file or directory" % missing, None),
    ]
    for name, cmd, status, out, err, argv in cases:
        if os.path.exists(args_out):
            os.unlink(args_out)
        p = run(cmd, env)
        so, se = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        if p.returncode != status or out not in so or err not in se:
            fail("%s: %s exited %d (want %d)\nstdout: %s\nstderr: %s"
                 % (name, cmd, p.returncode, status, so, se))
        if argv is not None:
            with open(args_out, "rb") as f:
                seen = f.read().decode().split("\n")[:-1]
            if seen != argv:
                fail("%s: the program got %r, not %r" % (name, seen, argv))
        if os.path.exists(marker):
            fail("%s: a zandle-ui from PATH or beside a link ran" % name)
        print("ok:", name)
finally:
    shutil.rmtree(WORK, ignore_errors=True)
