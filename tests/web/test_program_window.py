"""The program as a user starts it (scripts/run.sh, no automation): its main
window on the virtual desktop, kept as a screenshot, and no engine menu on a
right click."""

import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import ARTEFACTS, MAIN_TITLE, PROGRAM, TIMEOUT, Profile, wait_for


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)


def grab(path, window="root"):
    subprocess.run(["import", "-window", window, path], check=True, capture_output=True,
                   timeout=TIMEOUT)
    return path


def differing_pixels(a, b):
    """How many pixels two pictures of one size differ in."""
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True,
                            text=True, timeout=TIMEOUT)
    return int(float(result.stderr.strip().split()[0]))


def settled(take, tolerance):
    """take(suffix) until two pictures in a row differ in at most `tolerance`
    pixels (a styled page may animate a little; one still drawing changes a lot)."""
    pictures = []

    def stable():
        current = take("-a" if len(pictures) % 2 == 0 else "-b")
        pictures.append(current)
        return (len(pictures) > 1 and differing_pixels(pictures[-2], current) <= tolerance
                and current)
    return wait_for(stable, "a steady picture", interval=0.5)


@harness.skip_unless_runnable
@unittest.skipUnless(shutil.which("xdotool") and shutil.which("compare"),
                     "needs xdotool and ImageMagick")
class ProgramWindow(unittest.TestCase):

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.remove)
        env = self.profile.env()
        env.pop("TRELVANIX_AUTOMATION_SCRIPT")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        os.makedirs(ARTEFACTS, exist_ok=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def window(self):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("the program ended with %s" % self.proc.returncode)
            found = xdotool("search", "--onlyvisible", "--name", "^%s$" % MAIN_TITLE).stdout.split()
            return found[-1] if found else None
        return wait_for(find, "the main window")

    def test_main_window_shown(self):
        window = self.window()
        width, height = window_geometry(window)[2:]
        self.assertGreaterEqual(width, 900)
        self.assertGreaterEqual(height, 700)
        # The window maps before its page has drawn: wait for a picture far
        # from that first one, then for it to hold still.
        shot = os.path.join(ARTEFACTS, "main-window")
        first = grab(shot + "-first.png", window)
        wait_for(lambda: differing_pixels(first, grab(shot + "-a.png", window))
                 > width * height // 20, "the page to draw over the empty window", interval=0.5)
        path = settled(lambda suffix: grab(shot + suffix + ".png", window), width * height // 100)
        shutil.move(path, shot + ".png")
        for suffix in ("-first", "-a", "-b"):
            if os.path.exists(shot + suffix + ".png"):
                os.remove(shot + suffix + ".png")


def window_geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                          timeout=TIMEOUT).stdout
    field = lambda name: int(info.split(name + ":")[1].split()[0])
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


@harness.skip_unless_runnable
@unittest.skipUnless(shutil.which("xdotool") and shutil.which("compare"),
                     "needs xdotool and ImageMagick")
class RightClick(harness.PageTest):
    """A real right click (through X) on the main window's page."""

    def test_no_engine_menu(self):
        s = self.s
        s.wait("return document.body.dataset.backend === 'connected'", "the backend check")
        s.js_async("await document.fonts.ready;")
        s.screenshot("main-window-page")
        window = xdotool("search", "--onlyvisible", "--name", "^%s$" % MAIN_TITLE).stdout.split()[-1]
        left, top, width, height = window_geometry(window)
        root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True,
                              timeout=TIMEOUT).stdout
        screen_width = int(root.split("Width:")[1].split()[0])
        x = min(left + width, screen_width) - 60
        y = top + height // 2
        xdotool("mousemove", "--sync", str(x), str(y))
        # The engine's own menu (Reload, Back) would show as a popup of some
        # 100 x 80 pixels, where the toolkit finds room.
        area = os.path.join(ARTEFACTS, "main-window-right-click")
        before = settled(lambda suffix: grab(area + suffix + ".png"), 200)
        xdotool("click", "3")
        # Nothing is supposed to appear, so there is no event to wait for: give
        # a menu ample time to map, then compare.
        time.sleep(2)
        after = grab(area + "-after.png")
        xdotool("key", "Escape")
        self.assertLess(differing_pixels(before, after), 1000,
                        "something appeared on a right click")


@harness.skip_unless_runnable
class WithoutTheSwitch(unittest.TestCase):

    def test_no_session_without_automation(self):
        from selenium.common.exceptions import SessionNotCreatedException
        session = harness.Session(args=[])
        try:
            with self.assertRaises(SessionNotCreatedException):
                session.start()
        finally:
            session.stop()

if __name__ == "__main__":
    unittest.main()
