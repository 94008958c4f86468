"""The web interface's server over real HTTP: who may talk to it, what it
refuses, and scans, choices and actions through its API. Runs the real
`zandle ui` (ZANDLE_CLI) on real trees; Python's standard library only, so
it runs in every build, sanitizers included."""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zandle_web_support import ZANDLE, UiServer, make_photo, origin, write  # noqa: E402


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "tree")
        write(os.path.join(cls.root, "a", "same.txt"), "the same bytes\n")
        write(os.path.join(cls.root, "b", "same.txt"), "the same bytes\n")
        write(os.path.join(cls.root, "lonely.txt"), "nothing like it\n")
        os.symlink(os.path.join(cls.root, "a", "same.txt"), os.path.join(cls.tmp.name, "link"))
        cls.server = UiServer(cls.root)
        cls.host = "127.0.0.1:%d" % cls.server.port
        cls.origin = origin(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        status, err = cls.server.stop()
        cls.tmp.cleanup()
        assert status == 0, (status, err)

    def request(self, method, path, body=None, headers=None, token=True, raw_body=None,
                timeout=10):
        h = {"Host": self.host}
        if token:
            h["X-Zandle-Token"] = self.server.token
        if body is not None or raw_body is not None:
            h["Content-Type"] = "application/json"
            h["Origin"] = self.origin
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=timeout)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                c.putheader(k, v)
            data = raw_body if raw_body is not None else (
                None if body is None else json.dumps(body).encode())
            if data is not None:
                c.putheader("Content-Length", str(len(data)))
            c.endheaders(data)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def scan(self):
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.assertEqual(status, 200, text)
        return self.wait_scan()

    def wait_scan(self):
        for _ in range(500):
            _, _, text = self.request("GET", "/api/state")
            state = json.loads(text)
            if state["scan"]["state"] != "running":
                break
            time.sleep(0.02)
        self.assertEqual(state["scan"]["state"], "done", state)
        return state


