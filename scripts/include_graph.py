#!/usr/bin/python3
"""Who includes whom: the folder graph drawn from the `#include "..."` lines.

    scripts/include_graph.py            the graph of the top folders, then the
                                        modules of src/ and of tests/
    scripts/include_graph.py --files    every include resolved, file by file
    scripts/include_graph.py --check    exit 1 when a rule below is broken

A quoted include is resolved as the compiler would find it here: beside the
including file, else below the top of the checkout ("base/fd.h"), else the
one file of that name in the include paths of the targets (src/zandle,
src/dup_cache, actions, include, tests/support, a folder of its own). Angle
includes are system headers, except <zandle.h>, which is include/.

The rules (--check), which docs/architecture.md explains:
  - base/ includes nothing of the project but base/;
  - src/ includes src/, base/ and include/zandle.h only;
  - actions/ includes actions/, base/ and include/zandle_actions.h only:
    no arrow into src/, none to zandle.h (the actions library never calls
    libzandle);
  - the hosts (cli/, web/) reach the library through include/zandle.h only:
    no arrow into src/;
  - no cycle between the top folders, nor between the modules of src/
    (src/zandle/dup_internal.h, the header they share, counted apart from
    the exports in src/zandle/);
  - every quoted include names a file of the checkout (or a generated one).
Tests and benchmarks may reach internals; they are drawn, not judged.
The Python parts (bindings/python, cluster/) have no includes: the binding
loads the two shared libraries through ctypes, and zandle-cluster imports
the binding; they are listed at the end for the whole picture.
"""

