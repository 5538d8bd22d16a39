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


def same_picture(a, b):
    """True when two PNG files hold the same pixels."""
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True,
                            text=True, timeout=TIMEOUT)
    return result.stderr.strip().split()[0] == "0"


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

    def settled(self, window, name):
        """A screenshot of the window once two in a row are the same and the
        page has drawn something."""
        path = os.path.join(ARTEFACTS, name + ".png")
        previous = os.path.join(ARTEFACTS, name + "-previous.png")

        def stable():
            if os.path.exists(path):
                shutil.move(path, previous)
            grab(path, window)
            colours = subprocess.run(["identify", "-format", "%k", path], capture_output=True,
                                     text=True, timeout=TIMEOUT).stdout.strip()
            return (os.path.exists(previous) and int(colours or 0) > 8
                    and same_picture(previous, path))
        wait_for(stable, "the main window's page to be drawn", interval=0.5)
        os.remove(previous)
        return path

    def test_main_window_shown_without_engine_menu(self):
        window = self.window()
        path = self.settled(window, "main-window")
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True,
                              text=True, timeout=TIMEOUT).stdout.split()
        self.assertGreaterEqual(int(size[0]), 900)
        self.assertGreaterEqual(int(size[1]), 700)
        # A right click where the page has nothing: the engine's own menu
        # (Reload, Back) would show as a new popup over the window.
        before = grab(os.path.join(ARTEFACTS, "main-window-before-right-click.png"))
        geometry = dict(line.split("=") for line in xdotool(
            "getwindowgeometry", "--shell", window).stdout.split())
        x = int(geometry["X"]) + int(geometry["WIDTH"]) - 40
        y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
        xdotool("mousemove", "--sync", str(x), str(y))
        xdotool("click", "3")
        # Nothing is supposed to appear, so there is no event to wait for: give
        # a menu ample time to map, then compare.
        time.sleep(2)
        after = grab(os.path.join(ARTEFACTS, "main-window-after-right-click.png"))
        xdotool("key", "Escape")
        self.assertTrue(same_picture(before, after), "something appeared on a right click")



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
