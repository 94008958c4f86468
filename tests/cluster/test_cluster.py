"""zandle-cluster on a local cluster of worker processes, one per "node".

Each test starts a dask-scheduler and its workers on free ports of
127.0.0.1 (one worker per node, named after it, holding the resource of
that name), runs the driver as a user would, and checks its document: the
groups of a generated corpus split over the nodes against its ground truth,
and what happens when a worker is killed, a node is lost for good, a file
changes between two steps, or the driver itself is killed.

CTest sets ZANDLE_LIBRARY to the built library, PYTHONPATH to
bindings/python and ZANDLE_CLUSTER to the driver.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import zandle

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.environ.get("ZANDLE_CLUSTER", os.path.join(SOURCE, "cluster", "zandle-cluster"))
GEN_CORPUS = os.path.join(SOURCE, "bench", "gen_corpus.py")
PYTHON = "/usr/bin/python3"


def read_flag(path):
    """The pid a paused step wrote into its flag file, or None."""
    try:
        with open(path) as f:
            return int(f.read() or 0) or None
    except OSError:
        return None


def wait_for(what, check, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("waited %g s for %s" % (seconds, what))


class LocalCluster:
    """A scheduler and one worker per node, each a process group of its
    own, stopped (by their ids) at the end of the test."""

    def __init__(self, test, nodes, env_of=None, tls=None):
        self.dir = tempfile.mkdtemp(prefix="zandle-cluster-")
        test.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        test.addCleanup(self.stop)
        self.procs = {}
        self.file = os.path.join(self.dir, "scheduler.json")
        # tls: (CA file, certificate, key), for every process alike
        self.tls = [] if not tls else ["--tls-ca-file", tls[0], "--tls-cert", tls[1],
                                       "--tls-key", tls[2]]
        self.procs["scheduler"] = self._spawn(
            "scheduler", ["dask-scheduler", "--host", "127.0.0.1", "--port", "0",
                          "--dashboard-address", "127.0.0.1:0", "--no-dashboard",
                          "--scheduler-file", self.file] +
            (["--protocol", "tls"] + self.tls if tls else []), os.environ)
        self.address = wait_for("the scheduler's address", self._address)
        for node in nodes:
            self.start_worker(node, (env_of or {}).get(node))
        wait_for("%d workers" % len(nodes), lambda: self.workers() >= set(nodes), 60)

    def _spawn(self, name, args, env):
        with open(os.path.join(self.dir, name + ".log"), "ab") as log:
            return subprocess.Popen(args, env=env, stdout=log, stderr=log,
                                    start_new_session=True, cwd=self.dir)

    def _address(self):
        try:
            with open(self.file) as f:
                return json.load(f)["address"]
        except (OSError, ValueError, KeyError):
            return None

    def start_worker(self, node, extra_env=None):
        env = dict(os.environ, **(extra_env or {}))
        self.procs[node] = self._spawn(
            "worker-" + node,
            ["dask-worker", self.address, "--name", node, "--resources", "%s=1" % node,
             "--nthreads", "2", "--no-dashboard", "--death-timeout", "60",
             "--local-directory", os.path.join(self.dir, "space-" + node)] + self.tls, env)

    def workers(self):
        """The names of the workers the scheduler has now."""
        out = subprocess.run([PYTHON, "-c", WORKERS, self.address] + self.tls[1::2],
                             capture_output=True, text=True, timeout=30)
        return set(out.stdout.split())

    def kill_node(self, node, worker_pid):
        """The node gone for good: its nanny, then its worker."""
        os.killpg(self.procs[node].pid, signal.SIGKILL)
        self.procs[node].wait()
        try:
            os.kill(worker_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop(self):
        for name, p in reversed(list(self.procs.items())):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


WORKERS = """
import sys
from distributed import Client, Security
tls = sys.argv[2:]
security = Security(tls_ca_file=tls[0], tls_client_cert=tls[1], tls_client_key=tls[2],
                    require_encryption=True) if tls else None
