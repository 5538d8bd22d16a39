"""A recorded window followed through what a window manager does to it, and
recordings whose source goes away, checked in the files they leave.

The window is an animated one of trelvanix-test_windows: a counter drawn as a
grid of black and white cells, a new picture about every 15 ms, so a picture in
the file that equals the one before it is a capture that lost the window. It
asks for a border of 2, as xterm does: the window manager takes the border away
when it frames the window, but the notices it sends after a move still name it.

The actions are paced by the test, but nothing is judged by its clock: each
whole second of the file must hold new pictures, and a recording that ends by
itself must end, on the file's own timeline, within 2 s of its last new picture.
The console shows its main window; its page, when it has taken the recording
over, may stop such a recording before the test does, as a person's would
(what it then says is checked in tests/web).
"""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

import media_checks
from console_driver import BUILD, CONSOLE, wait_for_first_fragment
from test_recording import RecordingCase, have_display

TOOL = os.path.join(BUILD, "trelvanix-test_windows")
ENDED_EVENT = "trelvanix-recording-ended"
WINDOW_CLOSED = "A janela gravada foi fechada."
MONITOR_GONE = "O monitor gravado foi desconectado."
# The least new pictures a second of a window that draws some 60 a second must
# bring, however busy the machine; a lost window brings none.
NEW_PER_SECOND = 3
# How long after its source went away a recording may still run.
END_WITHIN = 2.0
SMALL = (64, 36)
HOLD = 1.5  # seconds between two actions, so each shows in whole seconds of the file


