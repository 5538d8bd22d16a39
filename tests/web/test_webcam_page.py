"""The floating webcam window's own page: its settings, the always-on-top
requests, the camera's time limit, the failure texts, the close button and
the drag bar. The window is the real one; its camera request and its window
operations are scripted where a case needs it."""

import unittest

import harness
import webcam_support as ws
from harness import PageTest, wait_for

TIMEOUT_TEXT = ("A câmera não respondeu em 12 segundos. Verifique a permissão de câmera do sistema "
                "e feche outros aplicativos que possam estar usando o dispositivo.")

# The camera request replaced: every request is recorded; `plan` answers them
# in order ({reject: name} or {stream: true} or {never: true} or {late: ms}).
CAMERA = """
const plan = %s;
window.__requests = [];
window.__requestTimes = [];
window.__lateStopped = 0;
const fake = () => {
  const canvas = document.createElement('canvas');
  canvas.width = 32; canvas.height = 24;
  const stream = canvas.captureStream(5);
  canvas.getContext('2d').fillRect(0, 0, 32, 24);
  window.__canvas = canvas;
  return stream;
};
Object.defineProperty(MediaDevices.prototype, 'getUserMedia', {configurable: true, value: (constraints) => {
  const step = plan[Math.min(window.__requests.length, plan.length - 1)];
  window.__requests.push(constraints);
  window.__requestTimes.push(performance.now());
  if (step.reject) {
    const error = new Error('recusado: ' + step.reject);
    error.name = step.reject;
    return Promise.reject(error);
  }
  if (step.never) return new Promise(() => {});
  if (step.late) {
    return new Promise((resolve) => setTimeout(() => resolve({
      getTracks: () => [{stop: () => { window.__lateStopped += 1; }}]}), step.late));
  }
  return Promise.resolve(fake());
}});
"""

NO_CAPTURE = ("Object.defineProperty(Navigator.prototype, 'mediaDevices', {configurable: true, get() { return undefined; }});"
              "Object.defineProperty(navigator, 'mediaDevices', {configurable: true, value: undefined});")


def address(search, record):
    """A prelude part: the page's address and start-up record as if the start-up
    script had left them so (it runs after the prelude, before the page)."""
    import json
    return """
Object.defineProperty(window, '__TRELVANIX_WEBCAM_CONFIG__', {configurable: true, set() {},
  get() { return %s; }});
document.addEventListener('readystatechange', () => {
  if (document.readyState === 'interactive') history.replaceState(null, '', location.pathname + %s);
});
""" % ("undefined" if record is None else json.dumps(record), json.dumps(search))


def camera(*plan):
    import json
    return CAMERA % json.dumps(list(plan))


