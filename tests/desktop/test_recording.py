"""Recordings through the command console on the test display, checked in the
files they leave (ffprobe and ffmpeg).

A loaded machine delays every answer and every tick of the recorder, so the
lengths are judged against what the program reports (the summary's duration
and frame count, the file's own time stamps) and against bounds the test knows
for sure: an instant the recording saw lies between a call's sending and its
answer, give or take the time the recorder takes from one tick to the next,
which the file shows (its longest gap between two pictures). A fault stands
out well beyond that: a pause left in the timeline adds the whole pause, a
picture written only when it changes leaves seconds without frames.
"""

import math
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import media_checks
import run_delay
from console_driver import CONSOLE, Console, private_home, wait_for_first_fragment

BLACK = (0, 0, 0)
WHITE = (255, 255, 255)
RED = (220, 30, 40)
GREEN = (30, 200, 60)
BLUE = (20, 40, 200)
YELLOW = (240, 220, 10)
STROKE_RED = (255, 0, 0)

PHASE_ORDER = ["idle", "starting", "recording", "paused", "stopping", "completed", "failed"]
NOT_ACTIVE = "Não existe gravação ativa."
ALREADY = "Já existe uma gravação em andamento."
NO_FIRST_FRAME = "Nenhum quadro chegou nos primeiros dois segundos."
BAD_WINDOW = ("O sistema recusou a operação de captura: BadWindow (invalid Window parameter) "
              "(0x80070578)")


def refusal(phase_name):
    return "A ação não é permitida enquanto a gravação está em %s." % phase_name


def have_display():
    if not os.environ.get("DISPLAY") or shutil.which("xrandr") is None:
        return False
    try:
        import x11_windows
        x11_windows.TestDisplay().close()
        return True
    except (OSError, RuntimeError):
        return False


def output_size(width, height, profile):
    """The recorded size of a source: never enlarged, even sides."""
    target = 1080 if profile in ("1080-30", "1080-60") else 720
    width, height = width & ~1, height & ~1
    scale = min(target / height, 1.0)

    def side(v):
        v = int(v * scale + 0.5) & ~1
        return 2 if v < 3 else v
    return side(width), side(height)


def frame_rate(profile):
    return 60 if profile == "1080-60" else 30


class RecordingCase(unittest.TestCase):
    """A test display, a private home and a console; helpers to record."""

    def setUp(self):
        import x11_windows
        self.x = x11_windows.TestDisplay()
        self.addCleanup(self.x.close)
        self.windows = []
        self.addCleanup(self.destroy_windows)
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.folder = os.path.join(self.home, "Videos", "Trelvanix")
        self.console = self.new_console()
        self.monitors = self.x.monitors()
        # The pointer is drawn into captures: keep it in the far corner of the last monitor.
        last = self.monitors[-1]
        self.x.warp_pointer(last[2] + last[4] - 1, last[3] + last[5] - 1)

    def new_console(self):
        console = Console(self.env)
        self.addCleanup(console.close)
        # Its main window first, so the test windows stay above it with or
        # without a window manager.
        console.wait_for_main_window(self.x)
        return console

    def destroy_windows(self):
        for window in self.windows:
            self.x.destroy(window)

    def window(self, *args, **kwargs):
        window = self.x.create_window(*args, **kwargs)
        self.windows.append(window)
        return window

    def ok(self, answer):
        self.assertIn("ok", answer, answer.get("err"))
        return answer["ok"]

    def status(self, console=None):
        return self.ok((console or self.console).call("get_recording_status"))

    def start_args(self, kind, source, profile="720-30", microphone=False, system=False,
                   crop=None):
        return {"sourceKind": kind, "sourceId": source, "includeMicrophone": microphone,
                "includeSystemAudio": system, "qualityProfile": profile, "crop": crop}

    def phases_until_answered(self, call_id, console=None):
        """Polls the status until the call is answered; answers the phases seen, in order."""
        console = console or self.console
        seen = []
        deadline = time.monotonic() + 120
        while not console.answered(call_id):
            phase = self.status(console)["phase"]
            if not seen or seen[-1] != phase:
                seen.append(phase)
            self.assertLess(time.monotonic(), deadline, "no answer to call %d" % call_id)
        return seen

    def start(self, *args, **kwargs):
        """Starts a recording; answers (status, phases seen meanwhile, answer's arrival)."""
        call = self.console.send("start_recording", self.start_args(*args, **kwargs))
        seen = self.phases_until_answered(call)
        status = self.ok(self.console.wait(call))
        return status, seen, self.console.arrived_at(call)

    def stop(self):
        """Stops the recording; answers (summary, phases seen meanwhile, time the stop was sent)."""
        sent = time.monotonic()
        call = self.console.send("stop_recording")
        seen = self.phases_until_answered(call)
        return self.ok(self.console.wait(call)), seen, sent

    def assert_course(self, seen, must_include):
        """The phases seen follow the recording's course (after the one it began in)."""
        course = seen[1:] if seen and seen[0] in ("idle", "completed", "failed") else seen
        indices = [PHASE_ORDER.index(p) for p in course]
        self.assertEqual(indices, sorted(indices), seen)
        for phase in must_include:
            self.assertIn(phase, seen)

    def stop_if_recording(self):
        """After a failed check: ends a recording still running, so the next can start."""
        if self.status()["phase"] in ("recording", "paused"):
            self.console.call("stop_recording", timeout=120)


