"""The webcam in the real program with the engine's fake cameras: the main
window's controls, the floating webcam window, the camera in a recording, the
stage camera of Apresentação and the take-over of an open window at start-up."""

import time
import unittest

import harness
import webcam_support as ws
from harness import PageTest, wait_for


@harness.skip_unless_runnable
class RealWebcam(PageTest):
    session_env = ws.session_env()

    @classmethod
    def setUpClass(cls):
        cls.compositor = ws.Compositor().start()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.compositor.stop()

    def setUp(self):
        super().setUp()
        ws.load(self.s)
        self.s.wait("return document.getElementById('camera-select').options.length > 1",
                    "the camera list")
        ws.wait_webcam(self.s, ws.OFF)

    def tearDown(self):
        ws.close_webcam(self.s)

    def turn_on(self):
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, dict(ws.ON, permission="Permitida e funcionando"))
        self.assertEqual(self.s.status(), ("Webcam ativa",
                                           "A câmera está em uma janela livre e sempre acima.",
                                           "Pronto"))
        self.s.switch_to(harness.WEBCAM_TITLE)
        view = ws.wait_playing(self.s)
        self.s.main()
        return view

    def test_cameras_are_listed_and_their_ids_are_shared_by_both_windows(self):
        s = self.s
        engine = s.js_async("return (await navigator.mediaDevices.enumerateDevices())"
                            ".filter((d) => d.kind === 'videoinput').map((d) => [d.deviceId, d.label]);")
        options = ws.camera_options(s)
        self.assertEqual(options[0], ["", "Câmera padrão do sistema"])
        self.assertEqual(options[1:], [[value, label or "Câmera %d" % (i + 1)]
                                       for i, (value, label) in enumerate(engine)])
        # Ids and names come once the page may use a camera: ask for one here.
        s.js("window.__asked = navigator.mediaDevices.getUserMedia({video: true})"
             ".then((m) => { m.getTracks().forEach((t) => t.stop()); return 'ok'; }, (e) => e.name)"
             ".then((v) => { window.__asked_done = true; return v; });")
        ws.allow_camera(s, "window.__asked_done === true")
        self.assertEqual(s.js_async("return await window.__asked;"), "ok")
        named = s.js_async("return (await navigator.mediaDevices.enumerateDevices())"
                           ".filter((d) => d.kind === 'videoinput').map((d) => [d.deviceId, d.label]);")
        self.assertGreaterEqual(len(named), 2, named)
        self.assertTrue(all(value and label for value, label in named), named)
        # The main page's id opens that very camera in the webcam window.
        chosen, label = named[-1]
        ws.invoke(s, "open_webcam_overlay", {"deviceId": chosen, "mirrored": True})
        s.switch_to(harness.WEBCAM_TITLE)
        view = ws.wait_playing(s)
        self.assertEqual(view["deviceId"], chosen)
        self.assertEqual([view["track"]["deviceId"], view["track"]["label"]], [chosen, label])

    def test_the_window_shows_the_chosen_camera_mirrored_and_follows_a_change(self):
        s = self.s
        view = self.turn_on()
        # The default camera: no id in the address, the picture mirrored.
        self.assertEqual(view["deviceId"], None)
        self.assertEqual(view["mirrored"], "true")
        self.assertIn("mirrored", view["classes"])
        s.switch_to(harness.WEBCAM_TITLE)
        cameras = s.js_async("return (await navigator.mediaDevices.enumerateDevices())"
                             ".filter((d) => d.kind === 'videoinput').map((d) => d.deviceId);")
        self.assertGreaterEqual(len(cameras), 2, cameras)
        first = view["track"]["deviceId"]
        s.switch_to(harness.WEBCAM_TITLE)
        s.screenshot("webcam-window-page")
        x, y, width, height = ws.geometry(ws.window_ids(harness.WEBCAM_TITLE)[0])
        self.assertEqual((width, height), (360, 230))
        ws.save_screen("webcam-window-desktop", x - 20, y - 20, width + 40, height + 40)
        # A picture, not a flat status layer: the middle of the window varies,
        # once the playing camera has reached the screen (a busy machine's
        # compositor shows it later than the page says it plays).
        def colours_in_the_middle():
            middle = ws.grab(x + 40, y + 60, width - 80, height - 100)
            return len(set(middle[i:i + 3] for i in range(0, len(middle), 3)))
        wait_for(lambda: colours_in_the_middle() > 8,
                 lambda: "a camera picture in the window (%d colours)" % colours_in_the_middle())
        s.js("window.__first_page = true;")

        # A camera change while on opens a new window with the new id.
        s.main()
        second = next(c for c in cameras if c != first)
        s.js("document.getElementById('camera-select').add(new Option('Outra', arguments[0]));",
             second)
        ws.choose_camera(s, second)
        s.switch_to(harness.WEBCAM_TITLE)
        wait_for(lambda: ws.overlay_view(s)["deviceId"] == second and
                 not s.js("return window.__first_page === true;"),
                 "the webcam window with the camera %r" % second)
        view = ws.wait_playing(s)
        self.assertEqual(view["track"]["deviceId"], second)
        s.main()
        ws.wait_webcam(s, ws.ON)

        # So does the mirror.
        ws.set_mirror(s, False)
        s.switch_to(harness.WEBCAM_TITLE)
        wait_for(lambda: ws.overlay_view(s)["mirrored"] == "false", "an unmirrored webcam window")
        view = ws.wait_playing(s)
        self.assertNotIn("mirrored", view["classes"])
        self.assertEqual(view["deviceId"], second)
        s.main()
        ws.set_mirror(s, True)
        ws.wait_webcam(s, ws.ON)

    def test_turning_off_closes_the_window_and_stops_its_camera(self):
        s = self.s
        self.turn_on()
        s.switch_to(harness.WEBCAM_TITLE)
        self.assertGreaterEqual(ws.mark_tracks(s), 1)
        looks = s.js("const shell = getComputedStyle(document.querySelector('.camera-shell'));"
                     "return [shell.borderTopLeftRadius,"
                     " getComputedStyle(document.getElementById('overlay-video')).transform];")
        x, y, _, _ = ws.geometry(ws.window_ids(harness.WEBCAM_TITLE)[0])
        corner = ws.grab(x + 1, y + 1, 1, 1)
        s.main()
        s.click("#webcam-quick-toggle")
        ws.wait_webcam(s, dict(ws.OFF, permission="Permitida e funcionando"))
        self.assertEqual(s.status(), ("Webcam desligada", "A janela da câmera foi fechada.", "Pronto"))
        ws.wait_webcam_closed(s)
        s.main()
        wait_for(lambda: ws.stopped_tracks(s) >= 1, "the closed window's camera to stop")
        if looks[0] not in ("", "0px"):
            # With the window sheet: rounded corners that show what lies behind (a
            # compositing manager runs), and a picture flipped left to right.
            for colour in [(0x07, 0x13, 0x1F), (0xFF, 0xCC, 0x00)]:  # the shell, its border
                self.assertGreater(ws.mean_difference(corner[:3], bytes(colour)), 40, corner)
            self.assertTrue(looks[1].startswith("matrix(-1"), looks)

    def test_the_toggles_follow_the_window_however_it_closes(self):
        s = self.s
        closes = {
            "its own button": lambda: s.click("#overlay-close"),
            "its title bar or the window manager":
                lambda: ws.request_close(ws.window_ids(harness.WEBCAM_TITLE)[0]),
        }
        for how, close in closes.items():
            with self.subTest(closed_by=how):
                self.turn_on()
                s.switch_to(harness.WEBCAM_TITLE)
                ws.mark_tracks(s)
                close()
                ws.wait_webcam_closed(s)
                s.main()
                wait_for(lambda: ws.stopped_tracks(s) >= 1, "the closed window's camera to stop")
                ws.wait_webcam(s, dict(ws.OFF, permission="Permitida e funcionando"))
                self.assertEqual(s.status(), ("Webcam desligada", "A janela da câmera foi fechada.",
                                              "Pronto"))
                # One press turns it on again, in a new window.
                self.turn_on()
                s.click("#quick-webcam")
                ws.wait_webcam(s, dict(ws.OFF, permission="Permitida e funcionando"))
                ws.wait_webcam_closed(s)
                s.main()

    def test_once_used_the_cameras_are_listed_with_their_own_ids_and_the_second_opens(self):
        s = self.s
        self.turn_on()

        def listed():
            options = ws.camera_options(s)[1:]
            values = [value for value, _ in options]
            return len(options) >= 2 and all(values) and len(set(values)) == len(values) and options
        options = wait_for(listed, "the cameras listed with their own ids (now %r)"
                           % (ws.camera_options(s),))
        self.assertTrue(all(label for _, label in options), options)
        second, label = options[1]
        ws.choose_camera(s, second)
        s.switch_to(harness.WEBCAM_TITLE)
        wait_for(lambda: ws.overlay_view(s)["deviceId"] == second, "the webcam window with %r" % second)
        view = ws.wait_playing(s)
        self.assertEqual([view["track"]["deviceId"], view["track"]["label"]], [second, label])
        s.main()
        ws.wait_webcam(s, ws.ON)
        # The choice is kept when the list is read again.
        s.js_async("await navigator.mediaDevices.enumerateDevices();"
                   "navigator.mediaDevices.dispatchEvent(new Event('devicechange'));")
        wait_for(lambda: s.js("return document.getElementById('camera-select').value;") == second
                 and listed(), "the chosen camera kept after the list is read again")

    def test_an_open_window_is_taken_over_at_start_up(self):
        s = self.s
        self.turn_on()
        s.switch_to(harness.WEBCAM_TITLE)
        s.js("window.__kept = true;")
        s.main()
        ws.load(s)
        ws.wait_webcam(s, ws.ON)
        self.assertTrue(ws.webcam_open(s))
        s.switch_to(harness.WEBCAM_TITLE)
        # Raised again at most, never opened anew.
        self.assertTrue(s.js("return window.__kept === true;"))
        s.main()
        s.click("#webcam-quick-toggle")
        ws.wait_webcam(s, ws.OFF)
        ws.wait_webcam_closed(s)

    def test_a_monitor_recording_shows_the_webcam_window(self):
        s = self.s
        self.turn_on()
        window = ws.window_ids(harness.WEBCAM_TITLE)[0]
        wx, wy, ww, wh = ws.geometry(window)
        monitors = ws.invoke(s, "list_monitors")["ok"]
        monitor = next(m for m in monitors if m["x"] <= wx + ww // 2 < m["x"] + m["width"]
                       and m["y"] <= wy + wh // 2 < m["y"] + m["height"])
        area_of_window = (wx, wy, ww, wh)
        started = ws.invoke(s, "start_recording", {
            "sourceKind": "monitor", "sourceId": monitor["id"], "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": "720-30", "crop": None})
        self.assertIn("ok", started, started)
        try:
            # The window is drawn on screen a moment after its page plays.
            shown = wait_for(lambda: (lambda area: area if len(set(area)) > 8 else None)(
                ws.grab(*area_of_window)), "the webcam window drawn on the screen")
            time.sleep(0.5)
        finally:
            summary = ws.invoke(s, "stop_recording")
        self.assertIn("ok", summary, summary)
        path = summary["ok"]["outputPath"]
        try:
            ws.close_webcam(s)
            time.sleep(0.3)
            hidden = ws.grab(*area_of_window)
            # A frame from after the window was seen drawn (the file's last half second).
            after = max(0.0, summary["ok"]["durationMs"] / 1000 - 0.3)
            frame = ws.video_frame(path, after, monitor["width"], monitor["height"])
            row = monitor["width"] * 3
            left = (wx - monitor["x"]) * 3
            area = b"".join(frame[(wy - monitor["y"] + r) * row + left:
                                  (wy - monitor["y"] + r) * row + left + ww * 3]
                            for r in range(wh))
            self.assertGreater(ws.mean_difference(shown, hidden), 10,
                               "the window looks like what lies behind it")
            # The camera's clock moves on between the frame and the grab: close, not equal.
            self.assertLess(ws.mean_difference(area, shown), ws.mean_difference(area, hidden) / 2,
                            "the recorded frame does not show the webcam window")
        finally:
            ws.invoke(s, "discard_recording", {"sourcePath": path})

    def test_apresentacao_moves_the_camera_onto_the_stage_and_back(self):
        s = self.s
        self.turn_on()
        if not ws.modes_built(s):
            self.skipTest("the capture mode switch is not built in this page")
        ws.allow_camera(s, "(() => { const l = document.getElementById('presentation-webcam-layer');"
                        " const v = document.getElementById('presentation-webcam-video');"
                        " return !l.hidden && v.videoWidth > 0 && !v.paused; })()")
        ws.wait_webcam_closed(s)
        s.main()
        ws.wait_webcam(s, ws.ON)
        layer = s.js("const l = document.getElementById('presentation-webcam-layer');"
                     "return [Array.from(l.classList), l.getBoundingClientRect().toJSON(),"
                     " document.getElementById('presentation-stage').getBoundingClientRect().toJSON()];")
        self.assertIn("mirrored", layer[0])
        self.drag_layer(layer[1], layer[2])
        # Double-click toggles the whole stage.
        s.js("document.getElementById('presentation-webcam-layer')"
             ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));")
        self.assertTrue(s.js("return document.getElementById('presentation-webcam-layer')"
                             ".classList.contains('expanded');"))
        s.js("document.getElementById('presentation-webcam-layer')"
             ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));")
        self.assertFalse(s.js("return document.getElementById('presentation-webcam-layer')"
                              ".classList.contains('expanded');"))
        s.js("window.__stage_stream = document.getElementById('presentation-webcam-video').srcObject;")
        ws.click_mode(s, "Tela")
        s.switch_to(harness.WEBCAM_TITLE)
        ws.wait_playing(s)
        s.main()
        self.assertTrue(s.js("return document.getElementById('presentation-webcam-layer').hidden &&"
                             " window.__stage_stream.getTracks().every((t) => t.readyState === 'ended');"))

    def drag_layer(self, box, stage):
        """Drags the layer's handle far past the stage's top-left corner."""
        s = self.s
        s.js("""
            const handle = document.querySelector('.presentation-webcam-handle');
            const at = (x, y, type) => handle.dispatchEvent(new PointerEvent(type, {
              bubbles: true, pointerId: 7, clientX: x, clientY: y, isPrimary: true}));
            const r = handle.getBoundingClientRect();
            at(r.left + 2, r.top + 2, 'pointerdown');
            at(-500, -500, 'pointermove');
            at(-500, -500, 'pointerup');""")
        where = s.js("const l = document.getElementById('presentation-webcam-layer');"
                     "return [l.style.left, l.style.top, l.style.right, l.style.bottom];")
        self.assertEqual(where, ["0px", "0px", "auto", "auto"])


if __name__ == "__main__":
    unittest.main()
