"""A recording started from the page, as a person starts it, on the headless
Wayland desktop of scripts/with-wayland.sh: the program's windows live in
XWayland, the monitor comes through the ScreenCast portal, and every frame of
the file shows the screen as the compositor shows it."""

import os
import subprocess
import sys
import unittest

import harness
from harness import TIMEOUT, wait_for
from recording_support import choose_text, dialog_open, mode, options, press

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import media_checks  # noqa: E402
import wayland_recording  # noqa: E402
from wayland_recording import MAGENTA, SMALL, TEAL, difference, has_colour, small_rgb  # noqa: E402


@unittest.skipUnless(wayland_recording.on_wayland() and harness.can_run() is None,
                     "needs the Wayland desktop of scripts/with-wayland.sh and the page tools")
class RecordingFromThePage(wayland_recording.NativeClientOnScreen, unittest.TestCase):
    def test_the_pages_recording_shows_the_screen_frame_by_frame(self):
        s = harness.Session().start()
        self.addCleanup(s.stop)
        # The program's own window opens over the client; the screen is what
        # the compositor shows from then on.
        wait_for(lambda: s.js("return document.body.dataset.backend") == "connected",
                 "the native side connected")
        mode(s, "Tela")
        wait_for(lambda: [o[1] for o in options(s, "#source-select")] ==
                 ["Monitor principal · 1920 × 1080"], "the Wayland output listed")
        mode(s, "Janela")
        # The panel changes once the page has taken the click in.
        wait_for(lambda: "Wayland" in s.text("#source-selection-description"),
                 "the Wayland note in the Janela panel")
        mode(s, "Tela")
        choose_text(s, "#audio-select", "Sem áudio")
        press(s, "#record-button")
        wait_for(lambda: s.status()[0] == "Gravando", "the recording", timeout=2 * TIMEOUT)
        wait_for(lambda: s.text("#timer") >= "00:00:03", "three seconds on the clock")
        shot = os.path.join(self.work, "during.png")
        subprocess.run(["grim", "-o", "HEADLESS-1", shot], check=True, timeout=30)
        screen = small_rgb(shot, *SMALL)
        press(s, "#stop-button")
        wait_for(lambda: dialog_open(s), "the save decision", timeout=2 * TIMEOUT)
        path = s.text("#recording-save-file")
        self.assertTrue(path.endswith(".mp4"), path)

        frames = media_checks.frames_small(path, *SMALL)
        self.assertGreater(len(frames), 60, "three seconds at 30 frames a second")
        for index, picture in enumerate(frames):
            self.assertTrue(has_colour(picture, MAGENTA) or has_colour(picture, TEAL),
                            "frame %d lacks the client's picture" % index)
            self.assertLess(difference(picture, screen), 12,
                            "frame %d differs from the screen" % index)


if __name__ == "__main__":
    unittest.main()
