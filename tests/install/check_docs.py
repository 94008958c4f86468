#!/usr/bin/env python3
"""The manual page and the shell completions against the tool itself.

    check_docs.py options ZANDLE SOURCE_DIR   every long option of --help is in
                                              the manual page and in each
                                              completion, and nothing else is;
                                              the page lists the header's skip
                                              reasons
    check_docs.py shells SOURCE_DIR           each completion loads in its shell
                                              and completes; the page renders
                                              without a warning

The long options are compared per command: the tool's own (zandle --help) and
those of the ui command (zandle ui --help), when the build has that command.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

LONG = re.compile(r"(?<![\w-])--([a-z0-9][a-z0-9-]*)")


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


# --- what each source says ---------------------------------------------------

def help_options(text):
    """Long options in the option column of a --help text: lines that start
    with a dash after the indent, up to the gap before the description."""
    found = set()
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped.startswith("-"):
            continue
        column = re.split(r"\s{2,}", stripped, maxsplit=1)[0]
        found.update(LONG.findall(column))
    return found


def man_options(text):
    """Long options of the .TP items: the tool's own, and those under the
    section of the ui command."""
    by_cmd = {"zandle": set(), "ui": set()}
    cmd = "zandle"
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            cmd = "ui" if "UI COMMAND" in line.upper() else "zandle"
        elif line.startswith(".TP") and i + 1 < len(lines):
            item = lines[i + 1].replace("\\-", "-")
            by_cmd[cmd].update(LONG.findall(item))
    return by_cmd


def bash_options(text):
    by_cmd = {}
    for cmd, words in re.findall(r"\b(main|ui)_opts='([^']*)'", text):
        by_cmd["zandle" if cmd == "main" else "ui"] = set(LONG.findall(words))
    return by_cmd


def zsh_options(text):
    by_cmd = {}
    for cmd, body in re.findall(r"\b(main|ui)_opts=\((.*?)\n\s*\)", text, re.S):
        # {-x,--exclude} braces and '...' argument descriptions: options are
        # what precedes each one's "[description]" or "=".
        names = set()
        for quoted, braced in re.findall(r"'([^']*)'|\{([^}]*)\}", body):
            part = quoted or braced
            part = re.sub(r"\[.*", "", part)       # drop [description] and after
            part = re.sub(r"^\([^)]*\)", "", part)  # drop an exclusion list
            names.update(LONG.findall(part))
        by_cmd["zandle" if cmd == "main" else "ui"] = names
    return by_cmd


def fish_options(text):
    by_cmd = {"zandle": set(), "ui": set()}
    for line in text.splitlines():
        if not line.startswith("complete "):
            continue
        m = re.search(r"\s-l\s+([a-z0-9-]+)", line)
        if not m:
            continue
        if "__zandle_ui" in line:
            by_cmd["ui"].add(m.group(1))
        elif "__zandle_main" in line:
            by_cmd["zandle"].add(m.group(1))
        else:
            fail("fish completion line is for neither command: " + line)
    return by_cmd


def run_help(zandle, *args):
    p = subprocess.run([zandle, *args, "--help"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


def check_options(zandle, src):
    rc, out, err = run_help(zandle)
    if rc != 0:
        fail("zandle --help exited %d: %s" % (rc, err))
    truth = {"zandle": help_options(out)}
    rc, out, err = run_help(zandle, "ui")
    if rc == 0 and out:
        truth["ui"] = help_options(out)
    else:
        print("note: this build has no ui command (%s); its options are not compared"
              % err.strip())

    def read(rel):
        with open(os.path.join(src, rel), encoding="utf-8") as f:
            return f.read()

    docs = {
        "docs/zandle.1": man_options(read("docs/zandle.1")),
        "completions/zandle.bash": bash_options(read("completions/zandle.bash")),
        "completions/_zandle": zsh_options(read("completions/_zandle")),
        "completions/zandle.fish": fish_options(read("completions/zandle.fish")),
    }
    problems = []
    for cmd, want in truth.items():
        shown = "zandle" if cmd == "zandle" else "zandle ui"
        if len(want) < 2:
            problems.append("%s --help lists %d long options; the help's layout changed?"
                            % (shown, len(want)))
        every = set(want).union(*(by_cmd.get(cmd, set()) for by_cmd in docs.values()))
        for name in sorted(every):
            lacking = [d for d, by_cmd in docs.items() if name not in by_cmd.get(cmd, set())]
            if name in want and lacking:
                problems.append("--%s of %s --help is missing from %s"
                                % (name, shown, ", ".join(lacking)))
            elif name not in want:
                having = [d for d in docs if d not in lacking]
                problems.append("--%s is in %s, but %s --help does not list it"
                                % (name, ", ".join(having), shown))
    # The manual page's skip reasons are the header's.
    header = read("include/zandle.h")
    m = re.search(r"Skip reasons, as written in \"skipped\":(.*?)\n \* A file is judged",
                  header, re.S)
    if not m:
        problems.append("include/zandle.h: no paragraph \"Skip reasons, as written in ...\"")
    else:
        reasons = set(re.findall(r'"([a-z0-9_]+)"', m.group(1)))
        page = read("docs/zandle.1")
        sec = re.search(r"^\.SH SKIPPED PATHS\n(.*?)^\.SH ", page, re.S | re.M)
        listed = set(re.findall(r"^\.TP\n\.B ([a-z0-9_]+)$", sec.group(1) if sec else "",
                                re.M))
        for r in sorted(reasons - listed):
            problems.append("docs/zandle.1: SKIPPED PATHS lacks %s of include/zandle.h" % r)
        for r in sorted(listed - reasons):
            problems.append("docs/zandle.1: SKIPPED PATHS has %s, which include/zandle.h "
                            "does not name" % r)
    if problems:
        fail("the documents and the tool disagree:\n  " + "\n  ".join(problems))
    for cmd, want in truth.items():
        print("%s: %d long options, in the manual page and all three completions"
              % (cmd, len(want)))
    print("%d skip reasons, in the manual page as in the header" % len(reasons))


# --- the shells ----------------------------------------------------------------

def run(cmd, **kw):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, **kw)
    if p.returncode != 0:
        fail("%s exited %d\n%s%s" % (cmd, p.returncode, p.stdout, p.stderr))
    return p.stdout


def check_shells(src):
    comp = os.path.join(src, "completions")
    page = os.path.join(src, "docs", "zandle.1")
    missing = [s for s in ("bash", "zsh", "fish", "groff") if not shutil.which(s)]
    if missing:
        fail("not installed: %s (scripts/setup-deps.sh installs them)" % " ".join(missing))

    # The page: groff with every warning on says nothing.
    p = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", page],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode != 0 or p.stderr.strip():
        fail("groff warns about docs/zandle.1:\n" + p.stderr)

    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "pics", "sub"))
        open(os.path.join(tmp, "pics", "list.txt"), "w").close()

        # bash: the completion function, called as readline calls it.
        bash = os.path.join(comp, "zandle.bash")
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); '
                  '_zandle; printf "%s\\n" "${COMPREPLY[@]}"')
        cases = [
            (["zandle", "--for"], ["--format"]),
            (["zandle", "--format", ""], ["csv", "fdupes", "json", "jsonl", "sh", "text"]),
            (["zandle", "--format", "=", "js"], ["json", "jsonl"]),
            (["zandle", "--keep", "n"], ["newest"]),
            (["zandle", "--link", ""], ["hard", "reflink", "symbolic"]),
            (["zandle", "u"], ["ui"]),
            (["zandle", "ui", "--no"], ["--no-open"]),
            (["zandle", "--prefer", "pics/"], ["pics/sub"]),
            (["zandle", "-q", "pics/l"], ["pics/list.txt"]),
        ]
        for words, want in cases:
            got = sorted(run(["bash", "-c", script, "_", bash] + words, cwd=tmp).split())
            if got != want:
                fail("bash: %r completes to %r, not %r" % (" ".join(words), got, want))

        # fish: ask it for the completions of a command line.
        fish = os.path.join(comp, "zandle.fish")
        cases = [
            ("zandle --for", ["--format"]),
            ("zandle --format ", ["csv", "fdupes", "json", "jsonl", "sh", "text"]),
            ("zandle --keep ", ["first", "newest", "oldest", "original", "shortest"]),
            ("zandle u", ["ui"]),
            ("zandle ui --no", ["--no-open"]),
            ("zandle --protect pics/", ["pics/sub/"]),
        ]
        for line, want in cases:
            out = run(["fish", "--no-config", "-c",
                       "source $argv[1]; complete -C$argv[2]", fish, line], cwd=tmp)
            got = sorted(l.split("\t")[0] for l in out.splitlines() if l)
            if got != want:
                fail("fish: %r completes to %r, not %r" % (line, got, want))

        # zsh: the file parses; then typed into an interactive zsh whose
        # compinit found _zandle on fpath, with Tab.
        run(["zsh", "-n", os.path.join(comp, "_zandle")])
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zsh_complete.zsh")
        cases = [
            ("zandle --for", ["--format"]),
            ("zandle --format=", ["csv", "fdupes", "json", "jsonl", "sh", "text"]),
            ("zandle --link ", ["hard", "reflink", "symbolic"]),
            ("zandle u", ["ui"]),
            ("zandle ui --no", ["--no-open"]),
            ("zandle --protect pics/", ["sub"]),
        ]
        for line, want in cases:
            try:
                out = subprocess.run(["zsh", "-f", helper, comp, tmp, line], cwd=tmp,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                fail("zsh: no answer for %r within a minute" % line)
            got = sorted(out.stdout.split())
            if out.returncode != 0 or got != want:
                fail("zsh: %r completes to %r, not %r\n%s" % (line, got, want, out.stderr))
    print("bash, fish and zsh complete zandle; the manual page renders without warnings")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "options":
        check_options(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "shells":
        check_shells(os.path.abspath(sys.argv[2]))
    else:
        fail("usage: check_docs.py options ZANDLE SOURCE_DIR | shells SOURCE_DIR")


if __name__ == "__main__":
    main()