class AccessTest(Base):
    def test_token_host_origin(self):
        good = self.server.token
        wrong = "0" * 32 if good != "0" * 32 else "1" * 32
        P = origin(self.server.port)
        # method, path, body, headers, token, status wanted
        other = origin(self.server.port % 65535 + 1)  # not the server's
        rows = [
            ("GET", "/api/state", None, {}, True, 200),
            ("GET", "/api/state", None, {}, False, 403),                        # no token
            ("GET", "/api/state", None, {"X-Zandle-Token": wrong}, False, 403),  # a wrong one
            ("GET", "/api/state", None, {"X-Zandle-Token": good[:-1]}, False, 403),  # cut short
            ("GET", "/api/state", None, {"X-Zandle-Token": good + "0"}, False, 403),  # too long
            ("GET", "/api/state?token=" + good, None, {}, False, 403),           # not in the URL
            ("GET", "/api/state", None, {"Host": "attacker:%d" % self.server.port}, True, 403),  # a rebound name
            ("GET", "/api/state", None, {"Host": "127.0.0.1"}, True, 403),      # port missing
            ("GET", "/api/state", None, {"Host": "127.0.0.1:1"}, True, 403),    # another port
            ("GET", "/api/state", None, {"Host": "localhost:%d" % self.server.port}, True, 200),
            ("GET", "/", None, {"Host": "rebound:%d" % self.server.port}, False, 403),
            ("GET", "/", None, {}, False, 200),  # the page itself: public, holds no data
            ("POST", "/api/cancel", {}, {}, True, 200),
            ("POST", "/api/cancel", {}, {}, False, 403),
            ("POST", "/api/cancel", {}, {"Origin": other}, True, 403),         # another origin
            ("POST", "/api/cancel", {}, {"Origin": None}, True, 403),           # no Origin
            ("POST", "/api/cancel", {}, {"Origin": "null"}, True, 403),
            ("POST", "/api/cancel", {}, {"Origin": P + "0"}, True, 403),  # ours as a prefix
            ("POST", "/api/cancel", {}, {"Origin": "http://localhost:%d" % self.server.port},
             True, 200),
            ("GET", "/api/cancel", None, {}, True, 404),         # a change needs a POST
            ("PUT", "/api/cancel", {}, {}, True, 405),
            ("DELETE", "/api/state", None, {}, True, 405),
            ("OPTIONS", "/api/state", None, {"Origin": other}, False, 403),
        ]
        for method, path, body, headers, token, want in rows:
            with self.subTest(method=method, path=path, headers=headers, token=token):
                status, h, text = self.request(method, path, body, headers, token)
                self.assertEqual(status, want, text)
                self.assertNotIn("Access-Control-Allow-Origin", h)
                if path.startswith("/api/") and status != 200:
                    self.assertIn("error", json.loads(text))

    def test_headers_of_the_page(self):
        status, h, text = self.request("GET", "/", token=False)
        self.assertEqual(status, 200)
        csp = h["Content-Security-Policy"]
        self.assertIn("script-src 'self'", csp)
        self.assertIn("style-src 'self'", csp)
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn("unsafe", csp)
        self.assertEqual(h["Referrer-Policy"], "no-referrer")
        self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        page = text.decode()
        self.assertNotIn("<script>", page)   # no inline script
        self.assertNotIn("style=", page)     # no inline style
        self.assertNotIn(self.server.token, page)
        self.assertNotIn("http", page.replace("http-equiv", ""))  # nothing from elsewhere

    def test_loopback_only(self):
        port = self.server.port
        addrs = ["127.0.0.2", "::1"]
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(("192.0.2.1", 9))  # no packet is sent: this only picks the route's address
            addrs.append(s.getsockname()[0])
            s.close()
        except OSError:
            pass
        for a in addrs:
            if a.startswith("127.0.0.1"):
                continue
            with self.subTest(address=a):
                fam = socket.AF_INET6 if ":" in a else socket.AF_INET
                s = socket.socket(fam, socket.SOCK_STREAM)
                s.settimeout(3)
                try:
                    with self.assertRaises(OSError):
                        s.connect((a, port))
                finally:
                    s.close()
        # nobody else listens on the port, not even a second zandle ui
        second = subprocess.run([ZANDLE, "ui", "--no-open", "--port", str(port)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(second.returncode, 1, second.stdout)
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, second.stderr)
        with open("/proc/net/tcp") as f:
            listening = [l.split() for l in f.readlines()[1:] if l.split()[3] == "0A"]
        mine = [l for l in listening if int(l[1].split(":")[1], 16) == port]
        self.assertEqual([l[1] for l in mine], ["0100007F:%04X" % port])


class RequestTest(Base):
    def test_malformed_and_oversized_bodies(self):
        # path, raw body, extra headers, status wanted
        rows = [
            ("/api/scan", b"{", {}, 400),
            ("/api/scan", b"", {}, 400),
            ("/api/scan", b"[]", {}, 400),                              # not an object
            ("/api/scan", b'{"roots":["/tmp"],}', {}, 400),              # trailing comma
            ("/api/scan", b'{"roots":"/tmp"}', {}, 400),                 # wrong type
            ("/api/scan", b'{"roots":[1]}', {}, 400),
            ("/api/scan", b'{"roots":[]}', {}, 400),
            ("/api/scan", b'{"roots":["/tmp"],"min_size":-1}', {}, 400),
            ("/api/scan", b'{"roots":["/tmp"],"min_size":1.5}', {}, 400),
            ("/api/scan", b'{"roots":["/tmp"],"threads":65}', {}, 400),
            ("/api/scan", b'{"roots":["/tmp"],"rm":true}', {}, 400),     # unknown key
            ("/api/scan", b'{"roots":["/tmp"],"roots":["/"]}', {}, 400),  # a key twice
            ("/api/scan", b'{"roots":["a\\u0000b"]}', {}, 400),          # NUL in a path
            ("/api/scan", b'{"roots":["\xff"]}', {}, 400),               # not UTF-8
            ("/api/scan", b'{"roots":["/tmp"]}', {"Content-Type": "text/plain"}, 400),
            ("/api/scan", b'{"roots":["' + b"x" * 70000 + b'"]}', {}, 400),  # over the bound
            ("/api/keep", b'{"group":"0","member":0}', {}, 400),
            ("/api/policy", b'{"keep":"biggest"}', {}, 400),
            ("/api/plan", b'{"action":"shred"}', {}, 400),
            ("/api/act", b'{"plan":0}', {}, 400),
            ("/api/act", b'{"plan":99}', {}, 409),                       # not the plan shown
        ]
        for path, raw, headers, want in rows:
            with self.subTest(path=path, body=raw[:60]):
                status, _, text = self.request("POST", path, headers=headers, raw_body=raw)
                self.assertEqual(status, want, text)
                self.assertIsInstance(json.loads(text)["error"], str)
        # the server is still there and answers
        self.assertEqual(self.request("GET", "/api/state")[0], 200)

    def test_bad_query_parameters(self):
        for path in ["/api/groups?offset=-1", "/api/groups?limit=x", "/api/groups?offset=1e3",
                     "/api/groups?under=%ff", "/api/preview?path=%ff", "/api/skipped?limit=99999999999"]:
            with self.subTest(path=path):
                status, _, text = self.request("GET", path)
                self.assertEqual(status, 400, text)

    def test_previews_only_of_members(self):
        self.scan()
        a = os.path.join(self.root, "a", "same.txt")
        status, _, text = self.request("GET", "/api/preview?path=" + a)
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["text"], "the same bytes\n")
        link = os.path.join(self.tmp.name, "link")
        for path in ["/etc/passwd", os.path.join(self.root, "lonely.txt"), link,
                     os.path.join(self.root, "a", "..", "a", "same.txt"), self.root, ""]:
            with self.subTest(path=path):
                status, _, text = self.request("GET", "/api/preview?path=" + path)
                self.assertEqual(status, 404, text)
        # a member replaced by a link after the scan is not followed
        b = os.path.join(self.root, "b", "same.txt")
        os.rename(b, b + ".moved")
        os.symlink("/etc/passwd", b)
        try:
            status, _, text = self.request("GET", "/api/preview?path=" + b)
            self.assertEqual(status, 404, text)
            self.assertNotIn(b"root:", text)
        finally:
            os.unlink(b)
            os.rename(b + ".moved", b)


