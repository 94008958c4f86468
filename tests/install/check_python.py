#!/usr/bin/env python3
"""The Python binding installed the ways the README gives, with no package
index: pip with the system's setuptools and wheel (into a virtual
environment that sees them, and into a --target directory), and
`cmake --install`, which puts it where this python3 looks for packages of
the prefix. Each copy is imported and scans a small tree.

    check_python.py BUILD_DIR SOURCE_DIR WORK_DIR LIBZANDLE VERSION

The installed distribution and zandle.__version__ must both be VERSION, the
project's.

With no library named, a copy of the package outside a source checkout (a
virtual environment, a directory) never loads a build*/libzandle.so.0 that
someone left in a directory above it; a copy inside a checkout loads its own
checkout's build tree, and nothing above that checkout.

Run it with the interpreter to check (the system's python3).
"""

import json
import os
import shutil
import subprocess
import sys

BUILD, SOURCE, WORK, LIBZANDLE, VERSION = sys.argv[1:6]
PY = sys.executable


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def run(cmd, env=None):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, env=env)
    if p.returncode != 0:
        fail("%s exited %d\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.stdout


# No user or site configuration, no index, no cache: what a machine without
# a package index has.
BASE_ENV = {k: v for k, v in os.environ.items()
            if not k.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}
BASE_ENV.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1",
                PIP_DISABLE_PIP_VERSION_CHECK="1", ZANDLE_LIBRARY=LIBZANDLE)

CHECK = ("import json, sys, zandle\n"
         "doc = zandle.scan([sys.argv[1]])\n"
         "print(json.dumps([zandle.__file__, sorted(sorted(g['files']) for g in doc['groups']),"
         " zandle.__version__]))\n")


def check_import(python, where, tree, env=None):
    got_file, groups, version = json.loads(run([python, "-c", CHECK, tree],
                                               env=env or BASE_ENV))
    if version != VERSION:
        fail("zandle.__version__ is %r, the project's version %r" % (version, VERSION))
    if not os.path.realpath(got_file).startswith(os.path.realpath(where) + os.sep):
        fail("%s imported zandle from %s, not from %s" % (python, got_file, where))
    want = [[os.path.join(tree, "a/x"), os.path.join(tree, "b/x")]]
    if groups != want:
        fail("the binding in %s found %r, not %r" % (where, groups, want))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    print("interpreter:", PY, sys.version.split()[0])
    try:
        import setuptools  # noqa: F401
        import wheel  # noqa: F401
    except ImportError as e:
        fail("%s has no %s: install python3-setuptools and python3-wheel "
             "(scripts/setup-deps.sh)" % (PY, e.name))
    tree = os.path.join(WORK, "tree")
    for rel, text in (("a/x", "same\n"), ("b/x", "same\n"), ("c/y", "other\n")):
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        with open(os.path.join(tree, rel), "w") as f:
            f.write(text)
    # pip builds in the source directory; a copy keeps the checkout clean.
    src = os.path.join(WORK, "src")
    shutil.copytree(os.path.join(SOURCE, "bindings/python"), src,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))

    # 1. pip in a virtual environment that sees the system's setuptools and wheel
    venv = os.path.join(WORK, "venv")
    # Without a pip of its own: the system's pip, run by the environment's python,
    # installs into the environment.
    run([PY, "-m", "venv", "--system-site-packages", "--without-pip", venv], env=BASE_ENV)
    vpy = os.path.join(venv, "bin", "python")
    run([vpy, "-m", "pip", "install", "--no-build-isolation", src], env=BASE_ENV)
    check_import(vpy, venv, tree)
    dist = run([vpy, "-c", "import importlib.metadata as m; print(m.version('zandle'))"],
               env=BASE_ENV).strip()
    if dist != VERSION:
        fail("pip installed zandle %s; the project is %s (bindings/python/pyproject.toml)"
             % (dist, VERSION))
    print("pip install --no-build-isolation: into a virtual environment")

    # 2. pip into a directory, with the system interpreter itself
    target = os.path.join(WORK, "target")
    run([PY, "-m", "pip", "install", "--no-build-isolation", "--target", target, src],
        env=BASE_ENV)
    check_import(PY, target, tree, env=dict(BASE_ENV, PYTHONPATH=target))
    print("pip install --no-build-isolation --target: into a directory")

    # 3. cmake --install: for /usr/local (under DESTDIR) the binding must land
    # in a directory that this interpreter searches.
    dest = os.path.join(WORK, "dest")
    run(["cmake", "--install", BUILD, "--prefix", "/usr/local"],
        env=dict(BASE_ENV, DESTDIR=dest))
    hits = [d for d, _, files in os.walk(dest) if os.path.basename(d) == "zandle"
            and "__init__.py" in files]
    if len(hits) != 1:
        fail("cmake --install put the binding in %r" % hits)
    pkg_parent = "/" + os.path.relpath(os.path.dirname(hits[0]), dest)
    path = json.loads(run([PY, "-c", "import sys, json; print(json.dumps(sys.path))"],
                          env=BASE_ENV))
    if pkg_parent not in path:
        fail("cmake --install --prefix /usr/local puts the binding in %s, which %s does "
             "not search (%s)" % (pkg_parent, PY, path))
    check_import(PY, os.path.dirname(hits[0]), tree,
                 env=dict(BASE_ENV, PYTHONPATH=os.path.dirname(hits[0])))
    print("cmake --install --prefix /usr/local: in %s, on the interpreter's path" % pkg_parent)

    check_lookup(tree)


