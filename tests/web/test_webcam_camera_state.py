"""The webcam's state is its camera's, in the real program: the toggles, the
status and the settings say "on" only once the camera's picture is shown; with
no camera on the machine, a camera that fails to open or one that stops, the
page says which and the toggles turn off; and the window opened right after it
was closed opens every time."""

import harness
import webcam_support as ws
from harness import PageTest, wait_for

OPEN_FAILED = "Não foi possível abrir a webcam"
NO_CAMERA = "Nenhuma câmera foi encontrada."
FAILED_CONTROLS = dict(ws.OFF, permission="Bloqueada ou indisponível")
SHOWN_CONTROLS = dict(ws.ON, permission="Permitida e funcionando")

# Notes whether any control or text ever says the webcam is on, from now on.
WATCH_ON = """
window.__saidOn = [];
const note = () => {
  const said = [];
  if (document.getElementById('webcam-quick-toggle').getAttribute('aria-pressed') === 'true') said.push('toggle');
  if (document.getElementById('webcam-toggle').getAttribute('aria-checked') === 'true') said.push('switch');
  if (document.getElementById('quick-webcam').classList.contains('active')) said.push('tile');
  if (document.getElementById('camera-permission-status').textContent.includes('funcionando')) said.push('settings');
  if (document.getElementById('record-title')?.textContent === 'Webcam ativa') said.push('dock');
  if (said.length) window.__saidOn.push(said.join(','));
};
window.__watchOn?.disconnect();
window.__watchOn = new MutationObserver(note);
window.__watchOn.observe(document.body, {subtree: true, attributes: true, childList: true,
                                         characterData: true});
document.getElementById('camera-permission-status').textContent = '';
"""


def press_webcam(session):
    """The workspace's webcam tile, pressed; a failure opens the settings
    drawer over it, so the press goes to the element itself."""
    session.js("document.getElementById('quick-webcam').click();")


def stage_track_ends(session):
    """Ends the stage camera's track as an unplugged camera does."""
    session.js("const v = document.getElementById('presentation-webcam-video');"
               "v.srcObject.getVideoTracks()[0].dispatchEvent(new Event('ended'));")


class CameraStateTest(PageTest):

    def setUp(self):
        super().setUp()
        ws.set_overlay_prelude(self.s, None)
        ws.load(self.s)
        ws.wait_webcam(self.s, ws.OFF)

    def tearDown(self):
        self.s.main()
        ws.set_overlay_prelude(self.s, None)
        ws.close_webcam(self.s)
        ws.click_mode(self.s, "Tela")

    def turn_on_and_fail(self, text, title=OPEN_FAILED):
        """Turns the webcam on and waits for the failure: nothing said "on"
        meanwhile, the status names the cause and no webcam window is left."""
        s = self.s
        s.js(WATCH_ON)
        press_webcam(s)
        ws.wait_webcam(s, FAILED_CONTROLS)
        self.assertEqual(s.status(), (title, text, "Erro"))
        self.assertEqual(s.js("return window.__saidOn;"), [])
        ws.wait_webcam_closed(s)

    def turn_on(self):
        s = self.s
        press_webcam(s)
        ws.wait_webcam(s, SHOWN_CONTROLS)
        self.assertEqual(s.status()[0], "Webcam ativa")

    def in_presentation(self):
        if not ws.modes_built(self.s):
            self.skipTest("the capture mode switch is not built")


@harness.skip_unless_runnable
class NoCamera(CameraStateTest):
    session_env = ws.session_env(cameras=False)

    def test_with_no_camera_the_page_says_so_and_the_toggles_turn_off(self):
        with self.subTest(place="the webcam window"):
            self.turn_on_and_fail(NO_CAMERA)
        with self.subTest(place="the stage of Apresentação"):
            self.in_presentation()
            self.turn_on_and_fail(NO_CAMERA)
            self.assertTrue(self.s.js(
                "return document.getElementById('presentation-webcam-layer').hidden;"))


@harness.skip_unless_runnable
class FailingCamera(CameraStateTest):
    session_env = ws.session_env()

    def test_a_camera_that_fails_or_stops_turns_the_webcam_off_and_says_why(self):
        s = self.s
        in_use = s.source_function("camera_errors.js", "camera_failure_text",
                                   {"name": "NotReadableError"})
        cases = [
            ("in use", "NotReadableError", in_use),
            # The engine's own text for a failure of its own stays out.
            ("no camera by the engine's word", "NotFoundError", NO_CAMERA),
        ]
        for case, name, text in cases:
            with self.subTest(camera=case):
                ws.set_overlay_prelude(s, """
                    Object.defineProperty(MediaDevices.prototype, 'getUserMedia', {
                      configurable: true,
                      value: () => Promise.reject(Object.assign(new Error('engine text'),
                                                                {name: %r}))});""" % name)
                self.turn_on_and_fail(text)
        ws.set_overlay_prelude(s, None)

        with self.subTest(camera="stops in the webcam window"):
            self.turn_on()
            s.switch_to(harness.WEBCAM_TITLE)
            ws.wait_playing(s)
            # After the answer: the window is closed as soon as it tells.
            s.js("setTimeout(() => window.__TRELVANIX_WEBCAM_STREAM__.getVideoTracks()[0]"
                 ".dispatchEvent(new Event('ended')), 0);")
            s.main()
            ws.wait_webcam(s, FAILED_CONTROLS)
            self.assertEqual(s.status(), ("Webcam interrompida",
                                          "O dispositivo deixou de fornecer imagem.", "Erro"))
            ws.wait_webcam_closed(s)

        with self.subTest(camera="stops on the stage"):
            self.in_presentation()
            self.turn_on()
            stage_track_ends(s)
            ws.wait_webcam(s, FAILED_CONTROLS)
            self.assertEqual(s.status(), ("Webcam interrompida",
                                          "O dispositivo deixou de fornecer imagem.", "Erro"))
            self.assertTrue(s.js("return document.getElementById('presentation-webcam-layer').hidden;"))

    def test_turned_on_right_after_it_was_turned_off_it_opens_every_time(self):
        s = self.s
        self.turn_on()
        for attempt in range(30):
            # Off, and on again the moment the controls take a press.
            s.js_async("""
                const tile = document.getElementById('quick-webcam');
                const quick = document.getElementById('webcam-quick-toggle');
                tile.click();
                const deadline = performance.now() + 30000;
                while (tile.disabled || quick.getAttribute('aria-pressed') !== 'false') {
                  if (performance.now() > deadline) throw new Error('the webcam never turned off');
                  await new Promise((resolve) => setTimeout(resolve, 2));
                }
                tile.click();""")
            wait_for(lambda: s.js("return document.getElementById('quick-webcam').disabled;") is False
                     and ws.webcam_texts(s)["pressed"] == "true" or s.status()[2] == "Erro",
                     "the webcam on again (attempt %d)" % attempt)
            self.assertEqual(s.status()[:2], ("Webcam ativa",
                                              "A câmera está em uma janela livre e sempre acima."),
                             "attempt %d" % attempt)
            ws.wait_webcam(s, SHOWN_CONTROLS)
        s.switch_to(harness.WEBCAM_TITLE)
        ws.wait_playing(s)
        s.main()


if __name__ == "__main__":
    import unittest
    unittest.main()
