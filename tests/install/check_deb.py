#!/usr/bin/env python3
"""Builds the .deb with cpack, unpacks it into a fresh root and uses it there.

    check_deb.py BUILD_DIR WORK_DIR VERSION

- the package holds exactly what `cmake --install --prefix /usr` installs,
  and at least the tool, the web interface's program, the library, its
  header, pkg-config file and CMake package, the manual page, the three
  completions and the Python binding;
- its control fields: name, version, architecture, and Depends naming the
  package of every shared library that an installed binary loads from
  outside the package, each installed here in a version that satisfies it
  (yyjson of the series the build requires);
- the unpacked tool, run from the root with no help from the environment,
  loads the unpacked library and finds the duplicates of a small tree, and
  its ui command runs the unpacked web interface, which loads that library
  too; the
  unpacked binding does the same from Python, and removes one duplicate
  through the packaged actions library.
Nothing is installed on this machine.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys

BUILD, WORK, VERSION = sys.argv[1:4]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(cmd, env=None, cwd=None):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
    if p.returncode != 0:
        fail("%s exited %d\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.stdout


def tree_files(root):
    out = set()
    for d, dirs, files in os.walk(root):
        for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            out.add(os.path.relpath(os.path.join(d, name), root))
    return out


def is_elf(path):
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def owner_package(path):
    """The installed package that owns a library file, trying both halves of
    the merged /usr (a package may list /lib/... or /usr/lib/...)."""
    real = os.path.realpath(path)
    tries = [path, real]
    for p in list(tries):
        if p.startswith("/usr/"):
            tries.append(p[4:])
        else:
            tries.append("/usr" + p)
    for p in tries:
        r = subprocess.run(["dpkg-query", "-S", p], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        if r.returncode == 0 and r.stdout:
            return r.stdout.split(":")[0].split(",")[0].strip()
    return None


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    out_dir = os.path.join(WORK, "out")
    run(["cpack", "-G", "DEB", "-B", out_dir, "--config",
         os.path.join(BUILD, "CPackConfig.cmake")], cwd=BUILD)
    debs = glob.glob(os.path.join(out_dir, "*.deb"))
    if len(debs) != 1:
        fail("cpack made %d .deb files: %s" % (len(debs), debs))
    deb = debs[0]

    # -- control fields
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Maintainer",
                 "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).strip()
    arch = run(["dpkg", "--print-architecture"]).strip()
    want = {"Package": "zandle", "Version": VERSION, "Architecture": arch}
    for k, v in want.items():
        if fields[k] != v:
            fail("control field %s is %r, not %r" % (k, fields[k], v))
    for k in ("Maintainer", "Description"):
        if not fields[k]:
            fail("control field %s is empty" % k)
    depends = {}   # package -> [(op, version)]
    for item in fields["Depends"].split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]*)(?:\s*\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*",
                         item)
        if not m:
            fail("cannot read Depends item %r of %r" % (item, fields["Depends"]))
        depends.setdefault(m.group(1), [])
        if m.group(2):
            depends[m.group(1)].append((m.group(2), m.group(3)))
    print("Depends:", fields["Depends"])

    # -- contents: exactly what cmake --install puts under /usr
    root = os.path.join(WORK, "root")
    run(["dpkg-deb", "-x", deb, root])
    staged = os.path.join(WORK, "staged")
    env = dict(os.environ, DESTDIR=staged)
    run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=env)
    in_deb, installed = tree_files(root), tree_files(staged)
    if in_deb != installed:
        fail("the package and cmake --install differ:\n only in the package: %s\n"
             " only installed: %s" % (sorted(in_deb - installed), sorted(installed - in_deb)))
    must = ["usr/bin/zandle", "usr/libexec/zandle/zandle-ui", "usr/include/zandle.h",
            "usr/share/man/man1/zandle.1.gz",
            "usr/share/bash-completion/completions/zandle",
            "usr/share/zsh/vendor-completions/_zandle",
            "usr/share/fish/vendor_completions.d/zandle.fish",
            "usr/lib/python3/dist-packages/zandle/__init__.py"]
    for rel in must:
        if rel not in in_deb:
            fail("the package lacks /" + rel)
    for pattern in ("libzandle.so.0", "zandle.pc", "zandleConfig.cmake"):
        if not [f for f in in_deb if f.startswith("usr/lib/") and f.endswith("/" + pattern)]:
            fail("the package lacks usr/lib/.../" + pattern)
    headers = sorted(f for f in in_deb if f.startswith("usr/include/"))
    libs = sorted(f for f in in_deb if re.search(r"/lib[^/]*\.so\.\d+$", f))
    print("package holds %d files; libraries %s; headers %s" % (len(in_deb), libs, headers))

    # -- Depends: every library an installed binary loads from outside
    lib_dirs = sorted({os.path.dirname(os.path.join(root, f)) for f in libs})
    lib_env = dict(os.environ, LD_LIBRARY_PATH=":".join(lib_dirs))
    needed_pkgs = {}
    for rel in sorted(in_deb):
        path = os.path.join(root, rel)
        if not is_elf(path):
            continue
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            run(["readelf", "-d", path]))
        lddout = run(["ldd", path], env=lib_env)
        resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", lddout, re.M))
        # the dynamic loader is listed by its path alone
        for loader in re.findall(r"^\s*(/\S+) \(0x", lddout, re.M):
            resolved.setdefault(os.path.basename(loader), loader)
        for name in needed:
            where = resolved.get(name)
            if where is None or where == "not":
                fail("/%s needs %s, which is found nowhere" % (rel, name))
            if os.path.realpath(where).startswith(os.path.realpath(root) + os.sep):
                continue
            pkg = owner_package(where)
            if not pkg:
                fail("/%s needs %s (%s), which no installed package owns" % (rel, name, where))
            needed_pkgs.setdefault(pkg, set()).add(name)
    for pkg, names in sorted(needed_pkgs.items()):
        if pkg not in depends:
            fail("binaries need %s from %s, which Depends lacks" % (sorted(names), pkg))
    for pkg, rels in depends.items():
        ver = run(["dpkg-query", "-W", "-f", "${Version}", pkg]).strip()
        for op, v in rels:
            op = {">=": "ge", "<=": "le", ">>": "gt", "<<": "lt", "=": "eq"}[op]
            if subprocess.run(["dpkg", "--compare-versions", ver, op, v]).returncode != 0:
                fail("Depends asks %s %s %s, this machine has %s" % (pkg, op, v, ver))
    yy = depends.get("libyyjson0", [])
    if not any(op == ">=" and subprocess.run(
            ["dpkg", "--compare-versions", v, "ge", "0.12"]).returncode == 0 for op, v in yy):
        fail("Depends does not ask for yyjson 0.12 or later: %r" % fields["Depends"])
    print("every loaded library's package is in Depends: %s" % sorted(needed_pkgs))

    # -- use it: the tool and the binding, from the unpacked root
    tree = os.path.join(WORK, "tree")
    for rel, text in (("a/x", "same bytes\n"), ("b/x", "same bytes\n"),
                      ("b/sub/y", "same bytes\n"), ("c/z", "other bytes\n")):
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "w") as f:
            f.write(text)
    zandle = os.path.join(root, "usr/bin/zandle")
    clean = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    lddout = run(["ldd", zandle], env=clean)
    m = re.search(r"libzandle\.so\.0 => (\S+)", lddout)
    if not m or not os.path.realpath(m.group(1)).startswith(os.path.realpath(root) + os.sep):
        fail("the unpacked tool does not load the unpacked library:\n" + lddout)
    if VERSION not in run([zandle, "--version"], env=clean):
        fail("zandle --version does not say " + VERSION)
    doc = json.loads(run([zandle, "--json", "-q", tree], env=clean))
    groups = [sorted(os.path.relpath(p, tree) for p in g["files"]) for g in doc["groups"]]
    if groups != [["a/x", "b/sub/y", "b/x"]]:
        fail("the unpacked tool found %r" % groups)
    report = run([zandle, "-q", tree], env=clean)
    if "3 files" not in report or os.path.join(tree, "b/sub/y") not in report:
        fail("the unpacked tool's report:\n" + report)
    ui = os.path.join(root, "usr/libexec/zandle/zandle-ui")
    m = re.search(r"libzandle\.so\.0 => (\S+)", run(["ldd", ui], env=clean))
    if not m or not os.path.realpath(m.group(1)).startswith(os.path.realpath(root) + os.sep):
        fail("the unpacked web interface does not load the unpacked library")
    # its program, not one of the build tree or of the system: a bad port is
    # refused by the program alone, with its own usage line
    p = subprocess.run([zandle, "ui", "--port", "0"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean)
    if p.returncode != 2 or "Usage: zandle ui" not in p.stderr:
        fail("the unpacked zandle ui exited %d:\n%s" % (p.returncode, p.stderr))
    if "--no-open" not in run([zandle, "ui", "--help"], env=clean):
        fail("the unpacked zandle ui --help does not list --no-open")

    # the compressed page as man reads it
    page = subprocess.run(["sh", "-c", 'gzip -dc "$1" | groff -man -ww -z -Tutf8', "_",
                           os.path.join(root, "usr/share/man/man1/zandle.1.gz")],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if page.returncode != 0 or page.stderr.strip():
        fail("the packaged manual page does not render cleanly:\n" + page.stderr)

    pydir = os.path.join(root, "usr/lib/python3/dist-packages")

    def packaged(soname):
        hits = [os.path.join(root, f) for f in libs if f.endswith("/" + soname)]
        return hits[0] if hits else ""
    py_env = dict(clean, PYTHONPATH=pydir, ZANDLE_LIBRARY=packaged("libzandle.so.0"),
                  ZANDLE_ACTIONS_LIBRARY=packaged("libzandle-actions.so.0"))
    py = sys.executable
    # scan, then (with the actions library, when the package has one) remove
    # the duplicate b/sub/y through the binding's verified removal
    code = ("import json, os, sys, zandle\n"
            "doc = zandle.scan([sys.argv[1]])\n"
            "groups = sorted(sorted(g['files']) for g in doc['groups'])\n"
            "removed = None\n"
            "if os.environ['ZANDLE_ACTIONS_LIBRARY']:\n"
            "    removed = zandle.remove_duplicate(os.path.join(sys.argv[1], 'a/x'),\n"
            "                                      os.path.join(sys.argv[1], 'b/sub/y'))\n"
            "print(json.dumps([zandle.__file__, groups, removed,"
            " '/usr/lib/python3/dist-packages' in sys.path]))\n")
    where, pygroups, removed, on_path = json.loads(run([py, "-c", code, tree], env=py_env))
    if not where.startswith(pydir):
        fail("python imported zandle from %s, not from the package" % where)
    if [sorted(os.path.relpath(p, tree) for p in g) for g in pygroups] != groups:
        fail("the unpacked binding found %r" % pygroups)
    if os.path.isfile("/etc/debian_version") and not on_path:
        fail("%s does not look in /usr/lib/python3/dist-packages, where the package "
             "puts the binding" % py)
    if py_env["ZANDLE_ACTIONS_LIBRARY"]:
        gone = not os.path.lexists(os.path.join(tree, "b/sub/y"))
        if removed is not True or not gone or not os.path.isfile(os.path.join(tree, "a/x")):
            fail("the unpacked binding's remove_duplicate returned %r; removed: %s"
                 % (removed, gone))
        print("the unpacked binding removed a duplicate through the packaged actions library")
    print("the unpacked tool and binding (%s) found the duplicates" % py)


main()