with Client(sys.argv[1], timeout=20, security=security) as c:
    print(" ".join(w.get("name", "") for w in c.scheduler_info()["workers"].values()))
"""


class Corpus:
    """bench/gen_corpus.py's tiny profile (about 2,000 files with hard
    links, symbolic links, empty files, odd names and same-size near
    duplicates) and its ground truth, made once per test class."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zandle-corpus-")
        self.root = os.path.join(self.dir, "tiny")
        subprocess.run([PYTHON, GEN_CORPUS, self.root, "--profile", "tiny"], check=True,
                       capture_output=True, timeout=120)
        with open(self.root + ".truth.json") as f:
            self.truth = json.load(f)["groups"]
        self.tops = sorted(os.listdir(self.root))

    def split(self, nodes):
        """NODE:ROOT arguments: the corpus's top directories dealt out in turn."""
        return ["%s:%s" % (nodes[i % len(nodes)], os.path.join(self.root, d))
                for i, d in enumerate(self.tops)]

    def on(self, nodes, node):
        """The top directories the split gives node."""
        return [d for i, d in enumerate(self.tops) if nodes[i % len(nodes)] == node]


def relative(root, files):
    """node:path entries of the document as sorted paths below root."""
    out = []
    for f in files:
        node, _, path = f.partition(":")
        raw = zandle._decode_escaped(path).decode("utf-8", "surrogateescape")
        out.append(os.path.relpath(raw, root))
    return sorted(out)


def run_driver(cluster, args, timeout=120, **popen):
    return subprocess.run([PYTHON, DRIVER, "--scheduler", cluster.address] + args,
                          capture_output=True, timeout=timeout, **popen)


def document(test, proc, status=0):
    test.assertEqual(proc.returncode, status, proc.stderr.decode(errors="replace"))
    return json.loads(proc.stdout)


def groups_of(doc, root):
    return sorted(relative(root, g["files"]) for g in doc["groups"])


class TruthTest(unittest.TestCase):
    """The groups equal the ground truth however the corpus is split."""

    @classmethod
    def setUpClass(cls):
        cls.corpus = Corpus()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.corpus.dir, ignore_errors=True)

    def test_one_two_and_four_nodes(self):
        cluster = LocalCluster(self, ["n1", "n2", "n3", "n4"])
        for nodes in (["n1"], ["n1", "n2"], ["n1", "n2", "n3", "n4"]):
            with self.subTest(nodes=len(nodes)):
                doc = document(self, run_driver(cluster, ["--json"] + self.corpus.split(nodes)))
                self.assertEqual(groups_of(doc, self.corpus.root), self.corpus.truth)
                self.assertEqual([n["status"] for n in doc["nodes"]], ["ok"] * len(nodes))
                across = [g for g in doc["groups"]
                          if len({f.partition(":")[0] for f in g["files"]}) > 1]
                if len(nodes) > 1:
                    self.assertTrue(across)
                    self.assertEqual({g["confirmed"] for g in across}, {"digest"})
                self.assertEqual(doc["scanned_files"],
                                 sum(n["scanned_files"] for n in doc["nodes"]))
        # --verify-bytes: every group that spans nodes compared by bytes
        doc = document(self, run_driver(cluster, ["--json", "--verify-bytes"] +
                                        self.corpus.split(["n1", "n2", "n3", "n4"])))
        self.assertEqual(groups_of(doc, self.corpus.root), self.corpus.truth)
        self.assertEqual({g["confirmed"] for g in doc["groups"]}, {"bytes"})
        self.assertTrue(any(n["bytes_received"] > 0 for n in doc["nodes"]))

    def test_deal_spreads_a_shared_tree(self):
        cluster = LocalCluster(self, ["n1", "n2", "n3"])
        doc = document(self, run_driver(cluster, ["--json", "--deal", "n1,n2,n3",
                                                  self.corpus.root]))
        self.assertEqual(groups_of(doc, self.corpus.root), self.corpus.truth)
        counts = [n["scanned_files"] for n in doc["nodes"]]
        self.assertEqual(len(counts), 3)
        # no node holds much more than a third of the files
        self.assertLess(max(counts), 0.5 * sum(counts), counts)
        p = run_driver(cluster, ["--deal", "n1,n1", self.corpus.root])
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"--deal names a node twice", p.stderr)

    def test_reports_in_each_format(self):
        cluster = LocalCluster(self, ["n1", "n2"])
        args = self.corpus.split(["n1", "n2"])
        doc = document(self, run_driver(cluster, ["--json"] + args))
        fdupes = run_driver(cluster, ["--format", "fdupes"] + args)
        self.assertEqual(fdupes.returncode, 0, fdupes.stderr)
        blocks = [b.split(b"\n") for b in fdupes.stdout.split(b"\n\n") if b]
        self.assertEqual(len(blocks), len(doc["groups"]))
        csv = run_driver(cluster, ["--format", "csv"] + args).stdout.decode()
        self.assertTrue(csv.startswith("group,size,path\r\n"))
        self.assertEqual(csv.count("\r\n") - 1, sum(len(g["files"]) for g in doc["groups"]))
        jsonl = run_driver(cluster, ["--format", "jsonl"] + args).stdout.decode().splitlines()
        self.assertEqual([json.loads(line) for line in jsonl], doc["groups"])
        text = run_driver(cluster, args).stdout.decode()
        self.assertIn("files scanned", text)
        self.assertIn("2 of 2 nodes answered", text)
        summary = json.loads(run_driver(cluster, ["--json", "--summary"] + args).stdout)
        self.assertEqual(summary["groups"], len(doc["groups"]))


