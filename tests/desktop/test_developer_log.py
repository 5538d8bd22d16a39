"""The developer log: with TRELVANIX_DEBUG=1 a recording leaves its capture path,
its encoder settings and a summary of what it counted on standard error, and the
summary agrees with the file; a list of areas writes only theirs."""
import os
import re
import shutil
import threading
import unittest

import media_checks
from console_driver import Console, private_home

SUMMARY = re.compile(r"^trelvanix-debug: recording: (\d+) ticks, (\d+) frames written "
                     r"\((\d+) repeated\), (\d+) late ticks, (\d+) converted, (\d+) dropped, "
                     r"longest gap (\d+) ms", re.M)


@unittest.skipUnless(os.environ.get("DISPLAY") and media_checks.tools_present(),
                     "needs the test display and ffprobe")
class DeveloperLog(unittest.TestCase):
    def setUp(self):
        import x11_windows
        self.x = x11_windows.TestDisplay()
        self.addCleanup(self.x.close)
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)

    def record_window(self, env):
        console = Console(env)
        # Read as it comes: the console's pipes are closed when it ends.
        log = []
        reader = threading.Thread(target=lambda: log.extend(console.proc.stderr), daemon=True)
        reader.start()
        try:
            console.wait_for_main_window(self.x)
            window = self.x.create_window(100, 100, 320, 240, (20, 40, 200))
            self.addCleanup(self.x.destroy, window)
            answer = console.call("record_selected_source",
                                  {"sourceKind": "window", "sourceId": "window:%d" % window},
                                  timeout=120)
        finally:
            console.close()
        reader.join(timeout=30)
        return answer, "".join(log)

    def test_a_recording_prints_its_summary_only_when_asked(self):
        answer, log = self.record_window(dict(self.env, TRELVANIX_DEBUG="1"))
        self.assertIn("ok", answer, answer.get("err"))
        summary = answer["ok"]
        self.assertIn("trelvanix-debug: capture: window through its composite pixmap", log)
        self.assertRegex(log, r"trelvanix-debug: encoder: libx264 %dx%d at 30 fps"
                         % (summary["width"], summary["height"]))
        found = SUMMARY.search(log)
        self.assertIsNotNone(found, log)
        ticks, written, repeated, late, converted, dropped, gap = map(int, found.groups())
        packets = media_checks.video_packets(summary["outputPath"])
        self.assertEqual(written, summary["framesWritten"])
        self.assertEqual(written, len(packets))
        self.assertEqual(ticks, written)
        # A still window: after its first picture every frame repeats the last.
        self.assertGreaterEqual(repeated, written - converted)
        self.assertLessEqual(late, ticks)
        # Frames are a tick apart at the least (1/30 s, in whole milliseconds).
        self.assertGreaterEqual(gap, 33)

        answer, log = self.record_window(self.env)
        self.assertIn("ok", answer, answer.get("err"))
        self.assertNotIn("trelvanix-debug", log)

    def test_only_the_areas_asked_for_are_written(self):
        answer, log = self.record_window(dict(self.env, TRELVANIX_DEBUG="encoder,recording"))
        self.assertIn("ok", answer, answer.get("err"))
        self.assertIn("trelvanix-debug: encoder: libx264", log)
        self.assertRegex(log, SUMMARY)
        self.assertNotIn("trelvanix-debug: capture:", log)


if __name__ == "__main__":
    unittest.main()
