"""The page as a desktop user meets it, in headless Chromium: honest figures
and names, the choices a duplicate finder's users expect, the keyboard, a
dark desktop and a phone. Needs what test_browser.py needs."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zandle_web_support import UiServer, make_photo, write  # noqa: E402
from test_browser import png, start_browser  # noqa: E402

from selenium.common.exceptions import NoSuchElementException  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

NOT_UTF8 = b"caf\xe9-terrasse.png"


class PageCase(unittest.TestCase):
    """A tree of its own, the server on it, a browser on the page."""
    allowed_console = ()  # console errors the case causes on purpose
    root_name = "home"

    def make_tree(self, root):
        raise NotImplementedError

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, self.root_name)
        os.makedirs(self.root)
        self.make_tree(self.root)
        self.server = UiServer(self.root, cwd=self.tmp.name)
        self.driver = start_browser(os.path.join(self.tmp.name, "profile"))
        self.driver.set_window_size(1400, 1000)
        self.wait = WebDriverWait(self.driver, 20, ignored_exceptions=(
            NoSuchElementException, StaleElementReferenceException))

    def tearDown(self):
        try:
            errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and
                      not any(a in e["message"] for a in self.allowed_console)]
            self.driver.quit()
        finally:
            status, err = self.server.stop()
            self.tmp.cleanup()
        self.assertEqual(errors, [])
        self.assertEqual(status, 0, err)

    def path(self, name):
        return os.path.join(self.root, name)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open_and_scan(self, roots=None):
        d, w = self.driver, self.wait
        d.get(self.server.url)
        w.until(lambda _: "token" not in d.current_url)
        self.js("performance.setResourceTimingBufferSize(10000)")
        if roots is not None:
            box = d.find_element(By.ID, "roots")
            box.clear()
            box.send_keys(roots)
        d.find_element(By.ID, "start").click()
        w.until(lambda _: d.find_element(By.ID, "progress-text").text.startswith(("done", "failed")))

    def groups(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#groups .group")

    def member(self, name, shown=None):
        path = shown or self.path(name)
        return self.driver.find_element(
            By.CSS_SELECTOR, 'label.member[data-path="%s"]' % path.replace("\\", "\\\\"))

    def badge(self, name):
        return self.member(name).find_element(By.CSS_SELECTOR, ".badge.step").text

    def wait_groups(self, n):
        self.wait.until(lambda _: len(self.groups()) == n)


class HonestTest(PageCase):
    root_name = "home, 2020"  # a comma in a name is no separator

    def make_tree(self, r):
        write(os.path.join(r, "photos", "a.png"), png((200, 10, 10)))
        write(os.path.join(r, "photos", "b.png"), png((200, 10, 10)))
        write(os.path.join(r, "notes", "todo.txt"), "buy milk\n")
        write(os.path.join(r, "notes-sync-conflict", "todo.txt"), "buy milk\n")
        os.link(os.path.join(r, "notes", "todo.txt"), os.path.join(r, "notes", "todo-link.txt"))
        # a group of links of one file only: nothing to free
        write(os.path.join(r, "links", "one.bin"), b"one file, two names\n")
        os.link(os.path.join(r, "links", "one.bin"), os.path.join(r, "links", "two.bin"))
        write(os.path.join(r, "odd", "  two  spaces.txt"), "spaced out\n")
        write(os.path.join(r, "odd", "copy of spaces.txt"), "spaced out\n")
        self.long_dir = os.path.join("deep", *(["a-rather-long-directory-name-%d" % i for i in range(8)]))
        write(os.path.join(r, self.long_dir, "the-name-that-tells-them-apart.dat"), b"long\n")
        write(os.path.join(r, "short", "the-name-that-tells-them-apart.dat"), b"long\n")
        os.makedirs(os.path.join(r, "raw").encode())
        for age, d in ((1000, "raw"), (0, "odd")):  # the one in raw/ is older: it stays
            name = os.path.join(r, d).encode() + b"/" + NOT_UTF8
            with open(name, "wb") as f:
                f.write(png((1, 2, 3)))
            os.utime(name, (time.time() - age, time.time() - age))

    def test_a_missing_root_is_an_error(self):
        d = self.driver
        self.open_and_scan("no-such-dir")
        err = d.find_element(By.ID, "scan-error")
        self.assertTrue(err.is_displayed())
        self.assertIn("no-such-dir: does not exist", err.text)
        self.assertFalse(d.find_element(By.ID, "results").is_displayed())

    def test_figures_names_links_and_what_is_left(self):
        d, w = self.driver, self.wait
        # one directory per line: the comma is part of the name
        self.open_and_scan(self.root)
        self.assertEqual(d.find_element(By.ID, "scan-error").is_displayed(), False)
        self.wait_groups(5)
        tiles = d.find_element(By.ID, "tiles").text
        self.assertIn("5 files\nin 5 groups", tiles)  # duplicates, counted once per file
        note = d.find_element(By.ID, "figures-note").text
        self.assertIn("11 paths of 10 files: 1 path is a hard link", note)
        self.assertIn("1 more group is only hard links of one file", note)
        # hard links shown as links of one file
        link = self.member("notes/todo-link.txt").find_element(By.CSS_SELECTOR, ".badge.link")
        self.assertEqual(link.text, self.member("notes/todo.txt").find_element(
            By.CSS_SELECTOR, ".badge.link").text)
        # names with their spaces, a long directory cut, never the name
        spaced = self.member("odd/  two  spaces.txt").find_element(By.CSS_SELECTOR, ".fname")
        self.assertEqual(spaced.text, "  two  spaces.txt")
        row = self.member(os.path.join(self.long_dir, "the-name-that-tells-them-apart.dat"))
        name = row.find_element(By.CSS_SELECTOR, ".fname")
        head = row.find_element(By.CSS_SELECTOR, ".dhead")
        self.assertEqual(name.text, "the-name-that-tells-them-apart.dat")
        self.assertLessEqual(self.js("return arguments[0].scrollWidth - arguments[0].clientWidth", name), 0)
        self.assertGreater(self.js("return arguments[0].scrollWidth - arguments[0].clientWidth", head), 0)
        # a name that is not UTF-8: shown escaped, marked, and acted on
        odd = self.path("odd") + "/caf\\xE9-terrasse.png"
        self.assertIn("not UTF-8", self.member(None, odd).text)
        # the plan speaks of what will be done
        d.find_element(By.ID, "show-plan").click()
        w.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act"))
        words = {li.find_element(By.CSS_SELECTOR, ".badge").text
                 for li in d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act")}
        self.assertEqual(words, {"will go to the Trash"})  # the default
        planned = [li.find_element(By.XPATH, "./span[2]").text
                   for li in d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act")]
        self.assertIn(odd, planned)
        d.find_element(By.ID, "confirm").click()
        w.until(lambda _: d.find_element(By.ID, "act-summary").get_attribute("data-state") == "done")
        self.assertIn("moved to the Trash: 5, left alone: 0", d.find_element(By.ID, "act-summary").text)
        self.assertFalse(os.path.exists(os.path.join(self.root, "odd").encode() + b"/" + NOT_UTF8))
        self.assertTrue(os.path.exists(os.path.join(self.root, "raw").encode() + b"/" + NOT_UTF8))
        # what is left, without a scan: no group wastes anything now
        w.until(lambda _: len(self.groups()) == 0)
        w.until(lambda _: "0 files\nin 0 groups" in d.find_element(By.ID, "tiles").text)
        self.assertTrue(d.find_element(By.ID, "changed").is_displayed())
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#chart .barrow"), [])


class ChoiceTest(PageCase):
    allowed_console = ("ERR_INTERNET_DISCONNECTED",)

    def make_tree(self, r):
        for i in range(55):
            write(os.path.join(r, "docs", "note-%02d.txt" % i), "note %d\n" % i)
            write(os.path.join(r, "backup", "note-%02d.txt" % i), "note %d\n" % i)
        for name in ("sun", "moon"):
            colour = (250, 200, 0) if name == "sun" else (90, 90, 110)
            for d in ("camera", "backup", "phone"):
                write(os.path.join(r, d, name + ".png"), png(colour))

    def test_search_type_sort_and_page_jump(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        self.wait_groups(50)
        top = d.find_element(By.ID, "pager-top")
        self.assertIn("1–50 of 57", top.text)
        jump = top.find_element(By.CSS_SELECTOR, "input.jump")
        jump.clear()
        jump.send_keys("2", Keys.ENTER)
        self.wait_groups(7)
        d.find_element(By.ID, "search").send_keys("NOTE-1")  # any case
        self.wait_groups(10)
        d.find_element(By.ID, "search").clear()
        d.find_element(By.ID, "search").send_keys(" ")
        Select(d.find_element(By.ID, "type")).select_by_value("image")
        self.wait_groups(2)
        Select(d.find_element(By.ID, "sort")).select_by_value("path")
        w.until(lambda _: [g.find_element(By.CSS_SELECTOR, ".fname").text for g in self.groups()]
                == ["moon.png", "sun.png"])
        Select(d.find_element(By.ID, "type")).select_by_value("document")
        self.wait_groups(50)

    def test_choosing_by_hand_by_directory_and_all_but_one(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        self.wait_groups(50)
        Select(d.find_element(By.ID, "type")).select_by_value("image")
        self.wait_groups(2)
        # select by directory: the copies in camera/ go
        d.find_element(By.ID, "select-dir").send_keys("camera")
        d.find_element(By.ID, "select-remove").click()
        w.until(lambda _: self.badge("camera/sun.png") == "goes")
        self.assertEqual(self.badge("camera/moon.png"), "goes")
        self.assertIn("2 groups chosen", d.find_element(By.ID, "select-note").text)
        # leave one more copy as it is, then all but one go again
        self.member("phone/sun.png")  # there
        stays = [n for n in ("backup/sun.png", "phone/sun.png") if self.badge(n) == "stays"]
        other = ({"backup/sun.png", "phone/sun.png"} - set(stays)).pop()
        self.member(other).find_element(By.CSS_SELECTOR, "button.spare").click()
        w.until(lambda _: self.badge(other) == "left by hand")
        self.assertIn("1 copy left by hand", d.find_element(By.ID, "choice-note").text)
        d.find_element(By.ID, "all-but-one").click()
        w.until(lambda _: self.badge(other) == "goes")
        # a rule over all groups asks before it drops the choices by hand
        Select(d.find_element(By.ID, "keep")).select_by_value("newest")
        d.find_element(By.ID, "apply-policy").click()
        w.until(lambda _: d.find_element(By.ID, "hand-warning").is_displayed())
        self.assertIn("chosen by hand", self.groups()[0].text)
        d.find_element(By.ID, "hand-keep").click()
        w.until(lambda _: not d.find_element(By.ID, "hand-warning").is_displayed())
        self.assertIn("chosen by hand", self.groups()[0].text)
        self.assertEqual(self.badge("camera/sun.png"), "goes")

    def test_larger_view_side_by_side(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        Select(d.find_element(By.ID, "type")).select_by_value("image")
        self.wait_groups(2)
        self.groups()[0].find_element(By.CSS_SELECTOR, "button.preview").click()
        w.until(lambda _: d.find_element(By.ID, "viewer").get_attribute("open") is not None)
        w.until(lambda _: len([i for i in d.find_elements(By.CSS_SELECTOR, "#viewer img")
                               if self.js("return arguments[0].naturalWidth", i) > 0]) == 2)
        panes = [d.find_element(By.ID, p) for p in ("pane-a", "pane-b")]
        w.until(lambda _: all("24 × 24 pixels" in p.text for p in panes))
        paths = [p.find_element(By.CSS_SELECTOR, ".p").text for p in panes]
        self.assertEqual(len(set(paths)), 2)
        d.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        w.until(lambda _: d.find_element(By.ID, "viewer").get_attribute("open") is None)

    def test_keyboard_keeps_its_place(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        self.wait_groups(50)
        self.assertIn("Space", d.find_element(By.ID, "keys").get_attribute("textContent"))
        Select(d.find_element(By.ID, "type")).select_by_value("document")
        w.until(lambda _: self.groups()[0].find_element(By.CSS_SELECTOR, ".fname").text.endswith(".txt"))
        radios = lambda: self.groups()[0].find_elements(By.CSS_SELECTOR, "input.keep")  # noqa: E731
        # backup/ before docs/: the copy in docs/ stays, the one in backup/ goes
        self.assertEqual([r.is_selected() for r in radios()], [False, True])
        radios()[1].send_keys(Keys.ARROW_UP)  # only moves
        key = radios()[0].get_attribute("data-key")
        w.until(lambda _: self.js("return document.activeElement.dataset.key") == key)
        self.assertEqual([r.is_selected() for r in radios()], [False, True])
        d.switch_to.active_element.send_keys(Keys.SPACE)  # this one stays
        w.until(lambda _: radios()[0].is_selected())
        w.until(lambda _: "chosen by hand" in self.groups()[0].text)
        # redrawn, the focus is where it was
        self.assertEqual(self.js("return document.activeElement.dataset.key"), key)
        d.switch_to.active_element.send_keys("j")
        second = self.groups()[1].find_elements(By.CSS_SELECTOR, "input.keep")[0].get_attribute("data-key")
        w.until(lambda _: self.js("return document.activeElement.dataset.key") == second)

    def test_dark_desktop_a_phone_and_a_lost_connection(self):
        d, w = self.driver, self.wait
        d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                          {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.open_and_scan()
        self.wait_groups(50)
        bg = self.js("return getComputedStyle(document.body).backgroundColor")
        rgb = [int(x) for x in bg[bg.index("(") + 1:bg.index(")")].split(",")[:3]]
        self.assertLess(sum(rgb), 150, bg)
        # a phone: one column, nothing wider than the screen
        d.set_window_size(390, 844)
        w.until(lambda _: self.js("return window.innerWidth") <= 390)
        time.sleep(0.3)
        self.assertLessEqual(self.js("return document.documentElement.scrollWidth"),
                             self.js("return window.innerWidth"))
        cards = d.find_elements(By.CSS_SELECTOR, ".two > .card")
        self.assertEqual(cards[0].location["x"], cards[1].location["x"])
        # the connection lost for a moment: the page says so, then goes on
        d.set_network_conditions(offline=True, latency=0, download_throughput=0, upload_throughput=0)
        w.until(lambda _: d.find_element(By.ID, "status").text == "not connected")
        d.set_network_conditions(offline=False, latency=0, download_throughput=-1, upload_throughput=-1)
        w.until(lambda _: d.find_element(By.ID, "status").text == "ready")


class TrashTest(PageCase):
    def make_tree(self, r):
        write(os.path.join(r, "keep", "a.txt"), "alpha\n")
        write(os.path.join(r, "keep", "b.txt"), "beta\n")
        # copies alone in their directories, and one beside another file
        write(os.path.join(r, "old", "one", "a.txt"), "alpha\n")
        write(os.path.join(r, "old", "two", "deeper", "b.txt"), "beta\n")
        write(os.path.join(r, "mixed", "a.txt"), "alpha\n")
        write(os.path.join(r, "mixed", "unique.txt"), "only here\n")
        for n in ("old/one/a.txt", "old/two/deeper/b.txt", "mixed/a.txt"):
            os.utime(os.path.join(r, n), (time.time() + 100, time.time() + 100))  # newer: they go

    def test_the_trash_by_default_then_undo(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        self.wait_groups(2)
        self.assertEqual(d.find_element(By.ID, "action").get_attribute("value"), "trash")
        d.find_element(By.ID, "tidy").click()  # opt in: directories left empty go too
        d.find_element(By.ID, "show-plan").click()
        w.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act"))
        self.assertIn("move to the Trash 3 files in 2 groups", d.find_element(By.ID, "plan-summary").text)
        self.assertEqual({li.find_element(By.CSS_SELECTOR, ".badge").text
                          for li in d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act")},
                         {"will go to the Trash"})
        d.find_element(By.ID, "confirm").click()
        w.until(lambda _: d.find_element(By.ID, "act-summary").get_attribute("data-state") == "done")
        self.assertIn("moved to the Trash: 3, left alone: 0", d.find_element(By.ID, "act-summary").text)
        self.assertEqual(len(self.server.trash()), 3)
        # the directories emptied went, up to the root; the others stayed
        self.assertFalse(os.path.exists(self.path("old")))
        self.assertTrue(os.path.exists(self.path("mixed/unique.txt")))
        w.until(lambda _: "4 empty directories removed" in d.find_element(By.ID, "actions-list").text)
        w.until(lambda _: len(self.groups()) == 0)
        # undo: back at their names, and the groups again
        d.find_element(By.CSS_SELECTOR, "#actions-list button.undo").click()
        w.until(lambda _: "undo of action 1, put back: 3 of 3" in d.find_element(By.ID, "actions-list").text)
        for n in ("old/one/a.txt", "old/two/deeper/b.txt", "mixed/a.txt"):
            with self.subTest(path=n):
                self.assertTrue(os.path.isfile(self.path(n)))
        self.assertEqual(self.server.trash(), [])
        self.wait_groups(2)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#actions-list button.undo"), [])


class SavedScanTest(PageCase):
    allowed_console = ("/api/load - Failed to load resource",)  # the file that is not there

    def make_tree(self, r):
        write(os.path.join(r, "a", "x.txt"), "the same\n")
        write(os.path.join(r, "b", "x.txt"), "the same\n")

    def test_loading_a_saved_scan(self):
        import subprocess
        from zandle_web_support import ZANDLE
        d, w = self.driver, self.wait
        saved = os.path.join(self.tmp.name, "scan.json")
        with open(saved, "w") as f:
            subprocess.run([ZANDLE, "--json", "--facts", self.root], stdout=f, check=True)
        d.get(self.server.url)
        w.until(lambda _: "token" not in d.current_url)
        d.find_element(By.ID, "saved").send_keys(os.path.join(self.tmp.name, "nowhere.json"))
        d.find_element(By.ID, "load").click()
        w.until(lambda _: "nowhere.json: No such file or directory" in d.find_element(By.ID, "scan-error").text)
        d.find_element(By.ID, "saved").clear()
        d.find_element(By.ID, "saved").send_keys(saved)
        d.find_element(By.ID, "load").click()
        w.until(lambda _: d.find_element(By.ID, "progress-text").text == "done: loaded from " + saved)
        self.wait_groups(1)
        self.assertFalse(d.find_element(By.ID, "scan-error").is_displayed())


class PhotoTest(PageCase):
    def make_tree(self, r):
        photo = os.path.join(self.tmp.name, "photo.jpg")
        make_photo(photo)
        with open(photo, "rb") as f:
            data = f.read()
        n = 6 if os.environ.get("ZANDLE_SANITIZE") else 50
        self.n = n
        for i in range(n):
            for d in ("camera", "backup"):
                write(os.path.join(r, d, "img_%02d.jpg" % i), data + b"%d" % i)

    def test_a_page_of_large_photos_moves_little(self):
        d, w = self.driver, self.wait
        self.open_and_scan()
        self.wait_groups(self.n)
        w.until(lambda _: len([i for i in d.find_elements(By.CSS_SELECTOR, "#groups img.thumb")
                               if self.js("return arguments[0].naturalWidth", i) > 0]) == self.n)
        moved = self.js("""return performance.getEntriesByType('resource')
            .filter((e) => e.name.includes('/api/preview'))
            .reduce((sum, e) => sum + e.transferSize, 0)""")
        self.assertGreater(moved, 0)
        self.assertLess(moved, 2 << 20)
        # paging away and back asks for no picture again
        asked = self.js("return performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/preview')).length")
        Select(d.find_element(By.ID, "sort")).select_by_value("path")
        time.sleep(0.5)
        Select(d.find_element(By.ID, "sort")).select_by_value("")
        w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups img.thumb")) == self.n)
        self.assertEqual(self.js("return performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/preview')).length"), asked)


if __name__ == "__main__":
    unittest.main()
