"""Recordings on the headless GNOME desktop of scripts/with-gnome.sh: GNOME's
ScreenCast portal asks in its own Screen Share dialog which monitor to share,
and tests/tools/gnome_dialog.py answers it as a person does. Shared, the
monitor is in the file as GNOME shows it; cancelled, the start fails and
leaves no file.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import media_checks
from console_driver import Console, private_home, wait_for_first_fragment

HERE = os.path.dirname(os.path.abspath(__file__))
DIALOG_TOOL = os.path.join(HERE, "..", "tools", "gnome_dialog.py")
SMALL = (64, 36)  # frames and the screenshot are compared at this size


def on_gnome():
    return (os.environ.get("XDG_CURRENT_DESKTOP") == "GNOME"
            and os.environ.get("XDG_SESSION_TYPE") == "wayland"
            and os.environ.get("WAYLAND_DISPLAY") and media_checks.tools_present())


def small_rgb(png, width, height):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", "scale=%d:%d" % (width, height),
                          "-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=60, check=True)
    return out.stdout


def difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


class Dialog:
    """gnome_dialog.py answering the next Screen Share dialog; ready once it
    watches, so the portal can be asked."""

    def __init__(self, choice, shot):
        self.process = subprocess.Popen(["/usr/bin/python3", DIALOG_TOOL, "answer", choice,
                                         "--timeout", "90", "--shot", shot],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 90)
        line = self.process.stdout.readline().strip() if ready else ""
        if line != "waiting":
            self.process.kill()
            _, err = self.process.communicate(timeout=30)
            raise AssertionError("the dialog tool did not start within 90 s: %r %s" % (line, err))

    def result(self):
        try:
            out, err = self.process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return self.process.returncode, out.strip(), err.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


@unittest.skipUnless(on_gnome(), "needs the GNOME desktop of scripts/with-gnome.sh")
class GnomeMonitorTest(unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.folder = os.path.join(self.home, "Videos", "Trelvanix")
        self.work = tempfile.mkdtemp(prefix="trelvanix-gnome-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.console = Console(env=self.env)
        self.addCleanup(self.console.close)

    def start(self, choice):
        self.assertEqual(self.console.call("ping")["ok"]["session"], "wayland")
        monitors = self.console.call("list_monitors")["ok"]
        self.assertEqual([(m["width"], m["height"]) for m in monitors], [(1920, 1080)])
        shot = os.path.join(self.work, "dialog.png")
        dialog = Dialog(choice, shot)
        self.addCleanup(dialog.stop)
        started = self.console.call("start_recording", {
            "sourceKind": "monitor", "sourceId": monitors[0]["id"], "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": "1080-30", "crop": None}, timeout=120)
        # The tool ends at once where the program gave up on the dialog first.
        code, out, err = dialog.result()
        return started, lambda: self.dialog_answered(choice, shot, code, out, err)

    def dialog_answered(self, choice, shot, code, out, err):
        self.assertEqual(code, 0, "the dialog tool: %s %s" % (out, err))
        self.assertEqual(out, {"share": "shared", "cancel": "cancelled"}[choice])
        # The person saw the dialog.
        self.assertTrue(os.path.getsize(shot) > 0)

    def test_shared_monitor_is_recorded_as_the_screen_shows(self):
        started, answered = self.start("share")
        self.assertIn("ok", started, started)
        answered()
        self.assertEqual(started["ok"]["phase"], "recording")
        wait_for_first_fragment(self.home)
        time.sleep(3)
        stopped = self.console.call("stop_recording", timeout=120)
        self.assertIn("ok", stopped, stopped)
        summary = stopped["ok"]
        self.assertEqual((summary["width"], summary["height"]), (1920, 1080))

        info = media_checks.probe(summary["outputPath"])
        video = media_checks.stream(info, "video")
        self.assertEqual((video["width"], video["height"]), (1920, 1080))
        packets = media_checks.video_packets(summary["outputPath"])
        self.assertGreater(len(packets), 0)
        self.assertEqual(len(packets), summary["framesWritten"])

        # The screen as GNOME shows it now (the dialog gone), beside the frames.
        screen = os.path.join(self.work, "screen.png")
        subprocess.run(["/usr/bin/python3", DIALOG_TOOL, "screenshot", screen], check=True,
                       timeout=120)
        reference = small_rgb(screen, *SMALL)
        self.assertGreater(media_checks.mean_brightness(reference), 10)
        frames = media_checks.frames_small(summary["outputPath"], *SMALL)
        self.assertEqual(len(frames), len(packets))
        # The dialog may still be closing in the first frames; the last is the screen.
        self.assertLess(difference(frames[-1], reference), 12, "the last frame differs from the screen")
        for index, picture in enumerate(frames):
            self.assertGreater(media_checks.mean_brightness(picture), 10, "frame %d is black" % index)

    def test_cancelled_dialog_fails_the_start_and_leaves_no_file(self):
        started, answered = self.start("cancel")
        self.assertIn("err", started, started)
        answered()
        print("start after Cancel:", started["err"], file=sys.stderr)
        status = self.console.call("get_recording_status")["ok"]
        self.assertEqual(status["phase"], "failed")
        self.assertEqual(status["error"], started["err"])
        files = os.listdir(self.folder) if os.path.isdir(self.folder) else []
        self.assertEqual(files, [])


if __name__ == "__main__":
    unittest.main()