class ScanTest(Base):
    def test_scans_one_after_another_with_options(self):
        big = os.path.join(self.root, "big")
        write(os.path.join(big, "1.bin"), b"x" * 5000)
        write(os.path.join(big, "2.bin"), b"x" * 5000)
        try:
            # options, groups wanted, skip reasons wanted
            rows = [
                ({}, 2, set()),
                ({"min_size": 1000}, 1, {"below_min_size"}),
                ({"max_size": 1000}, 1, {"above_max_size"}),
                ({"exclude": ["big"]}, 1, {"exclude"}),
                ({"include": ["*.txt"]}, 1, {"not_included"}),
                ({"threads": 1, "follow_symlinks": True, "one_file_system": True}, 2, set()),
            ]
            generation = 0
            for options, groups, reasons in rows:
                with self.subTest(options=options):
                    status, _, text = self.request("POST", "/api/scan",
                                                   dict(roots=[self.root], **options))
                    self.assertEqual(status, 200, text)
                    state = self.wait_scan()
                    self.assertGreater(state["results"]["generation"], generation)
                    generation = state["results"]["generation"]
                    self.assertEqual(state["results"]["groups"], groups)
                    _, _, text = self.request("GET", "/api/skipped")
                    self.assertEqual(set(json.loads(text)["reasons"]), reasons)
        finally:
            os.unlink(os.path.join(big, "1.bin"))
            os.unlink(os.path.join(big, "2.bin"))
            os.rmdir(big)

    def test_the_status_while_it_runs_and_the_stage_times(self):
        state = self.scan()
        times = state["scan"]["stage_ns"]
        self.assertEqual(sorted(times), ["confirm", "contents", "partial", "results", "walk"])
        self.assertTrue(all(isinstance(v, int) and v >= 0 for v in times.values()))

    def test_cancel_then_scan_again(self):
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.assertEqual(status, 200, text)
        # a second scan while one runs is refused, unless the first has ended already
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.assertIn(status, (200, 409), text)
        self.assertEqual(self.request("POST", "/api/cancel", {})[0], 200)
        state = None
        for _ in range(500):
            state = json.loads(self.request("GET", "/api/state")[2])
            if state["scan"]["state"] != "running":
                break
            time.sleep(0.02)
        # a cancel that came after the scan's end changes nothing
        self.assertIn(state["scan"]["state"], ("cancelled", "done"), state)
        if state["scan"]["state"] == "cancelled":
            self.assertEqual(state["scan"]["error"], "cancelled")
        self.assertEqual(self.scan()["results"]["groups"], 1)

    def test_policy_over_all_groups_and_by_hand(self):
        self.scan()
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        self.assertEqual(g["keep"], 0)
        status, _, text = self.request("POST", "/api/keep", {"group": g["index"], "member": 1})
        self.assertEqual(status, 200, text)
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        self.assertEqual((g["keep"], g["override"]), (1, True))
        # a choice over all groups replaces the ones made by hand
        status, _, text = self.request("POST", "/api/policy",
                                       {"keep": "first", "protect": [os.path.join(self.root, "a")]})
        self.assertEqual(status, 200, text)
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        self.assertEqual(g["keep"], 0)
        self.assertFalse(g["override"])
        self.assertEqual([m["step"] for m in g["members"]], ["keep", "act"])
        # a plan, then a change of choice: the old plan may not be carried out
        _, _, text = self.request("POST", "/api/plan", {"action": "remove"})
        plan = json.loads(text)
        self.assertEqual((plan["acts"], plan["frees"]), (1, len("the same bytes\n")))
        self.request("POST", "/api/keep", {"group": g["index"], "member": 1})
        status, _, text = self.request("POST", "/api/act", {"plan": plan["plan"]})
        self.assertEqual(status, 409, text)
        self.assertTrue(os.path.exists(os.path.join(self.root, "b", "same.txt")))
        self.request("POST", "/api/policy", {"keep": "first"})


class ActTest(Base):
    def act(self, action, relative=False):
        self.scan()
        status, _, text = self.request("POST", "/api/plan",
                                       {"action": action, "relative": relative})
        self.assertEqual(status, 200, text)
        plan = json.loads(text)
        status, _, text = self.request("POST", "/api/act", {"plan": plan["plan"]})
        self.assertEqual(status, 200, text)
        for _ in range(500):
            state = json.loads(self.request("GET", "/api/state")[2])
            if state["action"]["state"] != "running":
                break
            time.sleep(0.02)
        _, _, text = self.request("GET", "/api/outcomes")
        return plan, state["action"], json.loads(text)["items"]

    def test_a_plan_is_carried_out_once(self):
        b = os.path.join(self.root, "b", "same.txt")
        self.scan()
        _, _, text = self.request("POST", "/api/plan", {"action": "remove"})
        plan = json.loads(text)["plan"]
        try:
            status, _, text = self.request("POST", "/api/act", {"plan": plan})
            self.assertEqual(status, 200, text)
            first = json.loads(text)["action"]
            # at once, while it runs or after it ended: the same answer
            status, _, text = self.request("POST", "/api/act", {"plan": plan})
            self.assertEqual((status, json.loads(text)["error"]), (409, "already carried out"))
            for _ in range(500):
                state = json.loads(self.request("GET", "/api/state")[2])
                if state["action"]["state"] != "running":
                    break
                time.sleep(0.02)
            status, _, text = self.request("POST", "/api/act", {"plan": plan})
            self.assertEqual((status, json.loads(text)["error"]), (409, "already carried out"))
            # the record of what was done is kept, and listed
            self.assertEqual((state["action"]["id"], state["action"]["done"]), (first, 1))
            _, _, text = self.request("GET", "/api/outcomes?action=%d" % first)
            items = json.loads(text)["items"]
            self.assertEqual([(i["path"], i["done"]) for i in items], [(b, True)])
            _, _, text = self.request("GET", "/api/actions")
            listed = [(a["id"], a["name"], a["done"], a["left_alone"])
                      for a in json.loads(text)["actions"]]
            self.assertEqual(listed[0], (first, "remove", 1, 0))
            self.assertEqual(len(listed), first)
            self.assertFalse(os.path.exists(b))
        finally:
            write(b, "the same bytes\n")

    def test_links_replace_the_copy(self):
        a = os.path.join(self.root, "a", "same.txt")
        b = os.path.join(self.root, "b", "same.txt")
        plan, action, items = self.act("hard")
        self.assertEqual((plan["acts"], action["state"], action["done"]), (1, "done", 1))
        self.assertEqual([(i["path"], i["kept"], i["done"]) for i in items], [(b, a, True)])
        self.assertEqual(os.stat(a).st_ino, os.stat(b).st_ino)
        # rescanned, the two paths are one file: nothing to free, nothing to do
        plan, action, items = self.act("symbolic")
        self.assertEqual((plan["acts"], plan["frees"], items), (0, 0, []))
        os.unlink(b)
        write(b, "the same bytes\n")
        plan, action, items = self.act("symbolic", relative=True)
        self.assertEqual((action["done"], os.readlink(b)), (1, "../a/same.txt"))
        with open(b) as f:
            self.assertEqual(f.read(), "the same bytes\n")
        os.unlink(b)
        write(b, "the same bytes\n")


