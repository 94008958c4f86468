#!/usr/bin/env python3
"""Compare a duplicate finder's output with a corpus's ground truth.

usage: check_groups.py --format FMT --truth CORPUS.truth.json --root CORPUS
                       OUTPUT [--json] [--examples N]

Formats (how OUTPUT is parsed into groups of paths):
  fdupes        groups of one path per line, separated by blank lines
                (fdupes, jdupes, rmlint -o fdupes)
  rdfind        rdfind's results file (id N first occurrence, -N its copies)
  rmlint-json   rmlint -o json: consecutive duplicate_file entries of one set
  duff          duff with the header format '@@CLUSTER %i'
  results-json  a results document {"groups":[{"files":[...]}...], ...}
  groups-json   a JSON array of arrays of paths

Paths are made relative to ROOT (absolute paths under ROOT or under its
canonical form, "./" prefixes and doubled slashes are removed) and each group
becomes a set; a group with fewer than two distinct paths is dropped.  The
tool is correct when its set of groups equals the truth's.

Exit status: 0 equal, 1 different, 2 usage or parse error.
"""
import argparse
import json
import os
import stat
import sys
from collections import defaultdict


def parse_fdupes(text):
    groups, cur = [], []
    for line in text.split("\n"):
        if line == "":
            if cur:
                groups.append(cur)
            cur = []
        else:
            cur.append(line)
    if cur:
        groups.append(cur)
    return groups


def parse_rdfind(text):
    by_id = defaultdict(list)
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        parts = line.split(" ", 7)
        if len(parts) < 8:
            raise ValueError("bad rdfind line: %r" % line)
        by_id[abs(int(parts[1]))].append(parts[7])
    return list(by_id.values())


def parse_rmlint_json(text):
    """rmlint writes each set contiguously; in paranoid mode (-p) there is no
    checksum, so a set ends when the key changes or after 'twins' entries."""
    doc = json.loads(text)
    groups, cur, key, want = [], [], None, 0
    for e in doc:
        if e.get("type") != "duplicate_file":
            continue
        k = (e.get("checksum"), e.get("size"))
        if cur and (k != key or (want and len(cur) >= want)):
            groups.append(cur)
            cur = []
        if not cur:
            key, want = k, int(e.get("twins") or 0)
        cur.append(e["path"])
    if cur:
        groups.append(cur)
    return groups


def parse_duff(text, marker="@@CLUSTER"):
    groups, cur = [], None
    for line in text.split("\n"):
        if line.startswith(marker):
            if cur:
                groups.append(cur)
            cur = []
        elif line:
            if cur is None:
                raise ValueError("duff output without header: %r" % line)
            cur.append(line)
    if cur:
        groups.append(cur)
    return groups


def parse_results_json(text):
    doc = json.loads(text)
    return [g.get("files", []) for g in doc.get("groups", [])]


def parse_groups_json(text):
    doc = json.loads(text)
    if isinstance(doc, dict):
        doc = doc["groups"]
    return [list(g) for g in doc]


PARSERS = {
    "fdupes": parse_fdupes,
    "rdfind": parse_rdfind,
    "rmlint-json": parse_rmlint_json,
    "duff": parse_duff,
    "results-json": parse_results_json,
    "groups-json": parse_groups_json,
}


class Normaliser:
    def __init__(self, root):
        self.prefixes = []
        for r in {os.path.abspath(root), os.path.realpath(root)}:
            self.prefixes.append(r.rstrip("/") + "/")
        self.prefixes.sort(key=len, reverse=True)

    def __call__(self, p):
        while "//" in p:
            p = p.replace("//", "/")
        for pre in self.prefixes:
            if p.startswith(pre):
                p = p[len(pre):]
                break
        while p.startswith("./"):
            p = p[2:]
        return p


def classify(root, p, truth_sets):
    """Why might a path be in a tool's group but in no truth group?"""
    full = os.path.join(root, p)
    try:
        st = os.lstat(full)
    except OSError:
        return "not-in-corpus"
    if stat.S_ISLNK(st.st_mode):
        return "symlink"
    if not stat.S_ISREG(st.st_mode):
        return "not-regular"
    if st.st_size == 0:
        return "empty"
    if p in truth_sets["near"]:
        return "near-dup"
    return "distinct-content"


