"""The region selector and the region outline on the headless Wayland desktop
of scripts/with-wayland.sh, over a native client that fills the monitor full
screen: both are drawn where the compositor shows the monitor (its own
screenshot says so), the selector takes the keyboard and the pointer there, and
a recording of the chosen area holds the client's picture, with neither the
selector's sheet nor the outline in any frame.

Keys and the pointer go in through XTEST, as X11 programs' input does in
XWayland; the headless compositor has no input device of its own.
"""

import os
import re
import shutil
import subprocess
import time
import unittest

import media_checks
from console_driver import Console, private_home, wait_for_first_fragment
from wayland_recording import (SMALL, NativeClientOnScreen, difference, on_wayland, small_rgb,
                               wait_until)

SELECTOR_TITLE = "Selecionar área - Trelvanix"
OUTLINE = (0xE8, 0xB7, 0x00)
# The selector's sheet: black at 0x73 of 0xFF over what lies below.
SHEET_KEEPS = 1 - 0x73 / 0xFF
SHEET_TOP_ROWS = 4  # of SMALL: the sheet's instructions lie there
SCREEN = (1920, 1080)


def screenshot_rgb(path):
    """The output as the compositor shows it now, full size, RGB rows top-down."""
    subprocess.run(["grim", "-o", "HEADLESS-1", path], check=True, timeout=30)
    return small_rgb(path, *SCREEN)


def pixel(frame, width, x, y):
    return media_checks.rgb_at(frame, width, x, y)


def crop_of(frame, width, left, top, w, h):
    rows = [frame[((top + y) * width + left) * 3:((top + y) * width + left + w) * 3]
            for y in range(h)]
    return b"".join(rows)


def shrink(rgb, width, height):
    """An RGB picture scaled to SMALL, as the frames and screenshots are compared."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                          "%dx%d" % (width, height), "-i", "-", "-vf", "scale=%d:%d" % SMALL,
                          "-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                         input=rgb, capture_output=True, timeout=60, check=True)
    return out.stdout


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def selector_geometry():
    """(x, y, width, height) of the shown selector in XWayland, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                            "^%s$" % re.escape(SELECTOR_TITLE)],
                           capture_output=True, text=True, timeout=30).stdout.split()
    if not found:
        return None
    info = subprocess.run(["xwininfo", "-id", found[-1]], capture_output=True, text=True,
                          timeout=30).stdout
    grab = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return (grab("Absolute upper-left X"), grab("Absolute upper-left Y"), grab("Width"),
            grab("Height"))