def attack(port, seconds, idle, dribbling, ready):
    """Another local user's connections, without the token: `idle` that send
    nothing and `dribbling` that send a request one byte at a time, each
    opened again as soon as the server closes it."""
    import select
    request = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port).encode() + b"X" * 4000

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        return s

    socks = {connect(): None for _ in range(idle)}
    socks.update({connect(): 0 for _ in range(dribbling)})
    os.write(ready, b"x")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        readable, _, _ = select.select(list(socks), [], [], 0.1)
        for s in readable:
            try:
                closed = s.recv(4096) == b""
            except OSError:
                closed = True
            if closed:
                sent = socks.pop(s)
                s.close()
                socks[connect()] = None if sent is None else 0
        for s, sent in list(socks.items()):
            if sent is not None:
                try:
                    if s.send(request[sent:sent + 1]) == 1:
                        socks[s] = (sent + 1) % len(request)
                except OSError:
                    pass
        time.sleep(0.1)
    os._exit(0)


STAND_IN_BROWSER = r"""#!/usr/bin/python3
# Stands in for xdg-open and the browser it starts: notes what it was given,
# follows the page to its address and makes the page's first request.
import json, os, re, sys, time, urllib.request
path = sys.argv[1]
st = os.stat(path)
text = open(path).read()
m = re.search(r"url=(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32}))", text)
req = urllib.request.Request("http://127.0.0.1:%s/api/state" % m.group(2),
                             headers={"X-Zandle-Token": m.group(3)})
status = urllib.request.urlopen(req, timeout=10).status
with open(os.environ["ZANDLE_TEST_OPENED"] + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "mode": st.st_mode & 0o777, "url": m.group(1),
               "status": status}, f)
os.rename(os.environ["ZANDLE_TEST_OPENED"] + ".tmp", os.environ["ZANDLE_TEST_OPENED"])
time.sleep(3)  # a browser stays
"""


def processes_holding(secret):
    """The processes whose command line or environment holds `secret`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if secret.encode() in f.read():
                        found.append((pid, part))
            except OSError:
                pass  # gone meanwhile, or not ours to read
    return found


class LaunchTest(unittest.TestCase):
    """The token never leaves the server in a command line or environment:
    the browser is handed a private file that leads it on, removed once the
    page has come."""

    def test_browser_started_without_the_token_in_argv(self):
        with tempfile.TemporaryDirectory() as tmp:
            bindir = os.path.join(tmp, "bin")
            run = os.path.join(tmp, "run")
            os.mkdir(run, 0o700)
            write(os.path.join(bindir, "xdg-open"), STAND_IN_BROWSER)
            os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
            opened = os.path.join(tmp, "opened.json")
            env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""),
                       DISPLAY=":99", XDG_RUNTIME_DIR=run, ZANDLE_TEST_OPENED=opened)
            env.pop("WAYLAND_DISPLAY", None)
            server = UiServer(tmp, open_browser=True, env=env)
            try:
                seen = []
                deadline = time.monotonic() + 20
                while not os.path.exists(opened) and time.monotonic() < deadline:
                    seen += processes_holding(server.token)
                    time.sleep(0.01)
                with open(opened) as f:
                    record = json.load(f)
                for _ in range(20):  # while the stand-in browser lives
                    seen += processes_holding(server.token)
                    time.sleep(0.05)
                self.assertEqual(seen, [])
                self.assertEqual(record["status"], 200)
                self.assertEqual(record["url"], server.url)
                launched = record["argv"][1]
                self.assertEqual(os.path.dirname(launched), run)
                self.assertEqual(record["mode"], 0o600)
                # removed once the page came with the token
                for _ in range(100):
                    if not os.path.exists(launched):
                        break
                    time.sleep(0.02)
                self.assertFalse(os.path.exists(launched))
                self.assertEqual(os.listdir(run), [])
            finally:
                status, err = server.stop()
            self.assertEqual(status, 0, err)


class StallTest(Base):
    """No local user can stall the page: with 200 idle and 20 dribbling
    connections of another user, the page's own requests answer within a
    second, for longer than the server lets any of them wait."""

    def test_idle_and_dribbling_connections_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to be another user")
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(ready_r)
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
                attack(self.server.port, 8, 200, 20, ready_w)
            finally:
                os._exit(1)
        os.close(ready_w)
        try:
            self.assertEqual(os.read(ready_r, 1), b"x")
            time.sleep(0.5)
            slowest = 0.0
            end = time.monotonic() + 6
            scans = 0
            while time.monotonic() < end:
                t0 = time.monotonic()
                status, _, text = self.request("GET", "/api/state")
                self.assertEqual(status, 200, text)
                if json.loads(text)["scan"]["state"] != "running":
                    status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
                    self.assertEqual(status, 200, text)
                    scans += 1
                slowest = max(slowest, time.monotonic() - t0)
                time.sleep(0.1)
            # A stalled page waits for the server's timeouts (seconds on
            # end); a sanitizer's build answers slower, stalled or not.
            bound = 3.0 if os.environ.get("ZANDLE_SANITIZE") else 1.0
            self.assertLess(slowest, bound)
            self.assertGreater(scans, 1)
        finally:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(ready_r)


class OwnTreeTest(unittest.TestCase):
    """Cases that need a tree of their own, with its own server."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "t")
        self.server = None

    def tearDown(self):
        if self.server:
            status, err = self.server.stop()
            self.assertEqual(status, 0, err)
        self.tmp.cleanup()

    def start(self):
        self.server = UiServer(self.root)

    def request(self, method, path, body=None, timeout=10):
        return Base.request(self, method, path, body, timeout=timeout)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.server.port

    @property
    def origin(self):
        return origin(self.server.port)

    def wait(self, what):
        for _ in range(6000):  # a loaded machine, a sanitizer's build
            state = json.loads(self.request("GET", "/api/state")[2])
            if state[what]["state"] != "running":
                return state
            time.sleep(0.02)
        self.fail("still running: %r" % state)

    def scan_and_act(self, action="remove"):  # noqa: D401
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.assertEqual(status, 200, text)
        self.assertEqual(self.wait("scan")["scan"]["state"], "done")
        plan = json.loads(self.request("POST", "/api/plan", {"action": action})[2])["plan"]
        status, _, text = self.request("POST", "/api/act", {"plan": plan})
        self.assertEqual(status, 200, text)
        return json.loads(text).get("action")


