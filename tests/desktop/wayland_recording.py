"""Recordings on the headless Wayland desktop of scripts/with-wayland.sh: a
monitor goes through the ScreenCast portal and PipeWire, so a native Wayland
client's picture is in the file; where no portal answers, the start fails with
a message that names it and leaves no file.

The picture is compared with the compositor's own screenshot (grim) of the
same moment, not with coordinates the test assumes: the client lays out its
picture as it likes.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import media_checks
from console_driver import Console, private_home

MAGENTA = "#d02090"
TEAL = "#20b0a0"
SMALL = (64, 36)  # frames and the screenshot are compared at this size
MISSING_PORTAL = ("Nesta sessão Wayland a tela só pode ser gravada pelo portal de captura de tela "
                  "(org.freedesktop.portal.ScreenCast), que não respondeu.")


def on_wayland():
    return (os.environ.get("XDG_SESSION_TYPE") == "wayland" and os.environ.get("WAYLAND_DISPLAY")
            and os.environ.get("SWAYSOCK") and shutil.which("weston-image")
            and shutil.which("grim") and media_checks.tools_present())


def wait_until(what, condition, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, timeout))
        time.sleep(0.1)


def small_rgb(png, width, height):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", "scale=%d:%d" % (width, height),
                          "-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=60, check=True)
    return out.stdout


def difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def has_colour(frame, hex_colour, tolerance=24):
    want = tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
    return any(media_checks.near(tuple(frame[i:i + 3]), want, tolerance)
               for i in range(0, len(frame), 3))


class NativeClientOnScreen:
    """A native Wayland client showing the two-colour picture full screen, and
    the compositor's screenshot of it (`reference`)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="trelvanix-wayland-test-")
        picture = os.path.join(cls.work, "picture.png")
        # Two colours side by side: a mirrored or shifted picture differs too.
        subprocess.run(["convert", "-size", "960x1080", "xc:" + MAGENTA, "-size", "960x1080",
                        "xc:" + TEAL, "+append", picture], check=True, timeout=60)
        cls.client = subprocess.Popen(["weston-image", picture], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)

        def mapped():
            tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"],
                                             capture_output=True, timeout=30).stdout or b"{}")
            stack = [tree]
            while stack:
                node = stack.pop()
                if node.get("pid") == cls.client.pid and node.get("visible"):
                    return node
                stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
            return None
        try:
            wait_until("the Wayland client's window is mapped", mapped)
            subprocess.run(["swaymsg", "[pid=%d] fullscreen enable" % cls.client.pid],
                           capture_output=True, timeout=30, check=True)
            cls.reference = wait_until("the compositor shows the client's picture",
                                       cls.screenshot_with_picture)
        except BaseException:
            cls.client.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.terminate()
        cls.client.wait(timeout=30)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def screenshot_with_picture(cls):
        shot = os.path.join(cls.work, "screen.png")
        subprocess.run(["grim", "-o", "HEADLESS-1", shot], check=True, timeout=30)
        small = small_rgb(shot, *SMALL)
        if has_colour(small, MAGENTA) and has_colour(small, TEAL):
            return small
        return None


@unittest.skipUnless(on_wayland(), "needs the Wayland desktop of scripts/with-wayland.sh")
class WaylandMonitorTest(NativeClientOnScreen, unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.folder = os.path.join(self.home, "Videos", "Trelvanix")

    def console(self, env=None):
        console = Console(env=env or self.env)
        self.addCleanup(console.close)
        return console

    def monitor(self, console):
        # The pages learn the session from here (only X11 programs' windows are listed).
        self.assertEqual(console.call("ping")["ok"]["session"], "wayland")
        monitors = console.call("list_monitors")["ok"]
        self.assertEqual([(m["width"], m["height"], m["primary"]) for m in monitors],
                         [(1920, 1080, True)])
        return monitors[0]["id"]

    def start_args(self, source, profile):
        return {"sourceKind": "monitor", "sourceId": source, "includeMicrophone": False,
                "includeSystemAudio": False, "qualityProfile": profile, "crop": None}

    def test_monitor_recording_holds_the_native_client_frame_by_frame(self):
        console = self.console()
        source = self.monitor(console)
        # Twice: the second start of the same monitor goes through the portal
        # again (with the restore token of the first).
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                started = console.call("start_recording", self.start_args(source, "1080-30"),
                                       timeout=120)
                self.assertIn("ok", started, started)
                self.assertEqual(started["ok"]["phase"], "recording")
                time.sleep(3)
                stopped = console.call("stop_recording", timeout=120)
                self.assertIn("ok", stopped, stopped)
                summary = stopped["ok"]
                self.assertEqual((summary["width"], summary["height"]), (1920, 1080))

                packets = media_checks.video_packets(summary["outputPath"])
                self.assertEqual(len(packets), summary["framesWritten"])
                frame = media_checks.TICKS // 30
                gaps = [b[0] - a[0] for a, b in zip(packets, packets[1:])]
                self.assertGreaterEqual(min(gaps), frame)
                end = packets[-1][0] + frame
                self.assertEqual(summary["durationMs"], end // 10000)
                self.assertLessEqual(len(packets), 30 * end / media_checks.TICKS + 1)

                frames = media_checks.frames_small(summary["outputPath"], *SMALL)
                self.assertEqual(len(frames), len(packets))
                for index, picture in enumerate(frames):
                    # Not black: the client's two colours, and the screen as
                    # the compositor shows it.
                    self.assertTrue(has_colour(picture, MAGENTA) and has_colour(picture, TEAL),
                                    "frame %d lacks the client's picture" % index)
                    self.assertLess(difference(picture, self.reference), 12,
                                    "frame %d differs from the screen" % index)

    def test_start_without_a_portal_names_it_and_leaves_no_file(self):
        # A session bus of its own, on which no portal runs.
        bus_dir = tempfile.mkdtemp(prefix="trelvanix-bus-")
        self.addCleanup(shutil.rmtree, bus_dir, True)
        config = os.path.join(bus_dir, "bus.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=%s/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
""" % bus_dir)
        daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile",
                                   "--config-file=" + config])
        self.addCleanup(daemon.wait, 30)
        self.addCleanup(daemon.terminate)
        wait_until("the private session bus", lambda: os.path.exists(os.path.join(bus_dir, "bus")))
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % bus_dir)

        console = self.console(env)
        source = self.monitor(console)
        for profile in ("720-30", "1080-30"):
            with self.subTest(profile=profile):
                started = console.call("start_recording", self.start_args(source, profile),
                                       timeout=120)
                self.assertIn("err", started, started)
                self.assertIn(MISSING_PORTAL, started["err"])
                self.assertIn("xdg-desktop-portal", started["err"])
                status = console.call("get_recording_status")["ok"]
                self.assertEqual(status["phase"], "failed")
                self.assertEqual(status["error"], started["err"])
                files = os.listdir(self.folder) if os.path.isdir(self.folder) else []
                self.assertEqual(files, [])


if __name__ == "__main__":
    unittest.main()
