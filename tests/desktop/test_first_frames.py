"""The main window's first frames, filmed on the real desktop: from the first
frame it shows, the window is in the theme its page will show, on the page's
own background, never white and never the other theme first."""

import os
import subprocess
import threading
import unittest

from test_shell import (BUILD, HAVE_DISPLAY, PROGRAM, TIMEOUT, PageDriver, geometry, isolated_environment,
                        request_close, wait_for, windows_named)

SHRINK = 10
ARTEFACTS = os.path.join(BUILD, "test-artefacts", "desktop")


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    values = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return int(values["Width"]), int(values["Height"])


class Film:
    """The whole screen filmed at 25 frames a second, each frame shrunk."""

    def __init__(self):
        self.width, self.height = screen_size()
        self.small = (self.width // SHRINK, self.height // SHRINK)
        self.frames = []
        self.process = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "25",
             "-video_size", "%dx%d" % (self.width, self.height), "-i", os.environ["DISPLAY"] + "+0,0",
             "-vf", "scale=%d:%d:flags=area" % self.small, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.frames, what="the first filmed frame")

    def read(self):
        size = self.small[0] * self.small[1] * 3
        while True:
            frame = self.process.stdout.read(size)
            if len(frame) < size:
                return
            self.frames.append(frame)

    def stop(self):
        # The reader thread alone reads the frames; ffmpeg ends at its "q".
        if self.process.poll() is None and not self.process.stdin.closed:
            try:
                self.process.stdin.write(b"q")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        self.reader.join(TIMEOUT)
        self.process.wait(timeout=TIMEOUT)

    def pixels(self, frame, box):
        """The frame's pixels inside the box (screen pixels), pure black left out:
        the screen where the window has not drawn yet."""
        x, y, w, h = box
        left, top = max(0, x // SHRINK), max(0, y // SHRINK)
        right, bottom = min(self.small[0], (x + w) // SHRINK), min(self.small[1], (y + h) // SHRINK)
        found = []
        for row in range(top, bottom):
            for col in range(left, right):
                i = (row * self.small[0] + col) * 3
                p = (frame[i], frame[i + 1], frame[i + 2])
                if max(p) > 2:
                    found.append(p)
        return found


def mean(pixels):
    return tuple(sum(p[c] for p in pixels) / len(pixels) for c in range(3))


def is_accent(p):
    r, g, b = p
    return r > 200 and 150 < g < 230 and b < 110


def css_rgb(text):
    return tuple(int(v) for v in text[text.index("(") + 1:text.index(")")].split(",")[:3])


def page_state(driver):
    """The theme and the body's background once its transitions have ended."""
    return driver.js("await Promise.all(document.body.getAnimations().map(a => a.finished));"
                     "return [document.documentElement.dataset.theme,"
                     " getComputedStyle(document.body).backgroundColor]")


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
class FirstFrames(unittest.TestCase):
    def start_and_film(self, env):
        """Starts the program, films it until its page is painted, closes it;
        the frames of the window's inside from its first one on."""
        film = Film()
        self.addCleanup(film.stop)
        process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        xid = wait_for(lambda: windows_named("Trelvanix 2.0"), what="the main window")[0]
        x, y, width, height = geometry(xid)
        margin = 2 * SHRINK
        box = (x + margin, y + margin, width - 2 * margin, height - 2 * margin)
        wait_for(lambda: sum(map(is_accent, film.pixels(film.frames[-1], box))) >= 5,
                 what="the main page painted in the filmed window")
        film.stop()
        request_close(xid)
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        kept = [(f, film.pixels(f, box)) for f in film.frames]
        self.film = film
        return [(f, p) for f, p in kept if p]

    def assert_in_theme(self, frames, theme, background, start):
        self.assertTrue(frames, "no frame of the window (%s)" % start)
        for index, (frame, pixels) in enumerate(frames):
            average = mean(pixels)
            if sum(map(is_accent, pixels)) >= 5:
                # The page: the theme by its overall brightness.
                light = sum(average) / 3 > 150
                failure = None if ("light" if light else "dark") == theme else (
                    "%s: frame %d of the window is the page in the other theme, %s"
                    % (start, index, average))
            else:
                # Before the page: its background colour and nothing else.
                failure = None if all(abs(average[c] - background[c]) <= 5 for c in range(3)) else (
                    "%s: frame %d of the window is %s, not the %s page's background %s"
                    % (start, index, average, theme, background))
            if failure:
                self.fail(failure + "; the frame: " + self.keep(frame, start, index))

    def keep(self, frame, start, index):
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, "first-frames-%s-%d.ppm" % (start.replace(" ", "-"), index))
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % self.film.small + frame)
        return path

    def test_every_frame_from_the_first_is_the_pages_theme_through_restarts_and_a_change(self):
        # The page's own background in each theme, as the page itself says.
        driver = PageDriver(self)
        driver.wait_loaded("main", "trelvanix://localhost/index.html")
        first = page_state(driver)
        driver.js("document.getElementById('theme-button').click(); return true")
        second = wait_for(lambda: (lambda s: s if s[0] != first[0] else None)(page_state(driver)),
                          what="the theme button's change")
        driver.stop()
        backgrounds = {first[0]: css_rgb(first[1]), second[0]: css_rgb(second[1])}
        self.assertEqual(set(backgrounds), {"light", "dark"})

        env = isolated_environment(self)
        # A first start (nothing remembered; Adwaita gives a light preference),
        # then a second one.
        for start in ("first start", "second start"):
            self.assert_in_theme(self.start_and_film(env), "light", backgrounds["light"], start)

        # The person switches to the dark theme: the next starts open dark.
        driver = PageDriver(self, env)
        driver.wait_loaded("main", "trelvanix://localhost/index.html")
        driver.js("document.getElementById('theme-button').click(); return true")
        remembered = os.path.join(env["XDG_DATA_HOME"], "br.com.trelvanix.desktop",
                                  "window-backgrounds", "main.background")

        def remembers_dark():
            try:
                with open(remembered, encoding="utf-8") as f:
                    return css_rgb(f.read()) == backgrounds["dark"]
            except (FileNotFoundError, ValueError):
                return False
        wait_for(remembers_dark, what="the dark background remembered")
        driver.stop()
        for start in ("start after the change", "next start"):
            self.assert_in_theme(self.start_and_film(env), "dark", backgrounds["dark"], start)



if __name__ == "__main__":
    unittest.main()