class UndoTest(OwnTreeTest):
    def test_the_last_action_undone_once(self):
        write(os.path.join(self.root, "a", "x.txt"), "x\n")
        write(os.path.join(self.root, "b", "x.txt"), "x\n")
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        _, _, text = self.request("POST", "/api/plan", {"action": "remove"})
        first = json.loads(self.request("POST", "/api/act", {"plan": json.loads(text)["plan"]})[2])["action"]
        self.wait("action")
        status, _, text = self.request("POST", "/api/undo", {"action": first})
        self.assertEqual((status, json.loads(text)["error"]), (409, "a removal cannot be undone"))
        write(os.path.join(self.root, "b", "x.txt"), "x\n")
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        _, _, text = self.request("POST", "/api/plan", {"action": "trash"})
        plan = json.loads(text)
        self.assertEqual((plan["action"], plan["acts"]), ("trash", 1))
        trashed = json.loads(self.request("POST", "/api/act", {"plan": plan["plan"]})[2])["action"]
        self.wait("action")
        self.assertEqual(self.server.trash(), ["x.txt"])
        gone = [p for p in ("a", "b") if not os.path.exists(os.path.join(self.root, p, "x.txt"))]
        self.assertEqual(len(gone), 1)
        status, _, text = self.request("POST", "/api/undo", {"action": first})
        self.assertEqual((status, json.loads(text)["error"]), (409, "only the last action can be undone"))
        status, _, text = self.request("POST", "/api/undo", {"action": trashed})
        self.assertEqual(status, 200, text)
        undo = json.loads(text)["action"]
        state = self.wait("action")
        self.assertEqual((state["action"]["id"], state["action"]["name"], state["action"]["done"]),
                         (undo, "undo", 1))
        self.assertTrue(os.path.exists(os.path.join(self.root, gone[0], "x.txt")))
        self.assertEqual(self.server.trash(), [])
        # once, and an undo is no action to undo
        for action, message in [(trashed, "already undone"), (undo, "an undo is not undone")]:
            status, _, text = self.request("POST", "/api/undo", {"action": action})
            self.assertEqual((status, json.loads(text)["error"]), (409, message))
        # the file is in its group again, as it is now
        state = json.loads(self.request("GET", "/api/state")[2])
        self.assertEqual(state["results"]["groups"], 1)