def picture_box(small):
    """The cells of SMALL that show the client's picture (not its black)."""
    cells = [(i % SMALL[0], i // SMALL[0]) for i in range(SMALL[0] * SMALL[1])
             if sum(small[3 * i:3 * i + 3]) > 90]
    xs, ys = [c[0] for c in cells], [c[1] for c in cells]
    return min(xs), min(ys), max(xs), max(ys)


@unittest.skipUnless(on_wayland() and shutil.which("xdotool") and shutil.which("xwininfo"),
                     "needs the Wayland desktop of scripts/with-wayland.sh and xdotool")
class RegionOnWayland(NativeClientOnScreen, unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.console = Console(self.env)
        self.addCleanup(self.console.close)
        monitors = self.console.call("list_monitors")["ok"]
        self.assertEqual([(m["x"], m["y"], m["width"], m["height"]) for m in monitors],
                         [(0, 0) + SCREEN])
        self.monitor = monitors[0]["id"]
        self.shot = os.path.join(self.work, "now.png")
        # The screen once the console's own window has settled (behind the client).
        shots = []

        def settled():
            shots.append(screenshot_rgb(self.shot))
            return shots[-1] if len(shots) > 1 and shots[-1] == shots[-2] else None
        self.screen = wait_until("the screen settled", settled)
        self.client = shrink(self.screen, *SCREEN)

    def open_selector(self):
        answer = self.console.call("open_region_selector", {"sourceId": self.monitor})
        self.assertEqual(answer.get("ok"), True, answer)
        self.assertEqual(wait_until("the selector shown", selector_geometry), (0, 0) + SCREEN)
        # Drawn above the full-screen client: its picture under the sheet.
        wait_until("the selector's sheet over the client on the screen", self.sheet_shown)

    def screen_shows(self, expected, below=0):
        """Whether the screen is `expected` (at SMALL) in every pixel from the
        row `below` on, within a compositor's rounding: most of the client's
        screen is black, which a mean would let a missing sheet pass."""
        subprocess.run(["grim", "-o", "HEADLESS-1", self.shot], check=True, timeout=30)
        start = below * SMALL[0] * 3
        shown = small_rgb(self.shot, *SMALL)
        return max(abs(a - b) for a, b in zip(shown[start:], expected[start:])) <= 8

    def sheet_shown(self):
        # Below the sheet's instructions, across its top.
        return self.screen_shows(bytes(round(v * SHEET_KEEPS) for v in self.client),
                                 below=SHEET_TOP_ROWS)

    def screen_is_the_client_alone(self):
        return self.screen_shows(self.client)

    def test_selector_and_outline_on_the_monitor_and_out_of_the_recording(self):
        # The keyboard goes to the selector: Escape gives up.
        self.open_selector()
        xdotool("key", "Escape")
        self.assertIsNone(self.console.wait_event("trelvanix-region-cancelled")["payload"])
        wait_until("the selector gone from the screen", self.screen_is_the_client_alone)

        # A drag within the client's picture, in screen pixels: the area comes
        # back in fractions of the monitor, so the sheet lies exactly over it.
        cells = picture_box(self.client)
        cell = SCREEN[0] // SMALL[0]
        start = ((cells[0] + 2) * cell, (cells[1] + 2) * cell)
        end = ((cells[2] - 1) * cell, (cells[3] - 1) * cell)
        self.open_selector()
        xdotool("mousemove", str(start[0]), str(start[1]), "mousedown", "1")
        for step in (1, 2, 3, 4):
            xdotool("mousemove", str(start[0] + (end[0] - start[0]) * step // 4),
                    str(start[1] + (end[1] - start[1]) * step // 4))
        xdotool("mouseup", "1")
        crop = self.console.wait_event("trelvanix-region-selected")["payload"]
        wanted = {"x": start[0] / SCREEN[0], "y": start[1] / SCREEN[1],
                  "width": (end[0] - start[0]) / SCREEN[0],
                  "height": (end[1] - start[1]) / SCREEN[1]}
        for key, value in wanted.items():
            side = SCREEN[0] if key in ("x", "width") else SCREEN[1]
            self.assertAlmostEqual(crop[key], value, delta=1.5 / side, msg=key)
        wait_until("the selector gone from the screen", self.screen_is_the_client_alone)

        # The outline: four lines just outside the area, over the client.
        answer = self.console.call("show_region_outline", {"sourceId": self.monitor, "crop": crop})
        self.assertEqual(answer.get("ok"), True, answer)
        left, top = round(crop["x"] * SCREEN[0]), round(crop["y"] * SCREEN[1])
        w, h = round(crop["width"] * SCREEN[0]), round(crop["height"] * SCREEN[1])
        lines = {"top": (left + w // 2, top - 1), "right": (left + w, top + h // 2),
                 "bottom": (left + w // 2, top + h), "left": (left - 1, top + h // 2)}

        def outline_drawn():
            shown = screenshot_rgb(self.shot)
            return all(media_checks.near(pixel(shown, SCREEN[0], *at), OUTLINE, 8)
                       for at in lines.values()) and shown
        shown = wait_until("the outline on the screen", outline_drawn)
        # The area's own edge pixels stay as the client draws them.
        edges = {"top": (left + w // 2, top), "right": (left + w - 1, top + h // 2),
                 "bottom": (left + w // 2, top + h - 1), "left": (left, top + h // 2)}
        for name, at in edges.items():
            self.assertEqual(pixel(shown, SCREEN[0], *at), pixel(self.screen, SCREEN[0], *at),
                             "the %s line reaches into the area" % name)

        # A recording of the area: the client's picture there, frame by frame,
        # without the outline around it or the sheet over it.
        started = self.console.call("start_recording", {
            "sourceKind": "monitor", "sourceId": self.monitor, "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": "1080-30", "crop": crop}, timeout=120)
        self.assertIn("ok", started, started)
        wait_for_first_fragment(self.home)
        time.sleep(2)  # the recording's length
        stopped = self.console.call("stop_recording", timeout=120)
        self.assertIn("ok", stopped, stopped)
        summary = stopped["ok"]
        size = (summary["width"], summary["height"])
        self.assertLessEqual(abs(size[0] - w) + abs(size[1] - h), 4, size)
        area = shrink(crop_of(self.screen, SCREEN[0], left, top, *size), *size)
        frames = media_checks.frames_small(summary["outputPath"], *size)
        small = media_checks.frames_small(summary["outputPath"], *SMALL)
        self.assertEqual(len(frames), summary["framesWritten"])
        border = [(x, y) for y in (0, 1, size[1] - 2, size[1] - 1) for x in range(size[0])] + \
                 [(x, y) for x in (0, 1, size[0] - 2, size[0] - 1) for y in range(size[1])]
        for index, (frame, shrunk) in enumerate(zip(frames, small)):
            lit = sum(1 for at in border
                      if media_checks.near(pixel(frame, size[0], *at), OUTLINE, 40))
            self.assertEqual(lit, 0, "frame %d shows the outline along its edge" % index)
            self.assertLess(difference(shrunk, area), 12,
                            "frame %d differs from the area on the screen" % index)
        self.assertEqual(self.console.call("hide_region_outline")["ok"], True)
        wait_until("the outline gone from the screen", self.screen_is_the_client_alone)


if __name__ == "__main__":
    unittest.main()