def tools_missing():
    for tool in ("xdotool", "wmctrl", "xrandr"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if not os.access(TOOL, os.X_OK):
        return "%s is not built" % TOOL
    if subprocess.run([TOOL, "--wm"], timeout=60).returncode != 0:
        return "no window manager on the display"
    return None


def new_pictures(path):
    """[(time in s, whether the picture differs from the one before)] of the file's
    pictures after the first, in presentation order."""
    packets = media_checks.video_packets(path)
    frames = media_checks.frames_small(path, *SMALL)
    if len(frames) != len(packets):
        raise AssertionError("%d pictures decoded for %d packets" % (len(frames), len(packets)))
    start = packets[0][0]
    out = []
    for i in range(1, len(frames)):
        changed = sum(1 for a, b in zip(frames[i], frames[i - 1]) if abs(a - b) > 60)
        out.append(((packets[i][0] - start) / media_checks.TICKS, changed >= 20))
    return out


def file_end(path):
    """The end of the file's last picture, in s from its first."""
    packets = media_checks.video_packets(path)
    last, duration = packets[-1]
    return (last - packets[0][0] + (duration or 0)) / media_checks.TICKS


class AnimatedWindow:
    """One animated (or still), framed window of another process, until close()."""

    def __init__(self, x, y, width, height, animate=True):
        plan = {"title": "contador", "x": x, "y": y, "width": width, "height": height,
                "border": 2, "animate": animate}
        self.process = subprocess.Popen([TOOL, json.dumps([plan])], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("trelvanix-test_windows ended early (%s)" % self.process.wait())
        self.report = json.loads(line)
        self.id = self.report["id"]
        if not json.loads(self.process.stdout.readline()).get("ready"):
            raise AssertionError("trelvanix-test_windows did not get ready")

    def close(self):
        """Ends the program, and so destroys its window."""
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)
        self.process.stdout.close()


def run(*command):
    subprocess.run([str(part) for part in command], check=True, timeout=60, capture_output=True)


@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
@unittest.skipUnless(media_checks.tools_present(), "needs ffprobe and ffmpeg")
@unittest.skipUnless(have_display(), "no X display with xrandr")
class SourceChanges(RecordingCase):

    def setUp(self):
        missing = tools_missing()
        if missing:
            self.skipTest(missing)
        super().setUp()

    def animated(self, x, y, width=400, height=300):
        window = AnimatedWindow(x, y, width, height)
        self.addCleanup(window.close)
        return window

    def record(self, kind, source):
        status, _, _ = self.start(kind, source)
        self.assertEqual(status["phase"], "recording")
        self.addCleanup(self.stop_if_recording)
        wait_for_first_fragment(self.home)

    def assert_new_pictures_every_second(self, path, what):
        seen = new_pictures(path)
        per_second = {}
        for at, changed in seen:
            per_second.setdefault(int(at), 0)
            per_second[int(at)] += changed
        # The last second is cut by the stop.
        whole = [per_second.get(s, 0) for s in range(int(seen[-1][0]))]
        self.assertTrue(whole, "the file holds no whole second")
        self.assertGreaterEqual(min(whole), NEW_PER_SECOND,
                                "%s: new pictures per second %s" % (what, whole))

    def assert_ended_by_itself(self, reason):
        """The recording ends without a stop: the program tells, and the stop
        that follows (this test's, or the page's when it took the recording
        over) collects a finished file that is kept. Answers its path."""
        event = self.console.wait_event(ENDED_EVENT, timeout=120)
        self.assertIsNone(event["payload"], "ended as a failure")
        answer = self.console.call("stop_recording", timeout=120)
        if "ok" in answer:
            self.assertEqual(answer["ok"].get("endReason"), reason)
        deadline = time.monotonic() + 120
        while self.status()["phase"] != "completed":
            self.assertNotEqual(self.status()["phase"], "failed", self.status())
            self.assertLess(time.monotonic(), deadline, "the recording was not completed")
            time.sleep(0.1)
        path = self.status()["outputPath"]
        if "ok" in answer:
            self.assertEqual(answer["ok"]["outputPath"], path)
        self.assertTrue(path.endswith(".mp4") and not path.endswith(".partial.mp4"), path)
        self.assertTrue(os.path.isfile(path), path)
        seen = new_pictures(path)
        self.assertTrue(any(changed for _, changed in seen), "no new picture before the end")
        last_new = max(at for at, changed in seen if changed)
        self.assertLessEqual(file_end(path) - last_new, END_WITHIN + 0.1,
                             "the recording ran on after its source went away")
        return path

    def test_a_window_is_followed_through_what_the_window_manager_does(self):
        window = self.animated(100, 100)
        wid = str(window.id)
        inner = window.report["inner"]
        self.record("window", "window:%s" % wid)
        steps = [
            ("moved", lambda: run("xdotool", "windowmove", "--sync", wid, 300, 250)),
            ("resized", lambda: run("xdotool", "windowsize", "--sync", wid, 520, 360)),
            ("moved again", lambda: run("xdotool", "windowmove", "--sync", wid, 60, 400)),
            ("maximised", lambda: run("wmctrl", "-i", "-r", wid, "-b",
                                      "add,maximized_vert,maximized_horz")),
            ("restored", lambda: run("wmctrl", "-i", "-r", wid, "-b",
                                     "remove,maximized_vert,maximized_horz")),
            ("on the other monitor", lambda: run("xdotool", "windowmove", "--sync", wid,
                                                 self.monitors[-1][2] + 100, 200)),
            ("covered", None),
            ("raised", lambda: run("xdotool", "windowactivate", "--sync", wid)),
        ]
        done = []
        for name, action in steps:
            if action is None:
                # Still: a capture that showed what covers the window would stop changing.
                cover = AnimatedWindow(self.monitors[-1][2] + 50, 150, 600, 500, animate=False)
                self.addCleanup(cover.close)
            else:
                action()
            done.append(name)
            time.sleep(HOLD)
        summary, _, _ = self.stop()
        self.assertNotIn("endReason", summary)
        path = summary["outputPath"]
        info = media_checks.probe(path)
        video = media_checks.stream(info, "video")
        # The output keeps the size the window had at the start; later sizes are fitted into it.
        self.assertEqual((video["width"], video["height"]), (inner[2] & ~1, inner[3] & ~1))
        self.assert_new_pictures_every_second(path, ", ".join(done))

    def test_a_closed_window_ends_the_recording_and_keeps_its_file(self):
        window = self.animated(120, 120)
        self.record("window", "window:%d" % window.id)
        time.sleep(HOLD)
        window.close()
        self.assert_ended_by_itself(WINDOW_CLOSED)

    def test_a_monitor_that_leaves_the_layout_ends_the_recording_and_keeps_its_file(self):
        out = subprocess.run(["xrandr", "--listmonitors"], check=True, capture_output=True,
                             text=True).stdout
        match = re.search(r"\d+:\s+[+*]*RIGHT\s+(\S+)", out)
        self.assertIsNotNone(match, out)
        right = [m for m in self.monitors if m[1] == "RIGHT"][0]
        # Put back for the tests after this one.
        self.addCleanup(subprocess.run, ["xrandr", "--setmonitor", "RIGHT", match.group(1), "none"],
                        timeout=60)
        self.animated(right[2] + 100, 100)
        self.record("monitor", right[0])
        time.sleep(HOLD)
        run("xrandr", "--delmonitor", "RIGHT")
        self.assert_ended_by_itself(MONITOR_GONE)


if __name__ == "__main__":
    unittest.main()