@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
@unittest.skipUnless(media_checks.tools_present(), "needs ffprobe and ffmpeg")
@unittest.skipUnless(have_display(), "no X display with xrandr")
class RecordingOnDesktop(RecordingCase):

    def check_file(self, summary, expected_size, fps, least, most, longest_gap, waited=0.0,
                   about=""):
        """The file agrees with its summary, the size rule and the rate; its length
        lies within [least, most] seconds, widened by the longest time the recorder
        took from one tick to the next (which the file shows) and a frame, and
        `least` also by the time the recorder was kept waiting (`waited`) where the
        file cannot show it; no two pictures are further apart than `longest_gap`
        seconds."""
        path = summary["outputPath"]
        self.assertTrue(os.path.isfile(path), path)
        self.assertEqual((summary["width"], summary["height"]), expected_size)
        info = media_checks.probe(path)
        video = media_checks.stream(info, "video")
        self.assertEqual(video["codec_name"], "h264")
        self.assertEqual((video["width"], video["height"]), expected_size)

        # Each picture is stamped with the clock at its tick: the gaps between
        # them vary, but none is shorter than a frame, and the last lasts one.
        packets = media_checks.video_packets(path)
        self.assertEqual(len(packets), summary["framesWritten"])
        frame = media_checks.TICKS // fps
        self.assertEqual(packets[0][0], 0)
        self.assertEqual(packets[-1][1], frame)
        gaps = [b[0] - a[0] for a, b in zip(packets, packets[1:])]
        self.assertGreaterEqual(min(gaps), frame)
        end = packets[-1][0] + frame
        self.assertEqual(summary["durationMs"], end // 10000)
        self.assertAlmostEqual(float(video["duration"]), end / media_checks.TICKS, places=3)
        seconds = end / media_checks.TICKS
        # Written at the tick rate, also while the picture stood still; a busy
        # machine loses ticks, never adds them.
        self.assertLessEqual(len(packets), fps * seconds + 1)
        # No stretch without pictures: not a pause left in the timeline, not a
        # still picture written only when it changes.
        slowest = max(gaps) / media_checks.TICKS
        widest = sorted(range(len(gaps)), key=gaps.__getitem__)[-3:]
        shown = "%d pictures over %.3f s; widest gaps: %s; recorder kept waiting %.3f s; %s" % (
            len(packets), seconds, ", ".join(
                "%.3f s after %.3f s" % (gaps[i] / media_checks.TICKS,
                                         packets[i][0] / media_checks.TICKS)
                for i in sorted(widest)), waited, about)
        self.assertLess(slowest, longest_gap,
                        "%.3f s between two pictures; %s" % (slowest, shown))
        # A command acts at the first tick after it arrives (a resume and a stop
        # at most two such waits short of `least`, a pause one beyond `most`),
        # and the last picture lasts a frame.
        self.assertGreaterEqual(seconds, least - 2 * slowest - 2 / fps - waited,
                                "%.3f s recorded, at least %.3f s expected; %s"
                                % (seconds, least, shown))
        self.assertLessEqual(seconds, most + slowest + 2 / fps,
                             "%.3f s recorded, at most %.3f s expected; %s"
                             % (seconds, most, shown))
        return info, packets

    def test_window_and_monitor_at_each_quality_profile_with_a_pause(self):
        # 1367 × 769 records at 1280 × 720 in the 720-line profile (1366 × 768
        # scaled by 0.9375 gives 1280.6, made even) and as it is (even) in the others.
        window = self.window(10, 10, 1367, 769, GREEN, utf8_title="Janela gravada")
        monitor = self.monitors[0]
        sources = [("window", "window:%d" % window, (1367, 769)),
                   ("monitor", monitor[0], (monitor[4], monitor[5]))]
        counters = []
        for profile in ("720-30", "1080-30", "1080-60"):
            for kind, source, (width, height) in sources:
                with self.subTest(profile=profile, kind=kind):
                    try:
                        start_sent = time.monotonic()
                        delays = run_delay.Recorder(self.console.proc.pid)
                        status, seen, started = self.start(kind, source, profile)
                        self.assertEqual(status["phase"], "recording")
                        self.assertRegex(status["sessionId"], r"^[1-9][0-9]*$")
                        self.assertIsNone(status["outputPath"])
                        self.assertIsNone(status["error"])
                        self.assert_course(seen, ["starting"])

                        time.sleep(1.0)
                        pause_sent = time.monotonic()
                        paused = self.ok(self.console.call("pause_recording"))
                        pause_answered = time.monotonic()
                        self.assertEqual(paused["phase"], "paused")
                        self.assertEqual(self.status()["phase"], "paused")
                        time.sleep(2.0)
                        resume_sent = time.monotonic()
                        resumed = self.ok(self.console.call("resume_recording"))
                        resume_answered = time.monotonic()
                        self.assertEqual(resumed["phase"], "recording")
                        time.sleep(1.0)

                        waited = delays.waited()
                        summary, seen, stop_sent = self.stop()
                        stop_answered = time.monotonic()
                        self.assert_course(seen, ["stopping"])
                        after = self.status()
                        self.assertEqual(after, {"phase": "completed",
                                                 "sessionId": status["sessionId"],
                                                 "outputPath": summary["outputPath"], "error": None})
                        name = os.path.basename(summary["outputPath"])
                        self.assertRegex(name, r"^Trelvanix_screen_[0-9]+_%d_[0-9]+\.mp4$"
                                         % self.console.proc.pid)
                        counters.append(int(name[:-4].rsplit("_", 1)[1]))
                        self.assertEqual(os.path.dirname(summary["outputPath"]), self.folder)

                        # Each command took effect at a tick between its sending
                        # and a tick after its answer; the pause is left out.
                        least = (pause_sent - started) + (stop_sent - resume_answered)
                        most = (pause_answered - start_sent) + (stop_answered - resume_sent)
                        # A pause left in the timeline would leave a hole of
                        # nearly the whole pause between two pictures.
                        pause = resume_sent - pause_answered
                        fps = frame_rate(profile)
                        about = ("start, pause, resume, stop sent and answered at " + ", ".join(
                            "%.3f/%.3f s" % (a - start_sent, b - start_sent) for a, b in (
                                (start_sent, started), (pause_sent, pause_answered),
                                (resume_sent, resume_answered), (stop_sent, stop_answered))))
                        info, _ = self.check_file(summary, output_size(width, height, profile), fps,
                                                  least, most, pause / 2, waited, about)
                        self.assertIsNone(media_checks.stream(info, "audio"))
                    finally:
                        self.stop_if_recording()
        # Every file of the process has its own number, counted from 0.
        self.assertEqual(counters, list(range(len(counters))))
        self.assertEqual(self.ok(self.console.call("list_interrupted_recordings")), [])

    def test_crop_and_stroke_show_in_the_frames_after_them(self):
        source, name, mx, my, width, height = self.monitors[0]
        half_w, half_h = width // 2, height // 2
        for (col, row), colour in (((0, 0), RED), ((1, 0), GREEN), ((0, 1), BLUE),
                                   ((1, 1), YELLOW)):
            self.window(mx + col * half_w, my + row * half_h, half_w, half_h, colour)
        # A crop takes effect with the next picture the source sends, so something
        # must keep changing: a small animated window in the red quarter's corner.
        here = os.path.dirname(os.path.abspath(__file__))
        animator = subprocess.Popen(["python3", os.path.join(here, "x11_windows.py"), "animate",
                                     str(width // 10), str(height // 10)],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(animator.stdout.close)
        self.addCleanup(animator.wait)
        self.addCleanup(animator.kill)
        animator.stdout.readline()
        start_sent = time.monotonic()
        delays = run_delay.Recorder(self.console.proc.pid)
        status, _, started = self.start("monitor", source, "720-30")
        out_w, out_h = output_size(width, height, "720-30")

        def command(cmd, args=None):
            """Sends a command; answers when it was sent, as the recording's time
            at the latest (its start was answered by then), and when it was answered,
            as the recording's time at the earliest (its start was sent by then)."""
            time.sleep(1.2)
            sent = time.monotonic() - started
            self.assertEqual(self.ok(self.console.call(cmd, args))["phase"], "recording")
            return sent, time.monotonic() - start_sent

        # The bottom-right quarter, which has the output's shape, fills the picture.
        crop_at = command("update_recording_crop",
                          {"crop": {"x": 0.5, "y": 0.5, "width": 0.5, "height": 0.5}})
        stroke_at = command("add_annotation_stroke", {"stroke": {
            "points": [{"x": 0.1, "y": 0.5}, {"x": 0.9, "y": 0.5}],
            "red": 255, "green": 0, "blue": 0, "opacity": 1.0, "width": 0.05}})
        clear_at = command("clear_annotation_strokes")
        time.sleep(1.2)
        waited = delays.waited()
        summary, _, _ = self.stop()
        path = summary["outputPath"]
        self.assertEqual((summary["width"], summary["height"]), (out_w, out_h))
        packets = media_checks.video_packets(path)

        # Each frame, small, sorted into what it shows.
        sw, sh = 32, 36
        def kind_of(frame):
            corner = media_checks.rgb_at(frame, sw, sw // 4, sh // 4)
            centre = media_checks.rgb_at(frame, sw, sw // 2, sh // 2)
            above = media_checks.rgb_at(frame, sw, sw // 2, sh // 5)
            if media_checks.near(corner, RED, 40):
                return "whole"
            if media_checks.near(above, YELLOW, 40):
                if media_checks.near(centre, STROKE_RED, 60):
                    return "stroke"
                if media_checks.near(centre, YELLOW, 40):
                    return "cropped"
            return "other"
        frames = media_checks.frames_small(path, sw, sh)
        self.assertEqual(len(frames), len(packets))
        kinds = [kind_of(f) for f in frames]
        times = [pts / media_checks.TICKS for pts, _ in packets]
        self.assertNotIn("other", kinds)
        # whole → cropped → stroke → cropped, each change in the frames after its command.
        runs = []
        for i, (t, k) in enumerate(zip(times, kinds)):
            if not runs or runs[-1][0] != k:
                runs.append((k, t, i))
        self.assertEqual([k for k, _, _ in runs], ["whole", "cropped", "stroke", "cropped"])
        # The animated window's colour tells a new picture from a repeated one.
        def picture(i):
            return media_checks.rgb_at(frames[i], sw, 1, 1)
        for (k, t, first), (sent, answered) in zip(runs[1:], (crop_at, stroke_at, clear_at)):
            # Never before the command was sent (the recording began at the
            # start's answer, or later by as long as the recorder was kept waiting).
            self.assertGreaterEqual(t, sent - 1 / 30 - waited, k)
            # The command was waiting by the time of the first frame stamped after
            # its answer, so the next tick applied it: a stroke or a clear shows
            # in that tick's frame, a crop in the first new picture converted then.
            after = next((i for i, x in enumerate(times) if x >= answered), len(times) - 1)
            if k == "cropped" and first == runs[1][2]:
                stale = [i for i in range(after + 1, first) if
                         not media_checks.near(picture(i), picture(after))]
                self.assertEqual(stale, [], "a new uncropped picture after the crop was applied")
            else:
                self.assertLessEqual(first, after + 1,
                                     "%s at %.3f s, answered by %.3f s" % (k, t, answered))

        # One frame of each stretch at full size: the geometry of crop and stroke.
        radius = round(min(out_w, out_h) * 0.05)
        centre_row = int(0.5 * (out_h - 1))
        ends = [t for _, t, _ in runs[1:]] + [times[-1]]
        middle = [(t1 + t2) / 2 for (_, t1, _), t2 in zip(runs, ends)]
        whole = media_checks.frame_at(path, middle[0], out_w, out_h)
        for (fx, fy), colour in (((0.25, 0.25), RED), ((0.75, 0.25), GREEN),
                                 ((0.25, 0.75), BLUE), ((0.75, 0.75), YELLOW)):
            pixel = media_checks.rgb_at(whole, out_w, int(fx * out_w), int(fy * out_h))
            self.assertTrue(media_checks.near(pixel, colour), (fx, fy, pixel))
        cropped = media_checks.frame_at(path, middle[1], out_w, out_h)
        for fx, fy in ((0.02, 0.02), (0.98, 0.02), (0.5, 0.5), (0.02, 0.98), (0.98, 0.98)):
            pixel = media_checks.rgb_at(cropped, out_w, int(fx * (out_w - 1)), int(fy * (out_h - 1)))
            self.assertTrue(media_checks.near(pixel, YELLOW), (fx, fy, pixel))
        stroked = media_checks.frame_at(path, middle[2], out_w, out_h)
        x0, x1 = int(0.1 * (out_w - 1)), int(0.9 * (out_w - 1))
        for x in (x0 + 2, out_w // 2, x1 - 2):
            for dy in (-radius + 4, 0, radius - 4):
                pixel = media_checks.rgb_at(stroked, out_w, x, centre_row + dy)
                self.assertTrue(media_checks.near(pixel, STROKE_RED, 30), (x, dy, pixel))
            for dy in (-radius - 6, radius + 6):
                pixel = media_checks.rgb_at(stroked, out_w, x, centre_row + dy)
                self.assertTrue(media_checks.near(pixel, YELLOW), (x, dy, pixel))
        for x in (x0 - radius - 6, x1 + radius + 6):
            pixel = media_checks.rgb_at(stroked, out_w, x, centre_row)
            self.assertTrue(media_checks.near(pixel, YELLOW), (x, pixel))
        cleared = media_checks.frame_at(path, middle[3], out_w, out_h)
        pixel = media_checks.rgb_at(cleared, out_w, out_w // 2, centre_row)
        self.assertTrue(media_checks.near(pixel, YELLOW), pixel)

    def test_record_selected_source_writes_150_frames(self):
        window = self.window(100, 100, 640, 480, BLUE)
        monitor = self.monitors[0]
        for kind, source, size in (("window", "window:%d" % window, (640, 480)),
                                   ("monitor", monitor[0], (monitor[4], monitor[5]))):
            with self.subTest(kind=kind):
                sent = time.monotonic()
                summary = self.ok(self.console.call(
                    "record_selected_source", {"sourceKind": kind, "sourceId": source},
                    timeout=120))
                answered = time.monotonic()
                self.assertEqual(summary["framesWritten"], 150)
                self.assertEqual((summary["width"], summary["height"]),
                                 output_size(*size, "1080-30"))
                # 150 ticks of 1/30 s at the least; a busy machine makes it longer,
                # but never longer than the call (its last frame lasts one tick).
                self.assertGreaterEqual(summary["durationMs"], 4999)
                self.assertLessEqual(summary["durationMs"], (answered - sent) * 1000 + 34)
                info = media_checks.probe(summary["outputPath"])
                self.assertIsNone(media_checks.stream(info, "audio"))
                packets = media_checks.video_packets(summary["outputPath"])
                self.assertEqual(len(packets), 150)
                gaps = [b[0] - a[0] for a, b in zip(packets, packets[1:])]
                self.assertGreaterEqual(min(gaps), media_checks.TICKS // 30)
                self.assertEqual((packets[-1][0] + packets[-1][1]) // 10000,
                                 summary["durationMs"])
        # A test recording is no recording of the state's.
        self.assertEqual(self.status()["phase"], "idle")

    def test_refusals_two_starts_and_discard(self):
        window = self.window(100, 100, 320, 240, RED)
        source = "window:%d" % window
        self.assertEqual(self.console.call("stop_recording").get("err"), refusal("Idle"))
        for cmd in ("pause_recording", "resume_recording", "clear_annotation_strokes"):
            self.assertEqual(self.console.call(cmd).get("err"), NOT_ACTIVE, cmd)
        self.assertEqual(self.status()["phase"], "idle")

        # Two starts sent together: one records, the other waits and is refused.
        calls = [self.console.send("start_recording", self.start_args("window", source))
                 for _ in range(2)]
        answers = [self.console.wait(c) for c in calls]
        self.assertEqual(sorted("ok" in a for a in answers), [False, True], answers)
        refused = next(a for a in answers if "err" in a)
        self.assertEqual(refused["err"], ALREADY)
        status = self.status()
        self.assertEqual(status["phase"], "recording")
        self.assertEqual(self.console.call("start_recording", self.start_args(
            "window", source)).get("err"), ALREADY)
        wait_for_first_fragment(self.home)
        summary, _, _ = self.stop()
        path = summary["outputPath"]
        self.assertEqual(self.console.call("stop_recording").get("err"), refusal("Completed"))
        self.assertEqual(self.console.call("pause_recording").get("err"), NOT_ACTIVE)
        self.assertEqual(self.status()["phase"], "completed")

        # A start whose source never sends a frame: Starting until it fails.
        hidden = self.window(100, 100, 200, 150, RED, mapped=False)
        call = self.console.send("start_recording", self.start_args("window", "window:%d" % hidden))
        while self.status()["phase"] != "starting":
            self.assertFalse(self.console.answered(call), "the start ended before Starting")
        self.assertEqual(self.console.call("stop_recording").get("err"), refusal("Starting"))
        self.assertEqual(self.console.wait(call).get("err"), NO_FIRST_FRAME)
        self.assertEqual(self.status(), {"phase": "failed", "sessionId": status["sessionId"],
                                         "outputPath": path, "error": NO_FIRST_FRAME})
        self.assertEqual(self.console.call("stop_recording").get("err"), refusal("Failed"))

        # The finished file is discarded once; then it is gone.
        self.assertIs(self.ok(self.console.call("discard_recording", {"sourcePath": path})), True)
        self.assertFalse(os.path.exists(path))
        again = self.console.call("discard_recording", {"sourcePath": path}).get("err", "")
        self.assertTrue(again.startswith("A gravação não foi encontrada: "), again)
        # The start that got no frame left nothing: no file for the next
        # start to report as interrupted.
        self.assertEqual(os.listdir(self.folder), [])
        self.assertEqual(self.ok(self.console.call("list_interrupted_recordings")), [])

    def test_a_killed_recording_is_listed_as_interrupted_and_readable(self):
        source = self.monitors[0][0]
        here = os.path.dirname(os.path.abspath(__file__))
        animator = subprocess.Popen(["python3", os.path.join(here, "x11_windows.py"), "animate",
                                     "400", "300"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(animator.stdout.close)
        self.addCleanup(animator.wait)
        self.addCleanup(animator.kill)
        animator.stdout.readline()
        start_sent = time.monotonic()
        delays = run_delay.Recorder(self.console.proc.pid)
        _, _, started = self.start("monitor", source, "1080-30")
        time.sleep(3.0)
        waited = delays.waited()
        killed = time.monotonic()
        self.console.proc.send_signal(signal.SIGKILL)
        self.console.proc.wait()
        elapsed = killed - started

        later = self.new_console()
        listed = self.ok(later.call("list_interrupted_recordings"))
        self.assertEqual(len(listed), 1, listed)
        partial = listed[0]
        self.assertEqual(os.path.dirname(partial), self.folder)
        self.assertTrue(partial.endswith(".partial.mp4"), partial)
        refused = later.call("discard_recording", {"sourcePath": partial}).get("err")
        self.assertEqual(refused,
                         "O arquivo informado não é uma gravação temporária válida do Trelvanix.")
        # Everything up to about its last second is in the file.
        info = media_checks.probe(partial)
        video = media_checks.stream(info, "video")
        self.assertEqual((video["width"], video["height"]), (960, 1080))
        packets = media_checks.video_packets(partial)
        self.assertTrue(packets)
        kept = packets[-1][0] / media_checks.TICKS
        # Lost: about the last second: the last half-second fragment, the
        # pictures still inside the encoder (its lookahead and frame threads, 16
        # at the most) and the tick under way, as far apart as the file's are;
        # and whatever the recorder was kept waiting.
        gaps = [b[0] - a[0] for a, b in zip(packets, packets[1:])] or [0]
        slowest = max(gaps) / media_checks.TICKS
        mean = sum(gaps) / len(gaps) / media_checks.TICKS
        lost = max(1.5, 0.5 + 16 * max(mean, 1 / 30) + slowest + 0.1) + waited
        self.assertGreaterEqual(kept, elapsed - lost,
                                "%.3f s kept of %.3f s" % (kept, elapsed))
        self.assertLessEqual(kept, killed - start_sent)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", partial, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=media_checks.TIMEOUT)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)

    def test_a_start_on_a_bad_source_fails_with_its_text(self):
        gone = self.x.create_window(10, 10, 50, 50, RED)
        self.x.destroy(gone)
        window = self.window(100, 100, 200, 150, GREEN)
        cases = [
            ("window", "window:%d" % gone, BAD_WINDOW),
            ("monitor", "monitor:0", "O identificador da fonte está vazio."),
            ("monitor", "window:%d" % window,
             "O identificador da fonte não corresponde ao tipo selecionado."),
            ("window", self.monitors[0][0],
             "O identificador da fonte não corresponde ao tipo selecionado."),
            ("region", "window:%d" % window, "O tipo de fonte não possui um identificador do sistema."),
            ("window", "window:12ab", "O identificador da fonte é inválido."),
        ]
        for kind, source, text in cases:
            with self.subTest(kind=kind, source=source):
                answer = self.console.call("start_recording", self.start_args(kind, source))
                self.assertEqual(answer.get("err"), text)
                self.assertEqual(self.status(), {"phase": "failed", "sessionId": None,
                                                 "outputPath": None, "error": text})
        # Nothing was written, not even a file to list as interrupted.
        self.assertEqual(self.ok(self.console.call("list_interrupted_recordings")), [])
        self.assertFalse(os.path.exists(self.folder) and os.listdir(self.folder))
        # The next good start records.
        status, _, _ = self.start("window", "window:%d" % window)
        self.assertEqual(status["phase"], "recording")
        wait_for_first_fragment(self.home)
        summary, _, _ = self.stop()
        self.assertGreater(summary["framesWritten"], 0)


def sound_server_ready():
    if not os.environ.get("PULSE_SERVER") or shutil.which("pactl") is None:
        return False
    try:
        import sound_player
        if not sound_player.available():
            return False
        return subprocess.run(["pactl", "info"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
@unittest.skipUnless(media_checks.tools_present(), "needs ffprobe and ffmpeg")
@unittest.skipUnless(have_display(), "no X display with xrandr")
@unittest.skipUnless(sound_server_ready(), "no PulseAudio server at PULSE_SERVER")
class RecordingWithSound(RecordingCase):
    SYSTEM_TONE = 1000  # Hz, played into the default sink all along
    SYSTEM_LEVEL = 4000
    BEEP = 3000  # Hz, played once, at the flash
    BEEP_LEVEL = 8000

    def microphone_tone(self):
        """The default source's sine frequency, or a skip when it is no sine source."""
        source = subprocess.run(["pactl", "get-default-source"], capture_output=True, text=True,
                                timeout=30).stdout.strip()
        modules = subprocess.run(["pactl", "list", "modules", "short"], capture_output=True,
                                 text=True, timeout=30).stdout
        for line in modules.splitlines():
            if "module-sine-source" in line and source in line:
                match = re.search(r"frequency=(\d+)", line)
                return int(match.group(1)) if match else 440
        self.skipTest("the default source is not a sine source")

    def test_system_sound_is_at_its_level_from_the_first_50_ms(self):
        self.play_system_tone()
        window = self.window(100, 100, 320, 240, BLACK)
        for profile in ("720-30", "1080-60"):
            with self.subTest(profile=profile):
                self.start("window", "window:%d" % window, profile, system=True)
                time.sleep(1.5)
                summary, _, _ = self.stop()
                samples = media_checks.audio_samples(summary["outputPath"])
                os.remove(summary["outputPath"])
                rate = media_checks.RATE
                step = rate // 20
                # The level of each 50 ms (a tone's amplitude from its RMS).
                levels = [math.sqrt(2 * sum(v * v for v in samples[w:w + step]) / step)
                          for w in range(0, len(samples) - 2 * step, step)]
                shown = " ".join("%.2f:%d" % (i * step / rate, v) for i, v in enumerate(levels))
                # What the first 50 ms hold is the tone played.
                self.assertGreater(media_checks.tone_amplitude(samples, self.SYSTEM_TONE, 0, step),
                                   self.SYSTEM_LEVEL * 0.7, shown)
                # The tone played all along: every 50 ms of the file holds it at
                # its level, the first ones too, over the whole recording the
                # program says it made (less the two last, partial windows).
                self.assertGreaterEqual(len(levels), summary["durationMs"] // 50 - 3, shown)
                self.assertTrue(all(v > self.SYSTEM_LEVEL * 0.7 for v in levels), shown)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=30,
                              check=True).stdout.strip()

    def play_system_tone(self, latency_ms=500):
        import sound_player
        chunk = sound_player.RATE // 25  # 40 ms: a whole number of the tone's periods
        player = sound_player.Player(sound_player.tone(self.SYSTEM_TONE, chunk, self.SYSTEM_LEVEL),
                                     latency_ms=latency_ms)
        self.addCleanup(player.close)
        player.wait_playing()
        return player

    def levels(self, samples, frequency):
        """The tone's amplitude in every whole 100 ms of the track."""
        step = media_checks.RATE // 10
        return [media_checks.tone_amplitude(samples, frequency, w, step)
                for w in range(0, len(samples) - step + 1, step)]

    def test_recordings_one_after_another_have_the_tone_from_their_first_instant(self):
        # Two seconds queued: the player shares the two busy cores, and a player
        # that runs dry puts real silence into what the sink plays. (A stream
        # moved to another sink, as below, loses what it has queued.)
        self.play_system_tone(latency_ms=2000)
        window = self.window(100, 100, 320, 240, BLACK)
        for run in range(5):
            with self.subTest(recording=run + 1):
                self.start("window", "window:%d" % window, "720-30", system=True)
                time.sleep(2.5)
                summary, _, _ = self.stop()
                samples = media_checks.audio_samples(summary["outputPath"])
                os.remove(summary["outputPath"])
                levels = self.levels(samples, self.SYSTEM_TONE)
                shown = "%d ms recorded; " % summary["durationMs"] + " ".join(
                    "%.1f:%d" % (i / 10, v) for i, v in enumerate(levels))
                # The sound covers the whole recording the program says it made (its
                # clock starts once the streams send, later on a busy machine), less
                # the last, partial 100 ms.
                self.assertGreater(summary["durationMs"], 1000, shown)
                self.assertGreaterEqual(len(levels), summary["durationMs"] // 100 - 1, shown)
                self.assertTrue(all(v > self.SYSTEM_LEVEL * 0.7 for v in levels), shown)

    def switch_default(self, kind, name, load_args):
        """Makes a new device of `kind` (sink or source) the default; undone at the end."""
        old = self.pactl("get-default-" + kind)
        module = self.pactl("load-module", *load_args)
        # Either may be gone already (a device unplugged by the test).
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module], timeout=30,
                        capture_output=True)
        self.addCleanup(subprocess.run, ["pactl", "set-default-" + kind, old], timeout=30,
                        capture_output=True)
        self.pactl("set-default-" + kind, name)
        return module

    def test_system_sound_follows_the_default_output_when_it_changes(self):
        self.play_system_tone()
        window = self.window(100, 100, 320, 240, BLACK)
        _, _, started = self.start("window", "window:%d" % window, "720-30", system=True)
        time.sleep(2.0)
        # Headphones plugged in: a new sink becomes the default and the
        # playing streams move to it.
        switched = time.monotonic()
        self.switch_default("sink", "trelvanix_phones",
                            ["module-null-sink", "sink_name=trelvanix_phones"])
        for line in self.pactl("list", "short", "sink-inputs").splitlines():
            self.pactl("move-sink-input", line.split()[0], "trelvanix_phones")
        moved = time.monotonic()
        time.sleep(2.5)
        summary, _, _ = self.stop()
        samples = media_checks.audio_samples(summary["outputPath"])
        levels = self.levels(samples, self.SYSTEM_TONE)
        shown = " ".join("%.1f:%d" % (i / 10, v) for i, v in enumerate(levels))
        # The recording started before its answer came: the switch is no
        # earlier in the file than its time since then; half a second after
        # the stream was moved the tone is back, to the end.
        before = int((switched - started) * 10)
        after = int((moved - started) * 10) + 6
        self.assertGreaterEqual(len(levels), summary["durationMs"] // 100 - 1, shown)
        self.assertGreater(len(levels), after, shown)
        self.assertTrue(all(v > self.SYSTEM_LEVEL * 0.7 for v in levels[:before]), shown)
        self.assertTrue(all(v > self.SYSTEM_LEVEL * 0.7 for v in levels[after:]), shown)

    def test_the_microphone_follows_the_default_when_its_device_goes_away(self):
        fallback = self.microphone_tone()
        module = self.switch_default(
            "source", "trelvanix_usb_mic",
            ["module-sine-source", "source_name=trelvanix_usb_mic", "frequency=660"])
        window = self.window(100, 100, 320, 240, BLACK)
        _, _, started = self.start("window", "window:%d" % window, "720-30", microphone=True)
        time.sleep(2.0)
        # Unplugged: its source goes away and the other becomes the default.
        unplugged = time.monotonic()
        self.pactl("unload-module", module)
        self.pactl("set-default-source", "trelvanix_sine")
        time.sleep(4.0)
        summary, _, _ = self.stop()
        samples = media_checks.audio_samples(summary["outputPath"])
        first = self.levels(samples, 660)
        then = self.levels(samples, fallback)
        shown = " ".join("%.1f:%d/%d" % (i / 10, a, b) for i, (a, b) in enumerate(zip(first, then)))
        # A sine source posts its sound well ahead, so the unplugged one is
        # heard on for a while; from there the other's sound follows without
        # a break, to the end.
        before = int((unplugged - started) * 10)
        self.assertGreater(len(then), before + 25, shown)
        self.assertTrue(all(max(a, b) > 1000 for a, b in zip(first[5:], then[5:])), shown)
        self.assertTrue(all(v > 1000 for v in then[-5:]), shown)

    def test_both_sources_are_mixed_and_a_beep_is_in_step_with_a_flash(self):
        import sound_player
        mic_tone = self.microphone_tone()
        subprocess.run(["pactl", "set-source-mute", "@DEFAULT_SOURCE@", "0"], timeout=30,
                       check=True)
        # 40 ms of the system tone, a whole number of periods, repeated without a
        # seam by one writer with half a second queued, which a loaded machine
        # cannot starve: a dip in the track is the program's.
        chunk = sound_player.RATE // 25
        background = sound_player.tone(self.SYSTEM_TONE, chunk, self.SYSTEM_LEVEL)
        beep_samples = 5 * chunk
        beep = sound_player.mix(
            sound_player.tone(self.SYSTEM_TONE, beep_samples, self.SYSTEM_LEVEL),
            sound_player.tone(self.BEEP, beep_samples, self.BEEP_LEVEL))
        player = sound_player.Player(background)
        self.addCleanup(player.close)
        player.wait_playing()

        flash = self.window(200, 200, 320, 240, BLACK)
        start_sent = time.monotonic()
        delays = run_delay.Recorder(self.console.proc.pid)
        _, _, started = self.start("window", "window:%d" % flash, "720-30", microphone=True,
                                   system=True)
        # The sink's monitor sends its first sound well over a second after it is
        # opened and settles its timing after that: the flash comes later.
        time.sleep(5.5)
        # Both instants on the test's monotonic clock: when the server plays the
        # beep (what it still holds before it, as it reports), and when the X
        # server had turned the window white (between the request and its reply).
        heard = player.play_once(beep)
        time.sleep(max(0.0, heard - time.monotonic()))
        flash_asked = time.monotonic()
        self.x.set_colour(flash, WHITE)
        flashed = time.monotonic()
        waited = delays.waited()
        time.sleep(1.5)
        summary, _, _ = self.stop()
        path = summary["outputPath"]

        info = media_checks.probe(path)
        audio = media_checks.stream(info, "audio")
        self.assertEqual((audio["codec_name"], int(audio["sample_rate"]), audio["channels"]),
                         ("aac", 48000, 1))
        samples = media_checks.audio_samples(path)
        rate = media_checks.RATE
        seconds = summary["durationMs"] / 1000
        # The track runs as long as the picture.
        self.assertAlmostEqual(len(samples) / rate, seconds, delta=0.1)

        # Levels of both tones in every 100 ms.
        step = rate // 10
        windows = range(0, len(samples) - 3 * step, step)  # the last moments may come after the stop
        mic = [media_checks.tone_amplitude(samples, mic_tone, w, step) for w in windows]
        system = [media_checks.tone_amplitude(samples, self.SYSTEM_TONE, w, step) for w in windows]
        shown = " ".join("%.1f:%d/%d" % (w / rate, m, y) for w, m, y in zip(windows, mic, system))
        # The microphone's tone throughout, after the first moments.
        self.assertTrue(all(level > 1000 for level in mic[5:]), shown)
        # The system tone from when the sink's monitor started sending (well
        # over a second after it was opened) and its timing settled (the
        # settling may cost a few short breaks in the first two seconds).
        begins = next((i for i, level in enumerate(system) if level > self.SYSTEM_LEVEL / 2), None)
        self.assertIsNotNone(begins, shown)
        self.assertLess(begins, 30, shown)
        self.assertTrue(all(level > self.SYSTEM_LEVEL / 2 for level in system[begins + 25:]),
                        shown)

        # The flash: the first frame whose picture turned white.
        packets = media_checks.video_packets(path)
        frames = media_checks.frames_small(path, 16, 12)
        self.assertEqual(len(frames), len(packets))
        bright = [i for i, f in enumerate(frames) if media_checks.mean_brightness(f) > 128]
        self.assertTrue(bright, "no white frame")
        self.assertTrue(all(media_checks.mean_brightness(f) > 128 for f in frames[bright[0]:]))
        flash_time = packets[bright[0]][0] / media_checks.TICKS
        gaps = [b[0] - a[0] for a, b in zip(packets, packets[1:])]
        slowest = max(gaps) / media_checks.TICKS
        # In the first frame of a tick after the flash (the recording started
        # between the start's sending and its answer, or later by as long as the
        # recorder was kept waiting).
        self.assertGreaterEqual(flash_time, flash_asked - started - 1 / 30 - waited)
        self.assertLessEqual(flash_time, flashed - start_sent + slowest + 1 / 30)

        # The beep, looked for a second either side of the flash.
        onset = media_checks.tone_onset(samples, self.BEEP, self.BEEP_LEVEL,
                                        int((flash_time - 1) * rate), int((flash_time + 1) * rate))
        self.assertIsNotNone(onset, "no beep near the flash")
        beep_time = onset / rate
        # In the file the beep stands where it stood against the flash, which the
        # frame shows at the first tick after it: up to a frame later, and a
        # frame either side for the detection of both.
        after = heard - flashed, heard - flash_asked  # how long the beep came after the flash
        shown = "beep at %.3f s, flash at %.3f s; the beep came %.3f..%.3f s after it" % (
            beep_time, flash_time, after[0], after[1])
        self.assertGreaterEqual(beep_time - flash_time, after[0] - 2 / 30, shown)
        self.assertLessEqual(beep_time - flash_time, after[1] + 2 / 30, shown)


if __name__ == "__main__":
    unittest.main()