def compare(tool_groups, truth, root, n_examples=3):
    norm = Normaliser(root)
    dup_paths_in_output = 0
    tg = []
    for g in tool_groups:
        ps = [norm(p) for p in g]
        s = frozenset(ps)
        dup_paths_in_output += len(ps) - len(s)
        if len(s) >= 2:
            tg.append(s)
    truth_groups = [frozenset(g) for g in truth["groups"]]
    T, U = set(truth_groups), set(tg)
    path_truth = {}
    for g in truth_groups:
        for p in g:
            path_truth[p] = g
    path_tool = {}
    for g in tg:
        for p in g:
            path_tool[p] = g
    hl_of = {}
    for links in truth.get("hardlinks", []):
        for p in links:
            hl_of[p] = set(links) - {p}
    truth_sets = {"near": {p for pair in truth.get("near_dups", []) for p in pair[:2]}}
    hidden = lambda p: any(c.startswith(".") for c in p.split("/"))

    missing = sorted(T - U, key=lambda g: sorted(g))
    extra = sorted(U - T, key=lambda g: sorted(g))
    reasons = defaultdict(int)
    miss_ex, extra_ex = [], []
    for g in missing:
        reported = {p for p in g if p in path_tool}
        lost = g - reported
        if not reported:
            kind = "absent"
        else:
            kind = "partial"
        why = []
        if any(hl_of.get(p, set()) & g for p in lost):
            why.append("hard links among the lost")
        if any(hidden(p) for p in g):
            why.append("group has hidden paths")
        if reported and all(path_tool[p] - g for p in reported):
            why.append("merged with other paths")
        key = kind + (": " + ", ".join(why) if why else "")
        reasons["missing " + key] += 1
        if len(miss_ex) < n_examples:
            miss_ex.append({"truth_group": sorted(g), "not_reported": sorted(lost), "kind": key})
    for g in extra:
        foreign = sorted(p for p in g if p not in path_truth)
        kinds = sorted({classify(root, p, truth_sets) for p in foreign})
        tgs = {path_truth[p] for p in g if p in path_truth}
        if not foreign and len(tgs) == 1 and g < next(iter(tgs)):
            key = "subset of a truth group"
        elif not foreign and len(tgs) > 1:
            key = "union of %d truth groups" % len(tgs)
        elif foreign:
            key = "holds non-duplicates: " + ",".join(kinds)
        else:
            key = "other"
        reasons["extra " + key] += 1
        if len(extra_ex) < n_examples:
            extra_ex.append({"tool_group": sorted(g), "not_duplicates": foreign, "kind": key})
    return {
        "correct": not missing and not extra,
        "truth_groups": len(T), "truth_paths": sum(len(g) for g in T),
        "tool_groups": len(U), "tool_paths": sum(len(g) for g in U),
        "missing_groups": len(missing), "extra_groups": len(extra),
        "repeated_paths_in_output": dup_paths_in_output,
        "reasons": dict(sorted(reasons.items())),
        "missing_examples": miss_ex, "extra_examples": extra_ex,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("output")
    ap.add_argument("--format", required=True, choices=sorted(PARSERS))
    ap.add_argument("--truth", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--json", action="store_true", help="print one JSON object")
    ap.add_argument("--examples", type=int, default=3)
    a = ap.parse_args()
    try:
        with open(a.output, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
        with open(a.truth, encoding="utf-8") as f:
            truth = json.load(f)
        groups = PARSERS[a.format](text)
    except (OSError, ValueError) as e:
        print("check_groups: %s" % e, file=sys.stderr)
        return 2
    r = compare(groups, truth, a.root, a.examples)
    if a.json:
        print(json.dumps(r, ensure_ascii=False))
    else:
        print("correct: %s" % ("yes" if r["correct"] else "NO"))
        print("truth %d groups / %d paths; tool %d groups / %d paths"
              % (r["truth_groups"], r["truth_paths"], r["tool_groups"], r["tool_paths"]))
        print("missing %d, extra %d, repeated paths in output %d"
              % (r["missing_groups"], r["extra_groups"], r["repeated_paths_in_output"]))
        for k, v in r["reasons"].items():
            print("  %6d  %s" % (v, k))
        for e in r["missing_examples"] + r["extra_examples"]:
            print("  e.g. " + json.dumps(e, ensure_ascii=False))
    return 0 if r["correct"] else 1


if __name__ == "__main__":
    sys.exit(main())