WHERE = ("import json, sys, zandle\n"
         "try:\n"
         "    zandle.scan([sys.argv[1]])\n"
         "    print(json.dumps(zandle.library_path()))\n"
         "except zandle.ZandleError as e:\n"
         "    print(json.dumps(None))\n")


def loaded_from(package_parent, tree):
    """The library a copy of the package loads when none is named."""
    env = {k: v for k, v in BASE_ENV.items()
           if k not in ("ZANDLE_LIBRARY", "ZANDLE_ACTIONS_LIBRARY")}
    env["PYTHONPATH"] = package_parent
    return json.loads(run([PY, "-B", "-c", WHERE, tree], env=env))


def check_lookup(tree):
    import ctypes.util
    installed = ctypes.util.find_library("zandle")
    pkg = os.path.join(SOURCE, "bindings", "python", "zandle")

    def plant(directory):
        # a working library, so that loading it would succeed
        os.makedirs(directory, exist_ok=True)
        shutil.copy(LIBZANDLE, os.path.join(directory, "libzandle.so.0"))
        return os.path.join(directory, "libzandle.so.0")

    def copy_package(parent):
        shutil.copytree(pkg, os.path.join(parent, "zandle"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        return parent

    def top_cmakelists(directory):
        with open(os.path.join(directory, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\nproject(zandle)\n")

    base = os.path.join(WORK, "lookup")
    # a virtual environment's site-packages, below a directory anyone can
    # write to, in which a build tree and even a CMakeLists.txt were planted
    planted = [plant(os.path.join(base, "build")), plant(os.path.join(base, "build-x", "y"))]
    top_cmakelists(base)
    site = copy_package(os.path.join(base, "venv", "lib", "python3", "site-packages"))
    got = loaded_from(site, tree)
    if got in planted or (got and os.path.realpath(got) in map(os.path.realpath, planted)):
        fail("a copy of the package in %s loaded %s, planted above it" % (site, got))
    # a checkout without its top CMakeLists.txt is no checkout
    fake = os.path.join(base, "not-a-checkout")
    planted.append(plant(os.path.join(fake, "build", "release")))
    got = loaded_from(copy_package(os.path.join(fake, "bindings", "python")), tree)
    if got and os.path.realpath(got) in map(os.path.realpath, planted):
        fail("a package in a directory without the project's CMakeLists.txt loaded %s" % got)
    # a checkout loads its own build tree, not one above it
    checkout = os.path.join(base, "checkout")
    os.makedirs(checkout)
    top_cmakelists(checkout)
    own = plant(os.path.join(checkout, "build", "release"))
    got = loaded_from(copy_package(os.path.join(checkout, "bindings", "python")), tree)
    if installed is None and got != own:
        fail("a package in a checkout loaded %r, not its checkout's %s" % (got, own))
    if got and os.path.realpath(got) in map(os.path.realpath, planted):
        fail("a package in a checkout loaded %s, planted above the checkout" % got)
    print("with no library named: a copy outside a checkout loads %s; a checkout's "
          "copy loads %s" % (loaded_from(site, tree) or "nothing", got))


main()