def tree(root, files):
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


def noise(n, seed):
    import random
    return random.Random(seed).randbytes(n)


class FailureTest(unittest.TestCase):
    """Workers and nodes that go away, files that change, a driver killed."""

    @classmethod
    def setUpClass(cls):
        cls.corpus = Corpus()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.corpus.dir, ignore_errors=True)

    def flag(self, cluster, name):
        return os.path.join(cluster.dir, name)

    def test_a_worker_killed_mid_step_is_used_again(self):
        nodes = ["n1", "n2", "n3"]
        for step in ("partial", "confirm"):
            with self.subTest(step=step):
                flag = os.path.join(tempfile.mkdtemp(prefix="zandle-flag-"), "paused")
                self.addCleanup(shutil.rmtree, os.path.dirname(flag), ignore_errors=True)
                cluster = LocalCluster(self, nodes, {
                    "n2": {"ZANDLE_CLUSTER_PAUSE": "%s:5:%s" % (step, flag)}})
                driver = subprocess.Popen(
                    [PYTHON, DRIVER, "--scheduler", cluster.address, "--json",
                     "--node-timeout", "40"] + self.corpus.split(nodes),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                pid = wait_for("the paused step", lambda: read_flag(flag), 60)
                os.kill(pid, signal.SIGKILL)  # the worker; its nanny starts it again
                out, err = driver.communicate(timeout=120)
                self.assertEqual(driver.returncode, 0, err.decode(errors="replace"))
                doc = json.loads(out)
                self.assertEqual(groups_of(doc, self.corpus.root), self.corpus.truth)
                self.assertEqual([n["status"] for n in doc["nodes"]], ["ok"] * 3)
                self.assertEqual([n["walks"] for n in doc["nodes"]], [1, 2, 1])
                self.assertIn(b"node n2 lost its state during " + step.encode(), err)
                cluster.stop()

    def test_a_node_lost_for_good_is_dropped_and_said(self):
        nodes = ["n1", "n2", "n3"]
        flag = os.path.join(tempfile.mkdtemp(prefix="zandle-flag-"), "paused")
        self.addCleanup(shutil.rmtree, os.path.dirname(flag), ignore_errors=True)
        cluster = LocalCluster(self, nodes, {"n3": {"ZANDLE_CLUSTER_PAUSE": "partial:30:" + flag}})
        driver = subprocess.Popen(
            [PYTHON, DRIVER, "--scheduler", cluster.address, "--json", "--node-timeout", "3"] +
            self.corpus.split(nodes), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pid = wait_for("the paused step", lambda: read_flag(flag), 60)
        cluster.kill_node("n3", pid)
        out, err = driver.communicate(timeout=120)
        self.assertEqual(driver.returncode, 1, err.decode(errors="replace"))
        self.assertIn(b"node n3 unavailable", err)
        doc = json.loads(out)
        lost = [os.path.join(self.corpus.root, d) for d in self.corpus.on(nodes, "n3")]
        self.assertEqual(sorted(s["path"] for s in doc["skipped"] if s["reason"] == "node_unavailable"),
                         sorted("n3:" + p for p in lost))
        self.assertFalse([s for s in doc["skipped"]
                          if s["path"].startswith("n3:") and s["reason"] != "node_unavailable"])
        self.assertEqual([n["status"] for n in doc["nodes"]], ["ok", "ok", "unavailable"])
        # exactly the groups of the files that are left
        gone = tuple(os.path.relpath(p, self.corpus.root) + "/" for p in lost)
        want = sorted(g for g in ([p for p in group if not p.startswith(gone)]
                                  for group in self.corpus.truth) if len(g) >= 2)
        self.assertEqual(groups_of(doc, self.corpus.root), want)

    def test_same_size_and_first_64k_differing_at_the_end_is_no_group(self):
        top = tempfile.mkdtemp(prefix="zandle-pair-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        x = noise(300000, 1)
        y = x[:-1] + bytes([x[-1] ^ 1])
        tree(top, {"a/x": x, "b/y": y, "a/same": b"cross-node copy", "b/same": b"cross-node copy"})
        cluster = LocalCluster(self, ["a", "b"])
        for extra in ([], ["--verify-bytes"]):
            with self.subTest(extra=extra):
                doc = document(self, run_driver(cluster, ["--json"] + extra +
                                                ["a:" + top + "/a", "b:" + top + "/b"]))
                self.assertEqual(groups_of(doc, top), [["a/same", "b/same"]])
                self.assertEqual(doc["nodes"][0]["shared_sets"], 2)  # both sizes span nodes

    def test_a_file_changed_between_steps_is_read_failed(self):
        top = tempfile.mkdtemp(prefix="zandle-change-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        content = noise(100000, 2)
        tree(top, {"a/p": content, "b/q": content, "b/r": content})
        flag = os.path.join(top, "paused")
        cluster = LocalCluster(self, ["a", "b"], {"b": {"ZANDLE_CLUSTER_PAUSE": "confirm:3:" + flag}})
        driver = subprocess.Popen(
            [PYTHON, DRIVER, "--scheduler", cluster.address, "--json", "a:" + top + "/a",
             "b:" + top + "/b"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for("the paused step", lambda: os.path.exists(flag), 60)
        time.sleep(0.05)
        tree(top, {"b/q": content})  # the same bytes, written again
        out, err = driver.communicate(timeout=120)
        self.assertEqual(driver.returncode, 0, err.decode(errors="replace"))
        doc = json.loads(out)
        self.assertEqual(groups_of(doc, top), [["a/p", "b/r"]])
        self.assertEqual([(s["path"], s["reason"]) for s in doc["skipped"]],
                         [("b:" + top + "/b/q", "read_failed")])

    def test_a_driver_killed_mid_run_changes_nothing(self):
        nodes = ["n1", "n2"]
        flag = os.path.join(tempfile.mkdtemp(prefix="zandle-flag-"), "paused")
        self.addCleanup(shutil.rmtree, os.path.dirname(flag), ignore_errors=True)
        cluster = LocalCluster(self, nodes, {"n2": {"ZANDLE_CLUSTER_PAUSE": "confirm:2:" + flag}})

        def snapshot():
            out = {}
            for d, dirs, files in os.walk(self.corpus.root):
                for name in dirs + files:
                    st = os.lstat(os.path.join(d, name))
                    out[os.path.join(d, name)] = (st.st_ino, st.st_size, st.st_mtime_ns,
                                                  st.st_ctime_ns, st.st_mode, st.st_nlink)
            return out

        before = snapshot()
        driver = subprocess.Popen([PYTHON, DRIVER, "--scheduler", cluster.address, "--json"] +
                                  self.corpus.split(nodes), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        wait_for("the paused step", lambda: os.path.exists(flag), 60)
        driver.kill()
        driver.communicate()
        time.sleep(2.5)  # the paused step goes on without its driver
        self.assertEqual(snapshot(), before)
        # the cluster serves the next driver as if nothing had happened
        doc = document(self, run_driver(cluster, ["--json"] + self.corpus.split(nodes)))
        self.assertEqual(groups_of(doc, self.corpus.root), self.corpus.truth)


class TlsTest(unittest.TestCase):
    """On a network the cluster runs with mutual TLS: the driver reaches it
    with its certificate, and nothing reaches it without one."""

    def test_mutual_tls(self):
        top = tempfile.mkdtemp(prefix="zandle-tls-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=top)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
                "-subj", "/CN=zandle test CA")
        openssl("req", *ec, "-keyout", "node.key", "-out", "node.csr", "-subj", "/CN=node")
        openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "node.pem", "-days", "1")
        tls = [os.path.join(top, f) for f in ("ca.pem", "node.pem", "node.key")]
        tree(top, {"a/x": b"the same bytes", "b/y": b"the same bytes"})
        cluster = LocalCluster(self, ["a", "b"], tls=tls)
        self.assertTrue(cluster.address.startswith("tls://"), cluster.address)
        roots = ["a:" + top + "/a", "b:" + top + "/b"]
        doc = document(self, run_driver(cluster, ["--json", "--tls-ca-file", tls[0],
                                                  "--tls-cert", tls[1], "--tls-key", tls[2]] +
                                        roots))
        self.assertEqual(groups_of(doc, top), [["a/x", "b/y"]])
        # without a certificate: no way in
        p = run_driver(cluster, ["--json", "--node-timeout", "3"] + roots)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot reach the scheduler", p.stderr)


class UsageTest(unittest.TestCase):
    def run_bare(self, args):
        return subprocess.run([PYTHON, DRIVER] + args, capture_output=True, timeout=60)

    def test_refusals(self):
        cases = [
            ([], "--scheduler ADDRESS is required"),
            (["--scheduler", "tcp://127.0.0.1:1"], "name at least one NODE:ROOT"),
            (["--scheduler", "tcp://127.0.0.1:1", "/data"], "'/data' is not NODE:ROOT"),
            (["--scheduler", "tcp://127.0.0.1:1", "a b:/x"], "node name 'a b' may hold only"),
            (["--scheduler", "tcp://127.0.0.1:1", "--min-size", "4Q", "a:/x"],
             "invalid size '4Q' for --min-size"),
            (["--scheduler", "tcp://127.0.0.1:1", "--format", "xml", "a:/x"],
             "invalid value 'xml' for --format"),
            (["--scheduler", "tcp://127.0.0.1:1", "--tls-ca-file", "/x", "a:/x"],
             "--tls-ca-file, --tls-cert and --tls-key go together"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = self.run_bare(args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr.decode())

    def test_no_scheduler_is_a_clear_error(self):
        import socket
        with socket.socket() as s:  # a free port nobody listens on
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        p = self.run_bare(["--scheduler", "tcp://127.0.0.1:%d" % port, "--node-timeout", "2",
                           "a:/x"])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot reach the scheduler", p.stderr)


if __name__ == "__main__":
    unittest.main()
