"""Takes the README's pictures of the page: a realistic small tree scanned
in headless Chromium at desktop (1400x1000) and phone (390x844) width.

    ZANDLE_CLI=build/release/cli/zandle /usr/bin/python3 tests/web/take_screenshots.py docs

Not a test: run it by hand after a change of the page, and look at what it
wrote before committing it."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zandle_web_support import UiServer, make_photo, write  # noqa: E402
from test_browser import start_browser  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def tree(root, tmp):
    photos = []
    for i, seed in enumerate([2, 5, 9]):
        p = os.path.join(tmp, "p%d.jpg" % i)
        make_photo(p, 1600, 1200, seed)
        with open(p, "rb") as f:
            photos.append(f.read())
    names = {
        "Pictures/2023/beach.jpg": photos[0],
        "Pictures/2023/beach (1).jpg": photos[0],
        "backup/old-laptop/Pictures/beach.jpg": photos[0],
        "Pictures/2024/garden.jpg": photos[1],
        "Downloads/garden.jpg": photos[1],
        "Pictures/2024/snow.jpg": photos[2],
        "Pictures/snow copy.jpg": photos[2],
        "notes/todo.txt": "buy milk\ncall home\nfix the bike\n",
        "notes-sync-conflict/todo.txt": "buy milk\ncall home\nfix the bike\n",
        "projects/site/src/main.py": "def main():\n    print('hello')\n\nmain()\n" * 40,
        "projects/site-old/src/main.py": "def main():\n    print('hello')\n\nmain()\n" * 40,
        "Downloads/debian-netinst.iso": b"\x00ISO" * 300000,
        "Downloads/debian-netinst (1).iso": b"\x00ISO" * 300000,
        "Documents/report  final.pdf": b"%PDF-1.4 report" * 20000,
        "Documents/old/report  final.pdf": b"%PDF-1.4 report" * 20000,
    }
    for name, data in names.items():
        write(os.path.join(root, name), data)
    os.link(os.path.join(root, "notes/todo.txt"), os.path.join(root, "notes/todo-link.txt"))
    odd = os.path.join(root, "Pictures", "caf\xe9".encode("latin-1").decode("utf-8", "surrogateescape"))
    os.makedirs(odd.encode("utf-8", "surrogateescape"), exist_ok=True)
    with open(os.path.join(odd, "terrasse.jpg").encode("utf-8", "surrogateescape"), "wb") as f:
        f.write(photos[1])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    # a short, steady place, so that the pictures show paths as a user's
    tmp = os.path.join(tempfile.gettempdir(), "zandle-demo")
    if os.path.exists(tmp):
        sys.exit("%s exists: remove it first" % tmp)
    os.mkdir(tmp)
    try:
        root = os.path.join(tmp, "home", "me")
        tree(root, tmp)
        server = UiServer(root)
        d = start_browser(os.path.join(tmp, "profile"))
        try:
            w = WebDriverWait(d, 30)
            d.set_window_size(1400, 1000)
            d.get(server.url)
            w.until(lambda _: "token" not in d.current_url)
            d.find_element(By.ID, "start").click()
            w.until(lambda _: d.find_element(By.ID, "progress-text").text.startswith("done"))
            w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups .group")) >= 6)
            w.until(lambda _: len(d.find_elements(By.CSS_SELECTOR, "#groups img.thumb")) >= 3)
            # the results, as one sees them after the scan, the mouse away
            ActionChains(d).move_to_element(d.find_element(By.CLASS_NAME, "brand")).perform()
            d.execute_script("document.getElementById('results').scrollIntoView()")
            time.sleep(0.5)
            d.save_screenshot(os.path.join(out, "web-ui.png"))
            if os.environ.get("ZANDLE_SHOTS_ALL"):
                d.execute_script("document.getElementById('groups-card').scrollIntoView()")
                time.sleep(0.3)
                d.save_screenshot(os.path.join(out, "web-ui-groups.png"))
            d.set_window_size(390, 844)
            time.sleep(0.5)
            d.execute_script("document.getElementById('groups-card').scrollIntoView()")
            time.sleep(0.5)
            d.save_screenshot(os.path.join(out, "web-ui-phone.png"))
        finally:
            d.quit()
            server.stop()
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
