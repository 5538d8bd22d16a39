"""Capture of windows and monitors on the test display, through the command console."""

import os
import shutil
import subprocess
import time
import unittest

from console_driver import CONSOLE, Console

RED = (220, 30, 40)
BLUE = (20, 40, 200)
GREEN = (30, 200, 60)
YELLOW = (240, 220, 10)


def have_display():
    if not os.environ.get("DISPLAY") or shutil.which("xrandr") is None:
        return False
    try:
        import x11_windows
        x11_windows.TestDisplay().close()
        return True
    except (OSError, RuntimeError):
        return False


def fnv_of_solid(width, height, blue):
    """The read-back checksum of a picture whose every blue byte is `blue`."""
    value = 0xcbf29ce484222325
    for _ in range(height):
        for _ in range(0, width * 4, 64):
            value = ((value ^ blue) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def pixel(preview, x, y):
    offset = (y * preview["width"] + x) * 4
    return tuple(preview["rgba"][offset:offset + 4])


@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
@unittest.skipUnless(have_display(), "no X display with xrandr")
class CaptureOnDesktop(unittest.TestCase):

    def setUp(self):
        import x11_windows
        self.x = x11_windows.TestDisplay()
        self.windows = []
        self.console = Console()
        # Its main window first, so the test windows stay above it with or
        # without a window manager.
        self.main_window = self.console.wait_for_main_window(self.x)
        # The pointer is drawn into captures: keep it off the test windows.
        self.park_pointer()

    def tearDown(self):
        self.console.close()
        for window in self.windows:
            self.x.destroy(window)
        self.x.close()

    def park_pointer(self):
        monitors = self.x.monitors()
        right = max(m[2] + m[4] for m in monitors)
        bottom = max(m[3] + m[5] for m in monitors)
        self.x.warp_pointer(right - 1, bottom - 1)

    def window(self, *args, **kwargs):
        window = self.x.create_window(*args, **kwargs)
        self.windows.append(window)
        return window

    def capture(self, command, kind, source_id):
        return self.console.call(command, {"sourceKind": kind, "sourceId": source_id})

    def ok(self, answer):
        self.assertIn("ok", answer, answer.get("err"))
        return answer["ok"]

    def test_covered_window_is_described_probed_and_previewed_in_its_own_colour(self):
        red = self.window(100, 100, 320, 240, RED, title="janela vermelha",
                          utf8_title="Janela de teste — vermelha")
        # Covers the red window completely.
        self.window(50, 50, 500, 400, BLUE)
        source = "window:%d" % red

        description = self.ok(self.capture("prepare_capture_source", "window", source))
        self.assertEqual(description, {"id": source, "kind": "window",
                                       "displayName": "Janela de teste — vermelha",
                                       "width": 320, "height": 240, "captureSupported": True})

        probe = self.ok(self.capture("probe_capture_source", "window", source))
        self.assertEqual(probe["sourceId"], source)
        self.assertEqual((probe["width"], probe["height"]), (320, 240))
        self.assertEqual(probe["pixelFormat"], "BGRA8")
        self.assertGreaterEqual(probe["framesReceived"], 1)
        self.assertTrue(1 <= probe["texturesRead"] <= min(3, probe["framesReceived"]))
        self.assertEqual(probe["bytesRead"], probe["texturesRead"] * 320 * 240 * 4)
        self.assertGreaterEqual(probe["durationMs"], 1250)
        # Every copy is the same solid picture, so the copies' checksums cancel in pairs.
        expected = fnv_of_solid(320, 240, RED[2]) if probe["texturesRead"] % 2 else 0
        self.assertEqual(probe["checksum"], expected)

        preview = self.ok(self.capture("capture_source_preview", "window", source))
        self.assertEqual((preview["width"], preview["height"]), (320, 240))
        self.assertEqual(len(preview["rgba"]), 320 * 240 * 4)
        colours = {tuple(preview["rgba"][i:i + 4]) for i in range(0, len(preview["rgba"]), 4)}
        self.assertEqual(colours, {RED + (255,)})

    def test_a_window_a_window_manager_may_frame_is_captured_without_its_frame(self):
        red = self.window(200, 200, 300, 200, RED, utf8_title="Janela gerenciada", managed=True)
        source = "window:%d" % red
        description = self.ok(self.capture("prepare_capture_source", "window", source))
        self.assertEqual(description["displayName"], "Janela gerenciada")
        preview = self.ok(self.capture("capture_source_preview", "window", source))
        self.assertEqual((preview["width"], preview["height"]),
                         (description["width"], description["height"]))
        colours = {tuple(preview["rgba"][i:i + 4]) for i in range(0, len(preview["rgba"]), 4)}
        self.assertEqual(colours, {RED + (255,)})

    def test_window_title_from_wm_name_and_an_untitled_window(self):
        titled = self.window(40, 40, 120, 90, GREEN, title="Relatório")
        untitled = self.window(200, 40, 120, 90, GREEN)
        for window, name in ((titled, "Relatório"), (untitled, "")):
            description = self.ok(self.capture("prepare_capture_source", "window",
                                               "window:%d" % window))
            self.assertEqual(description["displayName"], name)

    def test_pointer_over_the_window_is_drawn_into_the_picture(self):
        red = self.window(300, 300, 200, 160, RED)
        self.x.warp_pointer(300 + 100, 300 + 80)
        preview = self.ok(self.capture("capture_source_preview", "window", "window:%d" % red))
        around = [pixel(preview, x, y) for x in range(90, 120) for y in range(70, 100)]
        self.assertTrue(any(p != RED + (255,) for p in around))
        self.assertEqual(pixel(preview, 5, 5), RED + (255,))

    def test_window_that_changes_size_during_the_probe_reports_its_new_size(self):
        red = self.window(100, 100, 300, 200, RED)
        call = self.console.send("probe_capture_source",
                                 {"sourceKind": "window", "sourceId": "window:%d" % red})
        time.sleep(0.3)
        self.x.resize(red, 360, 240)
        probe = self.ok(self.console.wait(call))
        self.assertEqual((probe["width"], probe["height"]), (360, 240))

    def test_unmapped_window_sends_no_frame(self):
        hidden = self.window(100, 100, 200, 150, RED, mapped=False)
        answer = self.capture("probe_capture_source", "window", "window:%d" % hidden)
        self.assertEqual(answer.get("err"), "A sessão iniciou, mas nenhum frame chegou. A fonte "
                                            "pode estar protegida, fechada ou indisponível.")
        answer = self.capture("capture_source_preview", "window", "window:%d" % hidden)
        self.assertEqual(answer.get("err"), "A fonte não enviou uma imagem para a prévia.")

    def test_ids_naming_no_window_fail_the_item(self):
        gone = self.x.create_window(10, 10, 50, 50, RED)
        self.x.destroy(gone)
        for source in ("window:-12", "window:%d" % gone):
            for command in ("prepare_capture_source", "probe_capture_source",
                            "capture_source_preview"):
                answer = self.capture(command, "window", source)
                self.assertEqual(answer.get("err"), "O sistema recusou a operação de captura: "
                                 "BadWindow (invalid Window parameter) (0x80070578)",
                                 (command, source))
        # The console (and its X connections) survived all of it.
        self.assertIn("ok", self.console.call("ping"))

    def test_frames_come_when_the_source_changes(self):
        still = self.window(700, 100, 200, 150, GREEN)
        here = os.path.dirname(os.path.abspath(__file__))
        animator = subprocess.Popen(["python3", os.path.join(here, "x11_windows.py"), "animate",
                                     "300", "200"], stdout=subprocess.PIPE, text=True)
        try:
            pid, moving = (int(v) for v in animator.stdout.readline().split())
            changing = self.ok(self.capture("probe_capture_source", "window", "window:%d" % moving))
            self.assertGreaterEqual(changing["framesReceived"], 3)
            self.assertEqual(changing["texturesRead"], 3)
            steady = self.ok(self.capture("probe_capture_source", "window", "window:%d" % still))
            self.assertLessEqual(steady["framesReceived"], 3)
            # On a monitor, only changes inside its rectangle count. The
            # program's own page spans both monitors and repaints while it
            # loads, so it leaves the screen first.
            self.x.unmap(self.main_window)
            monitors = self.x.monitors()
            first = self.ok(self.capture("probe_capture_source", "monitor", monitors[0][0]))
            self.assertGreaterEqual(first["framesReceived"], 3)
            for source, name, mx, my, width, height in monitors[1:]:
                if mx >= 300 or my >= 200:
                    other = self.ok(self.capture("probe_capture_source", "monitor", source))
                    self.assertLessEqual(other["framesReceived"], 3, name)
        finally:
            animator.kill()
            animator.wait()
            animator.stdout.close()

    def test_a_window_unmapped_or_destroyed_while_captured_ends_nothing(self):
        # Whether the capture saw the window before it went depends on timing;
        # what must hold is an answer of the Part's kinds and a live console.
        for action in ("unmap", "destroy"):
            window = self.x.create_window(100, 100, 300, 200, RED)
            if action == "unmap":
                self.windows.append(window)
            call = self.console.send("probe_capture_source",
                                     {"sourceKind": "window", "sourceId": "window:%d" % window})
            time.sleep(0.3)
            getattr(self.x, action)(window)
            answer = self.console.wait(call)
            if "ok" in answer:
                self.assertGreaterEqual(answer["ok"]["framesReceived"], 1)
            else:
                self.assertIn(answer["err"], (
                    "A sessão iniciou, mas nenhum frame chegou. A fonte pode estar protegida, "
                    "fechada ou indisponível.",
                    "O sistema recusou a operação de captura: BadWindow (invalid Window "
                    "parameter) (0x80070578)"))
        self.assertIn("ok", self.console.call("ping"))

    def test_each_monitor_is_described_probed_and_previewed(self):
        monitors = self.x.monitors()
        self.assertGreaterEqual(len(monitors), 1)
        colours = [GREEN, YELLOW, BLUE, RED]
        for index, (source, name, mx, my, width, height) in enumerate(monitors):
            colour = colours[index % len(colours)]
            # A window filling the monitor's middle, in the monitor's own colour.
            self.window(mx + width // 4, my + height // 4, width // 2, height // 2, colour)
        for index, (source, name, mx, my, width, height) in enumerate(monitors):
            colour = colours[index % len(colours)]
            description = self.ok(self.capture("prepare_capture_source", "monitor", source))
            self.assertEqual(description, {"id": source, "kind": "monitor", "displayName": name,
                                           "width": width, "height": height,
                                           "captureSupported": True})
            probe = self.ok(self.capture("probe_capture_source", "monitor", source))
            self.assertEqual((probe["width"], probe["height"]), (width, height))
            self.assertGreaterEqual(probe["framesReceived"], 1)
            self.assertEqual(probe["bytesRead"], probe["texturesRead"] * width * height * 4)

            preview = self.ok(self.capture("capture_source_preview", "monitor", source))
            factor = min(960 / width, 540 / height, 1.0)
            self.assertEqual((preview["width"], preview["height"]),
                             (int(width * factor + 0.5), int(height * factor + 0.5)))
            w, h = preview["width"], preview["height"]
            self.assertEqual(pixel(preview, w // 2, h // 2), colour + (255,), name)
            # The corners are outside the window: not its colour.
            self.assertNotEqual(pixel(preview, 2, 2), colour + (255,), name)
            self.assertNotEqual(pixel(preview, w - 3, h - 3), colour + (255,), name)

    def test_every_listed_monitor_and_window_can_be_captured_at_its_size(self):
        self.window(100, 100, 240, 180, GREEN, utf8_title="Lista e captura")
        monitors = self.ok(self.console.call("list_monitors"))
        self.assertEqual({m["id"] for m in monitors}, {m[0] for m in self.x.monitors()})
        windows = self.ok(self.console.call("list_windows"))
        for entry in monitors + windows:
            description = self.ok(self.capture("prepare_capture_source", entry["kind"],
                                               entry["id"]))
            if entry["kind"] == "monitor":
                self.assertEqual((description["width"], description["height"]),
                                 (entry["width"], entry["height"]), entry)

    def test_monitor_ids_that_name_no_monitor(self):
        answer = self.capture("prepare_capture_source", "monitor", "monitor:4000000")
        self.assertTrue(answer.get("err", "").startswith(
            "O sistema recusou a operação de captura: "), answer)
        self.assertTrue(answer["err"].endswith("(0x80070057)"), answer)
        answer = self.capture("probe_capture_source", "monitor", "window:5")
        self.assertEqual(answer.get("err"),
                         "O identificador da fonte não corresponde ao tipo selecionado.")


if __name__ == "__main__":
    unittest.main()