class SavedTest(OwnTreeTest):
    def test_a_saved_scan_loaded_and_acted_on(self):
        write(os.path.join(self.root, "a", "x.txt"), "the same\n")
        write(os.path.join(self.root, "b", "x.txt"), "the same\n")
        saved = os.path.join(self.tmp.name, "scan.json")
        bare = os.path.join(self.tmp.name, "bare.json")
        for path, args in ((saved, ["--json", "--facts"]), (bare, ["--json"])):
            with open(path, "w") as f:
                subprocess.run([ZANDLE, *args, self.root], stdout=f, check=True)
        # after the save: same size, other bytes
        with open(os.path.join(self.root, "b", "x.txt"), "r+") as f:
            f.write("THE")
        self.start()
        status, _, text = self.request("POST", "/api/load", {"path": bare})
        self.assertEqual(status, 400)
        self.assertIn("has no facts of its files", json.loads(text)["error"])
        status, _, text = self.request("POST", "/api/load", {"path": saved})
        self.assertEqual(status, 200, text)
        state = json.loads(self.request("GET", "/api/state")[2])
        self.assertEqual((state["scan"]["state"], state["scan"]["loaded"], state["results"]["groups"]),
                         ("done", saved, 1))
        self.assertEqual(state["results"]["roots"], [self.root])
        _, _, text = self.request("POST", "/api/plan", {"action": "remove"})
        plan = json.loads(text)
        self.request("POST", "/api/act", {"plan": plan["plan"]})
        self.wait("action")
        _, _, text = self.request("GET", "/api/outcomes")
        items = json.loads(text)["items"]
        # whichever went, it was checked against the facts of the save
        self.assertEqual([i["done"] for i in items], [False])
        self.assertIn(items[0]["reason"], ("changed since the scan", "kept copy changed since the scan"))
        self.assertTrue(os.path.exists(os.path.join(self.root, "a", "x.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.root, "b", "x.txt")))


class OutcomeTest(OwnTreeTest):
    def test_left_alone_first_with_reasons_and_paged(self):
        for i in range(60):
            write(os.path.join(self.root, "p", "%02d" % i), "pair %d\n" % i)
            write(os.path.join(self.root, "q", "%02d" % i), "pair %d\n" % i)
        self.start()
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        # copies that will go, edited after the scan: same size, other bytes
        edited = [os.path.join(self.root, "q", n) for n in ("07", "31", "58")]
        for p in edited:
            with open(p, "r+") as f:
                f.write("PAIR")
        plan = json.loads(self.request("POST", "/api/plan", {"action": "remove"})[2])["plan"]
        action = json.loads(self.request("POST", "/api/act", {"plan": plan})[2])["action"]
        self.wait("action")
        _, _, text = self.request("GET", "/api/outcomes?action=%d&limit=2" % action)
        page = json.loads(text)
        self.assertEqual((page["total"], page["left_alone"]), (60, 3))
        self.assertEqual(page["reasons"], {"changed since the scan": 3})
        self.assertEqual([i["done"] for i in page["items"]], [False, False])
        _, _, text = self.request("GET", "/api/outcomes?action=%d&offset=2&limit=2" % action)
        items = json.loads(text)["items"]
        self.assertEqual([i["done"] for i in items], [False, True])
        alone = [i["path"] for i in page["items"]] + [items[0]["path"]]
        self.assertEqual(sorted(alone), edited)
        self.assertTrue(all(i["reason"] == "changed since the scan" for i in page["items"]))
        _, _, text = self.request("GET", "/api/outcomes?action=%d&limit=1000" % action)
        self.assertEqual(len(json.loads(text)["items"]), 60)

    def test_views_answer_while_a_large_file_is_compared(self):
        # a pair of large sparse files: reading them takes a moment, with no disk
        os.makedirs(os.path.join(self.root, "a"))
        os.makedirs(os.path.join(self.root, "b"))
        for d in ("a", "b"):
            with open(os.path.join(self.root, d, "big"), "wb") as f:
                f.truncate(2 << 30)
        self.start()
        self.scan_and_act()
        answered_while_running = False
        for _ in range(100):
            state = json.loads(self.request("GET", "/api/state")[2])
            if state["action"]["state"] != "running":
                break
            status, _, _ = self.request("GET", "/api/groups")
            self.assertEqual(status, 200)
            status, _, _ = self.request("GET", "/api/chart")
            self.assertEqual(status, 200)
            state = json.loads(self.request("GET", "/api/state")[2])
            answered_while_running = answered_while_running or state["action"]["state"] == "running"
        self.wait("action")
        self.assertTrue(answered_while_running)


def watch_opens(path):
    """An inotify descriptor that reports each open of `path`."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0 and libc.inotify_add_watch(fd, path.encode(), 0x20) >= 0  # IN_OPEN
    return fd


def opened(fd):
    try:
        return os.read(fd, 4096) != b""
    except BlockingIOError:
        return False


class PreviewTest(OwnTreeTest):
    def test_nothing_outside_the_roots_is_opened(self):
        write(os.path.join(self.root, "d", "member.txt"), "the same bytes\n")
        write(os.path.join(self.root, "e", "member.txt"), "the same bytes\n")
        outside = os.path.join(self.tmp.name, "outside")
        os.mkdir(outside)
        os.mkfifo(os.path.join(outside, "member.txt"))
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        d_member = [i for i, m in enumerate(g["members"]) if "/d/" in m["path"]][0]
        status, _, _ = self.request("GET", "/api/preview?path=" + g["members"][d_member]["path"])
        self.assertEqual(status, 200)
        # the member's directory swapped for a link to one outside, holding
        # a fifo of the member's name
        os.rename(os.path.join(self.root, "d"), os.path.join(self.root, "d.moved"))
        os.symlink(outside, os.path.join(self.root, "d"))
        watch = watch_opens(os.path.join(outside, "member.txt"))
        try:
            for path in ["/api/preview?group=%d&member=%d&size=thumb" % (g["index"], d_member),
                         "/api/preview?group=%d&member=%d" % (g["index"], d_member),
                         "/api/preview?path=" + os.path.join(self.root, "d", "member.txt")]:
                with self.subTest(path=path):
                    status, _, text = self.request("GET", path)
                    self.assertEqual(status, 404, text)
            self.assertFalse(opened(watch), "the fifo outside the roots was opened")
        finally:
            os.close(watch)


class PictureTest(OwnTreeTest):
    def test_a_page_of_large_photos_in_small_pictures(self):
        import shutil
        photo = os.path.join(self.tmp.name, "photo.jpg")
        make_photo(photo)
        with open(photo, "rb") as f:
            data = f.read()
        # 50 groups of two 4000x3000 photos of about 5 MB, and one of 20 MB
        # (6 in a sanitizer's build, where pictures are slow)
        n = 6 if os.environ.get("ZANDLE_SANITIZE") else 50
        for i in range(n):
            for d in ("camera", "backup"):
                write(os.path.join(self.root, d, "img_%02d.jpg" % i), data + b"%d" % i)
        big = data + b"\0" * (20 << 20)
        write(os.path.join(self.root, "camera", "huge.jpg"), big)
        write(os.path.join(self.root, "backup", "huge.jpg"), big)
        self.start()
        status, _, text = self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        _, _, text = self.request("GET", "/api/groups?limit=51")
        groups = json.loads(text)["groups"]
        self.assertEqual(len(groups), n + 1)
        total = 0
        for g in groups:
            with self.subTest(group=g["members"][0]["name"]):
                self.assertEqual(g["preview"], "image")
                status, headers, body = self.request(
                    "GET", "/api/preview?group=%d&member=0&size=thumb" % g["index"], timeout=60)
                self.assertEqual(status, 200, body[:200])
                self.assertEqual(headers["Content-Type"], "image/jpeg")
                self.assertEqual((headers["X-Image-Width"], headers["X-Image-Height"]),
                                 ("4000", "3000"))
                self.assertLessEqual(len(body), 20000)
                self.assertEqual(body[:3], b"\xff\xd8\xff")
                total += len(body)
        self.assertLess(total, 2 << 20)
        # a larger picture on request, also small
        status, headers, body = self.request(
            "GET", "/api/preview?group=%d&member=1&size=large" % groups[-1]["index"], timeout=60)
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        self.assertLessEqual(len(body), 400000)
        shutil.rmtree(self.root)


class ChoiceTest(OwnTreeTest):
    # the tree of the report: what a user keeps by default is the original
    ORIGINALS = [
        ("Downloads/debian-netinst.iso", "Downloads/debian-netinst (1).iso"),
        ("videos/holiday.mp4", "backup/old-laptop/Videos/holiday.mp4"),
        ("projects/site/src/module_8.py", "projects/site-old/src/module_8.py"),
        ("notes/note-004.txt", "notes-sync-conflict/note-004.txt"),
    ]

    def test_the_default_keeps_the_originals(self):
        for i, (original, copy) in enumerate(self.ORIGINALS):
            write(os.path.join(self.root, copy), "contents %d\n" % i)
            write(os.path.join(self.root, original), "contents %d\n" % i)
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        state = self.wait("scan")
        self.assertEqual(state["choice"]["keep"], "original")
        _, _, text = self.request("GET", "/api/groups")
        kept = {g["members"][g["keep"]]["path"] for g in json.loads(text)["groups"]}
        self.assertEqual(kept, {os.path.join(self.root, o) for o, _ in self.ORIGINALS})

    def test_prefer_and_protect_relative_to_the_roots(self):
        write(os.path.join(self.root, "a", "x.txt"), "x\n")
        write(os.path.join(self.root, "b", "x.txt"), "x\n")
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        status, _, text = self.request("POST", "/api/policy", {"keep": "first", "prefer": ["b"]})
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["choice"]["prefer"], [os.path.join(self.root, "b")])
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        self.assertEqual(g["members"][g["keep"]]["path"], os.path.join(self.root, "b", "x.txt"))
        # body, message wanted
        rows = [
            ({"protect": ["/etc"]}, "/etc is under none of the scanned directories"),
            ({"prefer": ["nowhere"]}, "nowhere: no such directory in the scanned directories"),
            ({"prefer": ["../a"]}, '../a: name the directory without ".."'),
            ({"protect": [""]}, "an empty directory"),
        ]
        for body, message in rows:
            with self.subTest(body=body):
                status, _, text = self.request("POST", "/api/policy", body)
                self.assertEqual((status, json.loads(text)["error"]), (400, message))
        # refused choices changed nothing
        _, _, text = self.request("GET", "/api/state")
        self.assertEqual(json.loads(text)["choice"]["prefer"], [os.path.join(self.root, "b")])

    def test_missing_roots_are_said(self):
        write(os.path.join(self.root, "a", "x.txt"), "x\n")
        self.start()
        missing = os.path.join(self.tmp.name, "no-such-dir")
        self.request("POST", "/api/scan", {"roots": [missing]})
        state = self.wait("scan")
        self.assertEqual((state["scan"]["state"], state["scan"]["error"]),
                         ("failed", missing + ": does not exist"))
        self.assertIsNone(state["results"])
        # with one that exists, the scan goes on and says what it skipped
        self.request("POST", "/api/scan", {"roots": [missing, self.root]})
        state = self.wait("scan")
        self.assertEqual(state["scan"]["state"], "done")
        self.assertEqual(state["scan"]["problems"], [missing + ": does not exist"])

    def test_names_that_are_not_utf8(self):
        raw = os.path.join(self.root, "a").encode() + b"/caf\xe9.txt"
        os.makedirs(os.path.join(self.root, "a"))
        write(os.path.join(self.root, "b", "caf\u00e9.txt"), "same\n")
        with open(raw, "wb") as f:
            f.write(b"same\n")
        os.utime(raw, (1, 1))  # older: it stays, the UTF-8 one goes
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        _, _, text = self.request("GET", "/api/groups")
        g = json.loads(text)["groups"][0]
        shown = os.path.join(self.root, "a") + "/caf\\xE9.txt"
        self.assertEqual([(m["path"], m.get("escaped", False)) for m in g["members"]],
                         [(shown, True), (os.path.join(self.root, "b", "caf\u00e9.txt"), False)])
        status, _, text = self.request("GET", "/api/preview?group=%d&member=0" % g["index"])
        self.assertEqual((status, json.loads(text)["text"]), (200, "same\n"))
        # acted on with the other one staying
        status, _, _ = self.request("POST", "/api/keep", {"group": g["index"], "member": 1})
        plan = json.loads(self.request("POST", "/api/plan", {"action": "remove"})[2])["plan"]
        self.request("POST", "/api/act", {"plan": plan})
        self.assertEqual(self.wait("action")["action"]["done"], 1)
        self.assertFalse(os.path.exists(raw))
        _, _, text = self.request("GET", "/api/outcomes")
        self.assertEqual([(i["path"], i.get("escaped")) for i in json.loads(text)["items"]],
                         [(shown, True)])


class CancelTest(OwnTreeTest):
    def test_cancel_while_the_results_are_read(self):
        write(os.path.join(self.root, "a", "x.txt"), "x\n")
        write(os.path.join(self.root, "b", "x.txt"), "x\n")
        os.environ["ZANDLE_UI_TEST_READ_DELAY_MS"] = "3000"
        try:
            self.start()
        finally:
            del os.environ["ZANDLE_UI_TEST_READ_DELAY_MS"]
        self.request("POST", "/api/scan", {"roots": [self.root]})
        for _ in range(250):
            state = json.loads(self.request("GET", "/api/state")[2])
            if state["scan"]["stage"] == "reading":
                break
            time.sleep(0.01)
        self.assertEqual(state["scan"]["stage"], "reading")
        self.request("POST", "/api/cancel", {})
        state = self.wait("scan")
        self.assertEqual((state["scan"]["state"], state["results"]), ("cancelled", None))


class RaceTest(OwnTreeTest):
    """Requests of every kind at once from several clients: the answers stay
    sound (and, in the ThreadSanitizer build, the server shows no race)."""

    def test_a_random_mix_of_requests(self):
        import random
        import threading
        for i in range(30):
            write(os.path.join(self.root, "a", "%d.txt" % i), "file %d\n" % i)
            write(os.path.join(self.root, "b", "%d.txt" % i), "file %d\n" % i)
        self.start()
        self.request("POST", "/api/scan", {"roots": [self.root]})
        self.wait("scan")
        mix = [
            ("POST", "/api/policy", {"keep": "newest"}), ("POST", "/api/policy", {"keep": "first"}),
            ("POST", "/api/policy", {"keep": "original", "prefer": ["a"]}),
            ("POST", "/api/keep", {"group": 0, "member": 1}), ("POST", "/api/spare", {}),
            ("POST", "/api/select", {"dir": "b", "how": "remove"}),
            ("POST", "/api/plan", {"action": "remove"}), ("GET", "/api/state", None),
            ("GET", "/api/groups?sort=path", None), ("GET", "/api/groups?search=1", None),
            ("GET", "/api/chart", None), ("GET", "/api/plan", None), ("GET", "/api/skipped", None),
            ("GET", "/api/preview?group=0&member=0&size=thumb", None), ("GET", "/api/actions", None),
            ("GET", "/api/outcomes", None),
        ]
        failures = []

        def client(seed):
            rnd = random.Random(seed)
            for _ in range(60):
                method, path, body = rnd.choice(mix)
                status, _, text = self.request(method, path, body)
                if status not in (200, 404) or not isinstance(json.loads(text), dict):
                    failures.append((path, status, text))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class StopTest(unittest.TestCase):
    def test_a_second_ctrl_c_ends_at_once_leaving_every_file_whole(self):
        import signal
        size = 4 << 30  # sparse: comparing them takes a while, with no disk
        with tempfile.TemporaryDirectory() as tmp:
            for d in ("a", "b"):
                os.makedirs(os.path.join(tmp, d))
                with open(os.path.join(tmp, d, "big"), "wb") as f:
                    f.truncate(size)
            server = UiServer(tmp)
            case = OwnTreeTest()
            case.server, case.root = server, tmp
            try:
                # once the action has opened the files to compare them
                watch = [watch_opens(os.path.join(tmp, d, "big")) for d in ("a", "b")]
                case.request("POST", "/api/scan", {"roots": [tmp]})
                case.wait("scan")
                for w in watch:
                    opened(w)  # the scan's own opens
                plan = json.loads(case.request("POST", "/api/plan", {"action": "hard"})[2])["plan"]
                status, _, text = case.request("POST", "/api/act", {"plan": plan})
                self.assertEqual(status, 200, text)
                seen = set()
                for _ in range(3000):
                    seen |= {w for w in watch if opened(w)}
                    if len(seen) == len(watch):
                        break
                    time.sleep(0.01)
                for w in watch:
                    os.close(w)
                server.proc.send_signal(signal.SIGINT)
                time.sleep(0.2)
                server.proc.send_signal(signal.SIGINT)
                t0 = time.monotonic()
                server.proc.wait(timeout=30)
                took = time.monotonic() - t0
            finally:
                status, err = server.stop()
            self.assertEqual(status, 130, err)
            self.assertIn("stopped at once", err)
            self.assertLess(took, 10)
            # at once: the file being compared was not waited for
            self.assertNotEqual(os.stat(os.path.join(tmp, "a", "big")).st_ino,
                                os.stat(os.path.join(tmp, "b", "big")).st_ino)
            # each file whole, at its name or beside it
            for d in ("a", "b"):
                names = os.listdir(os.path.join(tmp, d))
                self.assertIn("big", names)
                for n in names:
                    self.assertTrue(n == "big" or n.startswith("big.zandle-"), n)
                    self.assertEqual(os.path.getsize(os.path.join(tmp, d, n)), size)

    def test_ctrl_c_while_a_scan_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i in range(3000):
                write(os.path.join(tmp, "d%d" % (i % 30), "f%d" % i), "%d\n" % (i % 1500))
            server = UiServer(tmp)
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            c.request("POST", "/api/scan", json.dumps({"roots": [tmp]}), {
                "Host": "127.0.0.1:%d" % server.port, "X-Zandle-Token": server.token,
                "Origin": origin(server.port), "Content-Type": "application/json"})
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            status, err = server.stop()  # Ctrl-C, whatever stage the scan is at
            self.assertEqual(status, 0, err)
            self.assertIn("stopping the web interface", err)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", server.port), timeout=3).close()


if __name__ == "__main__":
    unittest.main()