import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = (".c", ".cpp", ".h")
# Headers made at build time, not in the checkout.
GENERATED = {"page_assets.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def tracked():
    out = subprocess.run(["git", "-C", TOP, "ls-files"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    if out.returncode == 0 and out.stdout:
        return out.stdout.split()
    found = []  # not a git checkout (an exported tree): walk it
    for d, dirs, files in os.walk(TOP):
        dirs[:] = [x for x in dirs if not x.startswith((".", "build"))]
        found += [os.path.relpath(os.path.join(d, f), TOP) for f in files]
    return found


# The library's internal header is the floor of its modules, while the rest
# of src/zandle (the exports) stands on top of them: two nodes.
INTERNAL = "src/zandle/dup_internal.h"


def folder(path):
    """The node a file belongs to: src/X/ and tests/X/, else its top folder;
    include/ per header (the two libraries have one each), and the library's
    internal header on its own."""
    parts = path.split("/")
    if parts[0] == "include" or path == INTERNAL:
        return path
    if parts[0] in ("src", "tests") and len(parts) > 2:
        return parts[0] + "/" + parts[1] + "/"
    if len(parts) == 1:
        return "./"
    return parts[0] + "/"


def top(node):
    if node.startswith("include/"):
        return node
    return node.split("/")[0] + "/"


def module(node):
    return node


def resolve(including, name, files, by_base):
    here = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if here in files:
        return here
    if name in files:
        return name
    matches = [f for f in by_base.get(os.path.basename(name), []) if f.endswith("/" + name)]
    if len(matches) == 1:
        return matches[0]
    # two of one name (cli/paths.h, web/paths.h): the one in the same top folder
    same = [f for f in matches if top(folder(f)) == top(folder(including))]
    if len(same) == 1:
        return same[0]
    return None


def edges():
    files = set(tracked())
    by_base = {}
    for f in files:
        by_base.setdefault(os.path.basename(f), []).append(f)
    found, unresolved = [], []
    for f in sorted(files):
        if not f.endswith(SOURCES):
            continue
        with open(os.path.join(TOP, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for kind, name in INCLUDE.findall(text):
            if kind == "<" and name not in ("zandle.h", "zandle_actions.h"):
                continue
            target = resolve(f, name if kind == '"' else "include/" + name, files, by_base)
            if target is None:
                if os.path.basename(name) not in GENERATED:
                    unresolved.append((f, name))
                continue
            found.append((f, target))
    return found, unresolved


def graph(found, level):
    g = {}
    for f, t in found:
        a, b = level(folder(f)), level(folder(t))
        g.setdefault(a, set())
        g.setdefault(b, set())
        if a != b:
            g[a].add(b)
    return g


def cycles(g):
    seen, stack, out = set(), [], []

    def visit(n):
        if n in stack:
            out.append(stack[stack.index(n):] + [n])
            return
        if n in seen:
            return
        seen.add(n)
        stack.append(n)
        for m in sorted(g.get(n, ())):
            visit(m)
        stack.pop()

    for n in sorted(g):
        visit(n)
    return out


def layers(g):
    """Each node's layer: 0 for what includes nothing else, then one above
    the highest of what it includes (cycles cut)."""
    memo = {}

    def depth(n, path=()):
        if n in memo:
            return memo[n]
        if n in path:
            return 0
        d = 1 + max((depth(m, path + (n,)) for m in g.get(n, ())), default=-1)
        memo[n] = d
        return d

    return {n: depth(n) for n in g}


def print_graph(title, g, prefix=""):
    """The nodes whose names start with prefix, highest layer first."""
    print(title)
    lay = layers(g)
    shown = [n for n in g if n.startswith(prefix)]
    width = max(len(n) for n in shown)
    for n in sorted(shown, key=lambda n: (-lay[n], n)):
        arrows = " ".join(sorted(g[n])) or "-"
        print("  %d  %-*s -> %s" % (lay[n], width, n, arrows))


def broken_rules(found, unresolved):
    problems = []
    for f, t in found:
        a, b = top(folder(f)), top(folder(t))
        if a == b:
            continue
        if a == "base/":
            problems.append("%s includes %s: base/ stands on nothing of the project" % (f, t))
        elif a == "src/" and b not in ("base/", "include/zandle.h"):
            problems.append("%s includes %s: the library stands on base/ only" % (f, t))
        elif a == "actions/" and b not in ("base/", "include/zandle_actions.h"):
            problems.append("%s includes %s: the actions library stands on base/ only" % (f, t))
        elif a in ("cli/", "web/") and b == "src/":
            problems.append("%s includes %s: hosts use the library through zandle.h" % (f, t))
    for c in cycles(graph(found, top)):
        problems.append("folders include each other: " + " -> ".join(c))
    src = [(f, t) for f, t in found if f.startswith("src/")]
    for c in cycles(graph(src, module)):
        problems.append("modules of src/ include each other: " + " -> ".join(c))
    for f, name in unresolved:
        problems.append('%s includes "%s", which is no file of the checkout' % (f, name))
    return problems


def python_users():
    """The Python parts and what they load, for the whole picture."""
    lines = []
    init = os.path.join(TOP, "bindings/python/zandle/__init__.py")
    if os.path.exists(init):
        with open(init, encoding="utf-8") as fh:
            text = fh.read()
        libs = sorted(set(re.findall(r'"(libzandle[\w-]*\.so\.\d+)"', text)))
        lines.append("  bindings/python/ -> %s (ctypes)" % (" ".join(libs) or "the libraries"))
    driver = os.path.join(TOP, "cluster/zandle-cluster")
    if os.path.exists(driver):
        lines.append("  cluster/ -> bindings/python/ (import zandle, zandle.cluster)")
    return lines


def main():
    args = sys.argv[1:]
    found, unresolved = edges()
    if args == ["--files"]:
        for f, t in found:
            print("%s -> %s" % (f, t))
        for f, name in unresolved:
            print('%s -> "%s" (not found)' % (f, name))
        return 0
    if args == ["--check"]:
        problems = broken_rules(found, unresolved)
        if problems:
            print("include graph: %d problems\n  %s" % (len(problems), "\n  ".join(problems)))
            return 1
        g = graph(found, top)
        print("include graph: %d nodes, %d arrows between them, no cycle; src/ and "
              "actions/ stand on base/, no arrow from actions/ into src/"
              % (len(g), sum(len(v) for v in g.values())))
        return 0
    if args:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    print_graph("Top folders (layer, folder -> what it includes):", graph(found, top))
    src = [(f, t) for f, t in found if f.startswith("src/")]
    print_graph("\nModules of src/:", graph(src, module))
    tests = [(f, t) for f, t in found if f.startswith("tests/")]
    print_graph("\nTest folders:", graph(tests, module), "tests/")
    print("\nWithout includes:")
    print("\n".join(python_users()))
    for f, name in unresolved:
        print('\nnot found: %s includes "%s"' % (f, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
