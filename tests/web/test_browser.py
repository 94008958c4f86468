"""The web interface in a real browser: headless Chromium driven by Selenium
against the real `zandle ui` on a real tree. Needs Debian's python3-selenium,
chromium and chromium-driver (run with Debian's /usr/bin/python3)."""
import os
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zandle_web_support import UiServer, write  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import NoSuchElementException  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM = os.environ.get("ZANDLE_CHROMIUM", "/usr/bin/chromium")
DRIVER = os.environ.get("ZANDLE_CHROMEDRIVER", "/usr/bin/chromedriver")
ARTIFACTS = os.environ.get("ZANDLE_WEB_ARTIFACTS", tempfile.gettempdir())


def png(rgb, size=24):
    """A small real PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * size)) + chunk(b"IEND", b""))


def start_browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1280,1400", "--user-data-dir=" + profile]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root (CI runs as root)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=o)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "photos")
        r = self.root
        self.files = {
            "album/beach.png": png((30, 120, 220)),
            "backup/beach.png": png((30, 120, 220)),
            "backup/old/beach.png": png((30, 120, 220)),
            "notes/todo.txt": "buy milk\ncall home\n",
            "backup/todo.txt": "buy milk\ncall home\n",
            "raw/a.dat": b"\x00\x01" * 4000,
            "raw/b.dat": b"\x00\x01" * 4000,
            "single.txt": "only one of me\n",
        }
        for name, data in self.files.items():
            write(os.path.join(r, name), data)
        self.server = UiServer(r)
        self.driver = start_browser(os.path.join(self.tmp.name, "profile"))
        # the page redraws a list as a whole when it changes
        self.wait = WebDriverWait(self.driver, 20, ignored_exceptions=(
            NoSuchElementException, StaleElementReferenceException))

    def tearDown(self):
        try:
            errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
            self.driver.quit()
        finally:
            status, err = self.server.stop()
            self.tmp.cleanup()
        self.assertEqual(errors, [])  # no script error, nothing refused by the page's policy
        self.assertEqual(status, 0, err)

    def path(self, name):
        return os.path.join(self.root, name)

    def group_of(self, name):
        return self.driver.find_element(
            By.XPATH, '//div[@class="group"][.//label[@data-path="%s"]]' % self.path(name))

    def badge(self, name):
        return self.driver.find_element(
            By.CSS_SELECTOR, 'label.member[data-path="%s"] .badge.step' % self.path(name)).text

    def test_scan_choose_plan_remove(self):
        d, w = self.driver, self.wait
        d.get(self.server.url)
        # the token left the address bar at once
        w.until(lambda _: "token" not in d.current_url)
        self.assertEqual(d.find_element(By.ID, "roots").get_attribute("value"), self.root)

        d.find_element(By.ID, "start").click()
        w.until(lambda _: d.find_element(By.ID, "progress-text").text.startswith("done"))
        self.assertEqual(d.find_element(By.ID, "progress-bar").get_attribute("style"),
                         "width: 100%;")
        w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups .group")) == 3)
        bars = d.find_elements(By.CSS_SELECTOR, "#chart .barrow")
        # what the default (originals stay) frees lies in backup/ and raw/
        self.assertEqual(sorted(b.get_attribute("data-path") for b in bars),
                         [self.path("backup"), self.path("raw")])
        self.assertIn("3 × %d B" % len(self.files["album/beach.png"]), self.group_of("album/beach.png").text)
        # the image group has a thumbnail, the text group its first lines
        w.until(lambda _: self.group_of("album/beach.png").find_elements(By.CSS_SELECTOR, "img.thumb"))
        w.until(lambda _: "buy milk" in self.group_of("notes/todo.txt").text)

        # the first copy stays (the library lists members in path order);
        # make the one in backup/old stay instead
        self.assertEqual(self.badge("album/beach.png"), "stays")
        d.find_element(By.CSS_SELECTOR,
                       'input.keep[data-path="%s"]' % self.path("backup/old/beach.png")).click()
        w.until(lambda _: self.badge("backup/old/beach.png") == "stays")
        w.until(lambda _: self.badge("album/beach.png") == "goes")
        w.until(lambda _: "chosen by hand" in self.group_of("album/beach.png").text)

        # the chart drills into a directory and filters the groups
        d.find_element(By.CSS_SELECTOR, '#chart .barrow[data-path="%s"]' % self.path("raw")).click()
        w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups .group")) == 1)
        d.find_element(By.XPATH, '//div[@id="crumbs"]/button[text()="show all groups"]').click()
        w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups .group")) == 3)

        d.save_screenshot(os.path.join(ARTIFACTS, "web-results.png"))

        # a duplicate edited after the scan: same size, other bytes
        write(self.path("raw/b.dat"), b"\x00\x02" * 4000)

        Select(d.find_element(By.ID, "action")).select_by_value("remove")  # not the Trash
        d.find_element(By.ID, "show-plan").click()
        w.until(lambda _: d.find_element(By.ID, "plan").is_displayed())
        w.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#plan-list li"))
        summary = d.find_element(By.ID, "plan-summary").text
        self.assertIn("remove 4 files in 3 groups", summary)
        planned = {li.find_element(By.XPATH, "./span[2]").text
                   for li in d.find_elements(By.CSS_SELECTOR, "#plan-list li.step-act")}
        # the default keeps originals: notes/todo.txt over the one in backup/
        self.assertEqual(planned, {self.path(n) for n in
                                   ["album/beach.png", "backup/beach.png", "backup/todo.txt",
                                    "raw/b.dat"]})
        self.assertEqual(d.find_element(By.ID, "confirm").text, "Confirm: remove 4 files")
        d.find_element(By.ID, "confirm").click()

        w.until(lambda _: d.find_element(By.ID, "act-summary").get_attribute("data-state") == "done")
        self.assertIn("removed: 3, left alone: 1", d.find_element(By.ID, "act-summary").text)
        alone = d.find_elements(By.CSS_SELECTOR, "#outcomes .outcome.alone")
        self.assertEqual([o.get_attribute("data-path") for o in alone], [self.path("raw/b.dat")])
        self.assertIn("changed since the scan", alone[0].text)

        # on disk: exactly the planned files are gone, the edited one and the kept ones remain
        gone = planned - {self.path("raw/b.dat")}
        for name, data in self.files.items():
            p = self.path(name)
            with self.subTest(path=name):
                self.assertEqual(os.path.exists(p), p not in gone)
        with open(self.path("raw/b.dat"), "rb") as f:
            self.assertEqual(f.read(), b"\x00\x02" * 4000)
        w.until(lambda _: d.find_element(By.ID, "changed").is_displayed())

    def scan(self):
        d, w = self.driver, self.wait
        d.get(self.server.url)
        w.until(lambda _: "token" not in d.current_url)
        d.find_element(By.ID, "start").click()
        w.until(lambda _: d.find_element(By.ID, "progress-text").text.startswith("done"))
        w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups .group")) == 3)

    def test_confirm_clicked_twice_acts_once(self):
        d, w = self.driver, self.wait
        self.scan()
        Select(d.find_element(By.ID, "action")).select_by_value("remove")  # not the Trash
        d.find_element(By.ID, "show-plan").click()
        w.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#plan-list li"))
        confirm = d.find_element(By.ID, "confirm")
        self.assertEqual(confirm.text, "Confirm: remove 4 files")
        ActionChains(d).double_click(confirm).perform()
        w.until(lambda _: d.find_element(By.ID, "act-summary").get_attribute("data-state") == "done")
        time.sleep(0.5)  # a second action, had there been one, would be done by now
        # the one action, as it was: every planned file removed, none "gone"
        self.assertIn("removed: 4, left alone: 0", d.find_element(By.ID, "act-summary").text)
        w.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#actions-list .action-row"))
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#actions-list .action-row")), 1)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#outcomes .outcome.alone"), [])
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#outcomes .outcome.done")), 4)


if __name__ == "__main__":
    unittest.main()
