#!/usr/bin/env python3
"""Builds the .deb with cpack, unpacks it into a fresh root and uses it there.

    check_deb.py BUILD_DIR WORK_DIR VERSION SOURCE_DIR ROOT_CACHE_DIR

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
  through the packaged actions library;
- Depends names each package once and none that no binary needs; the yyjson
  the package carries (when the build carries it) is in its private
  library directory, found there by every binary through its RUNPATH, and
  its copyright is in /usr/share/doc/zandle/copyright;
- in a clean root of the machine's Debian release, made with mmdebstrap (as
  root; the root is cached in ROOT_CACHE_DIR), `apt-get install ./PACKAGE`
  brings nothing but packages of that release, and the tool, the web
  interface and the binding work there; the binding is byte-compiled by the
  package's postinst; `apt-get purge zandle` leaves no file of it behind and
  `import zandle` then fails. Without mmdebstrap or root that part is
  skipped, and the test says so.
Nothing is installed on this machine.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys

BUILD, WORK, VERSION, SOURCE, ROOT_CACHE = sys.argv[1:6]
SKIP = 77   # the test's SKIP_RETURN_CODE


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


# Libraries libzandle opens with dlopen rather than through NEEDED.
RUNTIME_LOADED = ["libcrypto.so.3"]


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


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.strip().split("=", 1)[1]
    return ""


bundled = cache_value("ZANDLE_BUNDLE_YYJSON").upper() in ("ON", "1", "TRUE", "YES")


def check_bundled(root, in_deb, depends):
    """The carried yyjson: in the private directory, of the series the build
    needs, loaded from there by every binary that needs it, named in the
    copyright file, and not in Depends."""
    if "libyyjson0" in depends:
        fail("Depends names libyyjson0, though the package carries yyjson")
    private = [f for f in in_deb if re.fullmatch(r"usr/lib/(.+/)?zandle/libyyjson\.so\.0", f)]
    if len(private) != 1:
        fail("the package does not carry libyyjson.so.0 in a lib/zandle directory: %s"
             % sorted(f for f in in_deb if "yyjson" in f))
    private_dir = os.path.realpath(os.path.dirname(os.path.join(root, private[0])))
    if "yyjson" in " ".join(f for f in in_deb if f != private[0]):
        fail("the package holds another yyjson file: %s"
             % sorted(f for f in in_deb if "yyjson" in f))
    clean = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    users = 0
    for rel in sorted(in_deb):
        path = os.path.join(root, rel)
        if not is_elf(path) or rel == private[0]:
            continue
        if "libyyjson.so.0" not in run(["readelf", "-d", path]):
            continue
        m = re.search(r"libyyjson\.so\.0 => (\S+)", run(["ldd", path], env=clean))
        if not m or os.path.dirname(os.path.realpath(m.group(1))) != private_dir:
            fail("/%s does not load the carried yyjson:\n%s" % (rel, m and m.group(0)))
        users += 1
    if not users:
        fail("no binary of the package loads the carried yyjson")
    copyright_file = os.path.join(root, "usr/share/doc/zandle/copyright")
    if not os.path.isfile(copyright_file):
        fail("the package has no /usr/share/doc/zandle/copyright")
    with open(copyright_file) as f:
        text = f.read()
    if "yyjson" not in text or "Permission is hereby granted" not in text:
        fail("the copyright file does not give the carried yyjson's licence:\n" + text)
    print("the package carries /%s, loaded from there by %d binaries, licence in "
          "/usr/share/doc/zandle/copyright" % (private[0], users))


def in_root(root, script, check=True):
    """Runs a shell script as root inside ROOT, in a mount and PID namespace
    of its own (its /proc is the only mount, gone when it ends)."""
    p = subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc=" + os.path.join(root, "proc"),
                        "chroot", root, "/bin/sh", "-ec", script],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True,
                       env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                            "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"})
    if check and p.returncode != 0:
        fail("in the clean root, exit %d:\n%s\n%s" % (p.returncode, script, p.stdout))
    return p


def clean_root(deb):
    """The clean-root part; returns the reason when it cannot run here."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("mmdebstrap", "unshare", "chroot", "tar"):
        if not shutil.which(tool):
            return "no %s here (Debian's package: apt install %s)" % (tool, tool)
    setup = os.path.join(SOURCE, "scripts", "setup-deps.sh")
    p = subprocess.run([setup, "--mirror"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if p.returncode != 0:
        return "no Debian mirror in this machine's apt sources (%s)" % p.stderr.strip()
    mirror, keyring = p.stdout.split()
    with open("/etc/os-release") as f:
        codename = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.M)
    if not codename:
        return "no VERSION_CODENAME in /etc/os-release"
    codename = codename.group(1)
    opts = "[signed-by=%s] " % keyring if keyring != "-" else ""
    source = "deb %s%s %s main" % (opts, mirror, codename)

    # Inside a chroot (no mount of its own at /) no mount namespace can be
    # made, and without /proc the tool cannot find the carried library
    # ($ORIGIN of a program comes from /proc/self/exe).
    probe = os.path.join(WORK, "probe")
    os.makedirs(os.path.join(probe, "proc"))
    p = subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc=" + os.path.join(probe, "proc"),
                        "true"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    shutil.rmtree(probe)
    if p.returncode != 0:
        return "cannot make a mount namespace with its own /proc here: " + p.stdout.strip()

    # The root, made once and kept: Debian's essential packages, apt, and
    # python3 (which the binding needs and whose py3compile the package uses).
    os.makedirs(ROOT_CACHE, exist_ok=True)
    tarball = os.path.join(ROOT_CACHE, codename + ".tar")
    stamp = tarball + ".source"
    have = open(stamp).read() if os.path.exists(stamp) else ""
    if not os.path.exists(tarball) or have != source:
        tmp = tarball + ".tmp"
        if os.path.isdir(tmp):
            shutil.rmtree(tmp)
        p = subprocess.run(["mmdebstrap", "--variant=apt", "--format=tar", "--include=python3",
                            "--skip=cleanup/apt/lists", "--quiet", codename, tmp, source],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            fail("mmdebstrap could not make a %s root:\n%s" % (codename, p.stdout[-3000:]))
        os.replace(tmp, tarball)
        with open(stamp, "w") as f:
            f.write(source)
        print("made a clean %s root with mmdebstrap: %s" % (codename, tarball))
    root = os.path.join(WORK, "clean-root")
    os.makedirs(root)
    run(["tar", "-xf", tarball, "-C", root])
    for name in ("resolv.conf", "hosts"):
        if os.path.exists("/etc/" + name):
            shutil.copyfile("/etc/" + name, os.path.join(root, "etc", name))
    # the package and the tree to scan, in a directory of the root's own
    os.makedirs(os.path.join(root, "srv", "check"))
    shutil.copyfile(deb, os.path.join(root, "srv", "check", os.path.basename(deb)))
    pkg = "/srv/check/" + os.path.basename(deb)
    files = sorted("/" + f for f in tree_files(os.path.join(WORK, "root")))

    # What the one documented command would bring: only the release's own
    # packages, judged by the setup script's own rule.
    in_root(root, "apt-get -q update >/dev/null")
    sim = in_root(root, "apt-get -s install --no-install-recommends %s" % pkg).stdout
    policy = in_root(root, "apt-cache policy").stdout
    brought = [l for l in sim.splitlines() if l.startswith(("Inst ", "Remv ", "Purg "))]
    others = "\n".join(l for l in brought if not l.startswith("Inst zandle "))
    judge = subprocess.run(["bash", "-c", 'source "$1"; install_verdict "$(own_archives "$2" <<<"$3")"',
                            "judge", setup, codename, policy],
                           input=others, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if judge.returncode != 0:
        fail("apt install of the package in a clean root would take:\n" + judge.stdout + judge.stderr)
    print("apt-get install ./%s in a clean %s root brings %d packages of the release: %s"
          % (os.path.basename(deb), codename, len(brought) - 1,
             " ".join(l.split()[1] for l in brought if not l.startswith("Inst zandle "))))

    tree = "/srv/check/tree"
    in_root(root, "apt-get -q install -y --no-install-recommends %s >/dev/null" % pkg)
    out = in_root(root, """
mkdir -p %(t)s/a %(t)s/b; echo same > %(t)s/a/x; echo same > %(t)s/b/x; echo other > %(t)s/b/y
zandle --version
zandle -q --json %(t)s
ldd /usr/bin/zandle /usr/libexec/zandle/zandle-ui | grep -E 'yyjson|zandle'
zandle ui --help | grep -c -- --no-open
ls /usr/lib/python3/dist-packages/zandle/__pycache__
python3 -c 'import sys, zandle; d = zandle.scan([sys.argv[1]]); print("py", sorted(d["groups"][0]["files"]))' %(t)s
python3 -c 'import sys, zandle; s = zandle.Stage([sys.argv[1]], {"stage": "walk"}); print("step", s.results()["scanned_files"], len(s.results()["sizes"]) > 0); s.close()' %(t)s
python3 -O -c 'import zandle'
""" % {"t": tree}).stdout
    if VERSION not in out or '"files":["%s/a/x","%s/b/x"]' % (tree, tree) not in out:
        fail("the installed tool in the clean root:\n" + out)
    if "py ['%s/a/x', '%s/b/x']" % (tree, tree) not in out:
        fail("the installed binding in the clean root:\n" + out)
    if ".cpython-" not in out:
        fail("the package's postinst did not byte-compile the binding:\n" + out)
    if "step 3 True" not in out:
        fail("a walk step (which loads libcrypto) in the clean root:\n" + out)
    for line in out.splitlines():
        if "yyjson" in line and "/zandle/libyyjson.so.0 " not in line:
            fail("an installed binary does not load the carried yyjson:\n" + out)
    print("installed in the clean root: the tool, zandle ui and the binding work")

    in_root(root, "apt-get -q purge -y zandle >/dev/null")
    left = [f for f in files if os.path.lexists(os.path.join(root, f.lstrip("/")))
            and not os.path.isdir(os.path.join(root, f.lstrip("/")))]
    pydir = os.path.join(root, "usr/lib/python3/dist-packages/zandle")
    if left or os.path.lexists(pydir) or os.path.lexists(os.path.join(root, "usr/share/doc/zandle")):
        fail("apt purge left behind: %s%s" % (left, " and " + pydir if os.path.lexists(pydir) else ""))
    p = in_root(root, "python3 -c 'import zandle'", check=False)
    if p.returncode == 0 or "ModuleNotFoundError" not in p.stdout:
        fail("after the purge, import zandle: exit %d\n%s" % (p.returncode, p.stdout))
    print("apt purge zandle left nothing behind; import zandle then fails")
    shutil.rmtree(root)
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
        name = item.split("(")[0].strip()
        if name in depends:
            fail("Depends names %s twice: %r" % (name, fields["Depends"]))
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
    # libzandle loads libcrypto itself, for the steps of a scan in steps
    for name in RUNTIME_LOADED:
        m = re.search(r"^\s*%s \(.*\) => (\S+)" % re.escape(name), run(["ldconfig", "-p"]), re.M)
        pkg = owner_package(m.group(1)) if m else None
        if not pkg:
            fail("libzandle loads %s at run time, which no installed package holds" % name)
        needed_pkgs.setdefault(pkg, set()).add(name)
    for pkg, names in sorted(needed_pkgs.items()):
        if pkg not in depends:
            fail("binaries need %s from %s, which Depends lacks" % (sorted(names), pkg))
    for pkg in depends:
        if pkg not in needed_pkgs and not (pkg == "libyyjson0" and not bundled):
            fail("Depends names %s, which no binary of the package loads" % pkg)
    for pkg, rels in depends.items():
        ver = run(["dpkg-query", "-W", "-f", "${Version}", pkg]).strip()
        for op, v in rels:
            op = {">=": "ge", "<=": "le", ">>": "gt", "<<": "lt", "=": "eq"}[op]
            if subprocess.run(["dpkg", "--compare-versions", ver, op, v]).returncode != 0:
                fail("Depends asks %s %s %s, this machine has %s" % (pkg, op, v, ver))
    if bundled:
        check_bundled(root, in_deb, depends)
    else:
        yy = depends.get("libyyjson0", [])
        if not any(op == ">=" and subprocess.run(
                ["dpkg", "--compare-versions", v, "ge", "0.12"]).returncode == 0
                for op, v in yy):
            fail("Depends does not ask for yyjson 0.12 or later: %r" % fields["Depends"])
    print("every loaded library's package is in Depends, and no other: %s"
          % sorted(needed_pkgs))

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

    why = clean_root(deb)
    if why:
        print("SKIP: the install in a clean Debian root made with mmdebstrap did not run: "
              + why)
        sys.exit(SKIP)


main()