@harness.skip_unless_runnable
class WebcamPage(PageTest):
    session_env = ws.session_env()
    loads = 0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session.main()
        ws.invoke(cls.session, "open_webcam_overlay", {"deviceId": "camera-x", "mirrored": True})

    def setUp(self):
        self.s = self.session
        self.s.switch_to(harness.WEBCAM_TITLE)

    def load(self, prelude=None, search=None, answers=None):
        """Reloads the window's page with a scripted bridge (window operations
        answered without acting) and a prelude; `search` rewrites the address
        the start-up script leaves (None keeps it)."""
        if search is not None:
            prelude = (prelude or "") + address(search, None)
        case = {"label": "webcam-overlay", "forward": False, "answers": dict({
            "plugin:window|set_always_on_top": {"resolve": None},
            "plugin:window|start_dragging": {"resolve": None},
            "plugin:window|close": {"resolve": None},
        }, **(answers or {}))}
        WebcamPage.loads += 1
        prelude = "window.__load = %d;\n" % WebcamPage.loads + (prelude or "")
        ws.load(self.s, case, prelude)
        self.s.wait("return window.__load === %d && document.readyState === 'complete'"
                    " && document.getElementById('overlay-video') !== null;" % WebcamPage.loads,
                    "the webcam page")

    def status(self):
        return self.s.js("const s = document.getElementById('camera-status');"
                         "return s.hidden ? null : Array.from(s.children, (c) => c.tagName.toLowerCase()"
                         " + ':' + c.textContent);")

    def wait_status(self, expected, timeout=harness.TIMEOUT):
        return wait_for(lambda: self.status() == expected,
                        "the status %r (now %r)" % (expected, self.status()), timeout)

    def test_settings_from_the_address_and_the_start_up_record(self):
        # (address, start-up record or None, mirrored, first request's device)
        cases = [
            ("?mirrored=false", None, False, None),
            ("?mirrored=", None, True, None),
            ("?mirrored=0&deviceId=cam-q", None, True, "cam-q"),
            ("", None, True, None),
            ("", {"deviceId": "cam-g", "mirrored": False}, False, "cam-g"),
            ("?deviceId=", {"deviceId": "cam-g", "mirrored": True}, True, "cam-g"),
            ("?mirrored=true", {"deviceId": "", "mirrored": False}, True, None),
        ]
        for search, record, mirrored, device in cases:
            with self.subTest(search=search, record=record):
                self.load(camera({"stream": True}) + address(search, record))
                self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null;", "the stream")
                self.wait_status(None)
                classes = self.s.js("return Array.from(document.getElementById('overlay-video').classList);")
                self.assertEqual("mirrored" in classes, mirrored, classes)
                first = self.s.js("return window.__requests[0];")
                video = first["video"]
                self.assertEqual(first["audio"], False)
                if device:
                    self.assertEqual(video["deviceId"], {"exact": device})
                else:
                    self.assertNotIn("deviceId", video)
                self.assertEqual((video["width"], video["height"], video["frameRate"]),
                                 ({"ideal": 1280}, {"ideal": 720}, {"ideal": 30}))

    def test_always_on_top_is_asked_before_the_camera_and_again_with_the_picture(self):
        self.load(camera({"stream": True}))
        self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null;", "the stream")
        on_top = lambda: [c for c in self.s.calls() if c["cmd"] != "plugin:event|emit"]  # noqa: E731
        wait_for(lambda: len(on_top()) >= 2, "the second always-on-top request")
        calls = on_top()
        self.assertEqual([(c["cmd"], c["args"]) for c in calls],
                         [("plugin:window|set_always_on_top", {"label": "webcam-overlay", "value": True})] * 2)
        # A refused request is only a console warning.
        self.load(camera({"stream": True}),
                  answers={"plugin:window|set_always_on_top": {"reject": "negado"}})
        self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null;", "the stream")
        self.wait_status(None)
        warnings = [l["text"] for l in self.s.console("warn")]
        self.assertIn("Trelvanix: não foi possível reforçar always-on-top. negado", warnings)

    def test_failures_show_their_texts_in_the_window(self):
        # The last of the three requests decides; the earlier ones only warn.
        cases = [
            ("NotAllowedError", "O sistema bloqueou o acesso à câmera. Verifique as permissões de "
                                "câmera para aplicativos."),
            ("NotFoundError", "Nenhuma câmera foi encontrada."),
            ("NotReadableError", "A câmera está sendo utilizada por outro programa ou o sistema ainda "
                                 "não liberou o dispositivo."),
            ("OverconstrainedError", "A câmera não aceitou a configuração solicitada."),
            ("AbortError", "recusado: AbortError"),
        ]
        for name, text in cases:
            with self.subTest(name=name):
                self.load(camera({"reject": "OverconstrainedError"}, {"reject": "NotFoundError"},
                                 {"reject": name}), search="?deviceId=cam-z&mirrored=true")
                self.wait_status(["strong:Não foi possível abrir a webcam", "span:" + text])
                self.assertEqual(len(self.s.js("return window.__requests;")), 3)
                self.assertEqual(self.s.js("return window.__requests[2].video;"), True)
                self.assertEqual(self.s.js("return window.__requests[0].video.deviceId;"),
                                 {"exact": "cam-z"})
                warnings = [l["text"] for l in self.s.console("warn")]
                self.assertTrue(any(w.startswith("Trelvanix: câmera selecionada recusou os parâmetros.")
                                    for w in warnings), warnings)
                self.assertTrue(any(w.startswith("Trelvanix: resolução preferencial não aceita.")
                                    for w in warnings), warnings)
        with self.subTest(name="no camera capture"):
            self.load(NO_CAPTURE)
            self.wait_status(["strong:Webcam indisponível",
                              "span:Este ambiente não oferece acesso à câmera."])

    def reports(self):
        return [c["args"] for c in self.s.calls() if c["cmd"] == "plugin:event|emit"]

    def test_the_window_tells_the_main_window_what_its_camera_does(self):
        emit = {"plugin:event|emit": {"resolve": None}}
        event = "trelvanix-page-webcam-camera"
        # A picture that keeps coming, as a camera's does.
        frames = ("setInterval(() => { const c = window.__canvas; if (c) c.getContext('2d')"
                  ".fillRect(0, 0, 32, 24); }, 50);")
        with self.subTest(camera="shown"):
            self.load(camera({"stream": True}) + frames, answers=emit)
            wait_for(lambda: self.reports(), "the window's report")
            self.assertEqual(self.reports(), [{"event": event, "payload": {
                "state": "shown", "title": "", "text": ""}}])
            # Then the picture stops: the window says so, and tells it once.
            self.s.js("window.__TRELVANIX_WEBCAM_STREAM__.getVideoTracks()[0]"
                      ".dispatchEvent(new Event('ended'));")
            lost = ["strong:Webcam interrompida", "span:O dispositivo deixou de fornecer imagem."]
            self.wait_status(lost)
            wait_for(lambda: len(self.reports()) == 2, "the report of the lost picture")
            self.assertEqual(self.reports()[1]["payload"], {
                "state": "lost", "title": "Webcam interrompida",
                "text": "O dispositivo deixou de fornecer imagem."})
            self.s.js("document.getElementById('overlay-video').dispatchEvent(new Event('emptied'));")
            self.assertEqual(len(self.reports()), 2)
        # With no camera at all the engine may call it an unmet constraint.
        no_cameras = ("Object.defineProperty(MediaDevices.prototype, 'enumerateDevices', "
                      "{configurable: true, value: () => Promise.resolve([])});")
        for case, prelude, text in [
                ("no camera", camera({"reject": "OverconstrainedError"}) + no_cameras,
                 "Nenhuma câmera foi encontrada."),
                ("an unmet constraint", camera({"reject": "OverconstrainedError"}),
                 "A câmera não aceitou a configuração solicitada."),
                ("a refusal the page has no words for", camera({"reject": "AbortError"}),
                 "recusado: AbortError")]:
            with self.subTest(camera=case):
                self.load(prelude, answers=emit)
                self.wait_status(["strong:Não foi possível abrir a webcam", "span:" + text])
                wait_for(lambda: self.reports(), "the window's report")
                self.assertEqual(self.reports(), [{"event": event, "payload": {
                    "state": "failed", "title": "Não foi possível abrir a webcam", "text": text}}])

    def test_a_chosen_camera_that_is_gone_falls_back_without_a_message(self):
        self.load(camera({"reject": "OverconstrainedError"}, {"stream": True}),
                  search="?deviceId=gone&mirrored=true")
        self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null"
                    " && window.__requests.length === 2;", "the stream of the second request")
        self.assertIsNone(self.status())

    def test_a_camera_that_never_answers_times_out_and_a_late_one_is_stopped(self):
        self.load(camera({"late": 13500}))
        self.assertEqual(self.status(), ["div:", "strong:Iniciando webcam",
                                         "span:Aguarde enquanto o Trelvanix acessa a câmera."])
        self.wait_status(["strong:Não foi possível abrir a webcam", "span:" + TIMEOUT_TEXT],
                         timeout=harness.TIMEOUT)
        # Shown no earlier than 12 s after the request (seen here a little later still).
        self.assertGreaterEqual(self.s.js("return performance.now() - window.__requestTimes[0];"), 11990)
        wait_for(lambda: self.s.js("return window.__lateStopped;") == 1, "the late stream to stop")
        self.assertIsNone(self.s.js("return window.__TRELVANIX_WEBCAM_STREAM__ || null;"))
        self.assertTrue(any(l["text"].startswith("Trelvanix webcam:") for l in self.s.console("error")))

    def test_the_close_button_closes_without_a_drag_and_the_bar_drags(self):
        self.load(camera({"stream": True}))
        self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null;", "the stream")
        base = len(self.s.calls())
        press = ("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
                 "e.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, cancelable: true,"
                 " clientX: r.left + 3, clientY: r.top + 3, pointerId: 1, isPrimary: true}));")
        self.s.js(press, "#overlay-close")
        self.s.click("#overlay-close")
        wait_for(lambda: len(self.s.calls()) > base, "the close request")
        self.assertEqual([c["cmd"] for c in self.s.calls()[base:]], ["plugin:window|close"])
        self.assertEqual(self.s.calls()[base]["args"], {"label": "webcam-overlay"})
        for selector in [".drag-bar", ".drag-title"]:
            with self.subTest(selector=selector):
                count = len(self.s.calls())
                self.s.js(press, selector)
                wait_for(lambda: len(self.s.calls()) > count, "the drag request")
                self.assertEqual(self.s.calls()[count]["cmd"], "plugin:window|start_dragging")

    def test_leaving_the_page_stops_the_camera(self):
        self.load(camera({"stream": True}))
        self.s.wait("return window.__TRELVANIX_WEBCAM_STREAM__ != null;", "the stream")
        self.s.js("window.dispatchEvent(new Event('beforeunload'));")
        state = self.s.js("const v = document.getElementById('overlay-video');"
                          "return [window.__canvas.captureStream ? 'x' : 'x', v.srcObject, v.paused,"
                          " window.__TRELVANIX_WEBCAM_STREAM__];")
        self.assertEqual(state[1:], [None, True, None])
        # Clearing the source on the way out shows no interruption.
        self.assertIsNone(self.status())


if __name__ == "__main__":
    unittest.main()
