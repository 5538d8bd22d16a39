"""The main window's webcam control with the scripted bridge: camera names,
refused opens, the busy state, a camera change that waits for the old window
and mode switches that move the camera one after another."""

import unittest

import harness
import webcam_support as ws
from harness import PageTest, wait_for

CREATED = {"created": True, "label": "webcam-overlay", "alwaysOnTop": True}

# The page's camera list replaced before its scripts run.
UNLABELED = """
const devices = [
  {kind: 'audioinput', deviceId: 'mic', label: 'Microfone', groupId: 'a'},
  {kind: 'videoinput', deviceId: 'cam-a', label: '', groupId: 'b'},
  {kind: 'videoinput', deviceId: 'cam-b', label: '', groupId: 'c'},
  {kind: 'videoinput', deviceId: 'cam-c', label: '<b>Câmera USB</b>', groupId: 'd'},
];
Object.defineProperty(MediaDevices.prototype, 'enumerateDevices', {configurable: true, value: async () => devices});
"""

# A stage camera that answers at once, counting the streams it handed out and
# the tracks stopped.
FAKE_STAGE = """
window.__streams = [];
Object.defineProperty(MediaDevices.prototype, 'getUserMedia', {configurable: true, value: async (constraints) => {
  const canvas = document.createElement('canvas');
  canvas.width = 64; canvas.height = 48;
  const context = canvas.getContext('2d');
  const stream = canvas.captureStream(10);
  const paint = () => { context.fillStyle = '#3a6'; context.fillRect(0, 0, 64, 48); };
  paint(); setInterval(paint, 50);
  window.__streams.push({constraints, stream, canvas});
  return stream;
}});
"""


# The scripted webcam window shows its camera's picture as soon as it is made
# or raised: the page is told so, as the window's page tells it.
PICTURE_SHOWN = """
const told = new Set();
setInterval(() => {
  const test = window.__trelvanixTest;
  if (!test) return;
  test.calls.forEach((call, index) => {
    if (call.cmd !== 'open_webcam_overlay' || !call.outcome || !('resolved' in call.outcome) ||
        told.has(index)) return;
    told.add(index);
    test.emit('trelvanix-page-webcam-camera', {state: 'shown', title: '', text: ''});
  });
}, 10);
"""


def open_calls(session):
    return [c for c in session.calls(False) if c["cmd"] == "open_webcam_overlay"]


@harness.skip_unless_runnable
class ScriptedWebcam(PageTest):
    session_env = ws.session_env()

    def start(self, answers=None, prelude=None, forward=False):
        case = {"forward": forward, "answers": dict({
            "is_webcam_overlay_open": {"resolve": False},
            "open_webcam_overlay": {"resolve": CREATED},
            "close_webcam_overlay": {"resolve": True},
            "list_monitors": {"resolve": []},
            "list_windows": {"resolve": []},
        }, **(answers or {}))}
        ws.load(self.s, case, PICTURE_SHOWN + (prelude or ""))
        self.s.wait("return window.__trelvanixTest.calls.some((c) => c.cmd === 'get_recording_status');",
                    "the start sequence")
        ws.wait_webcam(self.s, ws.OFF)

    def tearDown(self):
        ws.load(self.s)

    def test_cameras_without_names_are_numbered_and_names_stay_text(self):
        self.start(prelude=UNLABELED)
        self.assertEqual(ws.camera_options(self.s), [
            ["", "Câmera padrão do sistema"], ["cam-a", "Câmera 1"], ["cam-b", "Câmera 2"],
            ["cam-c", "<b>Câmera USB</b>"]])
        self.assertEqual(self.s.js("return document.querySelectorAll('#camera-select b').length;"), 0)

    def test_a_refused_open_shows_its_text_and_opens_the_drawer_on_webcam(self):
        refusal = "Não foi possível criar a janela nativa da webcam: sem display"
        self.start({"open_webcam_overlay": {"reject": refusal}})
        # The drawer's own switch, the drawer open on another tab first.
        self.s.click("#quick-audio")
        self.s.wait("return document.getElementById('settings-drawer').classList.contains('open');",
                    "the drawer")
        self.s.js("document.getElementById('webcam-toggle').click();")
        ws.wait_webcam(self.s, dict(ws.OFF, permission="Bloqueada ou indisponível"))
        self.assertEqual(self.s.status(), ("Não foi possível abrir a webcam", refusal, "Erro"))
        self.assertTrue(self.s.js("return document.getElementById('settings-drawer').classList.contains('open');"))
        self.assertEqual(self.s.js("return Array.from(document.querySelectorAll('.settings-tab.active'),"
                                   " (e) => e.dataset.settingsTab);"), ["webcam"])
        self.assertEqual(open_calls(self.s)[0]["args"], {"deviceId": None, "mirrored": True})
        self.assertTrue(any(l["text"].startswith("Falha ao abrir webcam:") for l in self.s.console("error")))

    def test_busy_while_the_window_opens_and_presses_meanwhile_are_ignored(self):
        self.start({"open_webcam_overlay": {"hold": True}})
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, dict(ws.BUSY_TEXTS, permission="Solicitando acesso…"))
        self.assertEqual(self.s.status(), ("Abrindo webcam…",
                                           "Inicializando a janela independente da câmera.", "Webcam"))
        # Disabled buttons take no click; a press through the dispatch does nothing either.
        self.s.js("document.getElementById('webcam-quick-toggle').disabled = false;"
                  "document.getElementById('webcam-quick-toggle').click();")
        held = self.s.js("return window.__trelvanixTest.held();")
        self.assertEqual(len(open_calls(self.s)), 1)
        self.s.settle(held[0], {"resolve": CREATED})
        ws.wait_webcam(self.s, dict(ws.ON, permission="Permitida e funcionando"))
        self.assertTrue(any(l["text"].startswith("Webcam overlay:") for l in self.s.console()))

    def test_a_refused_close_turns_off_without_a_message(self):
        self.start({"close_webcam_overlay": {"reject": "Não foi possível fechar a webcam flutuante: x"}})
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.OFF)
        self.assertEqual(self.s.status()[0], "Webcam ativa")
        self.assertTrue(any(l["text"].startswith("Falha ao fechar webcam:") for l in self.s.console("error")))

    def test_a_change_while_off_is_only_remembered(self):
        self.start(prelude=UNLABELED)
        ws.choose_camera(self.s, "cam-b")
        ws.set_mirror(self.s, False)
        self.assertEqual(open_calls(self.s), [])
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        self.assertEqual(open_calls(self.s)[0]["args"], {"deviceId": "cam-b", "mirrored": False})
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.OFF)
        # The default entry: no device at all.
        ws.choose_camera(self.s, "")
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        self.assertEqual(open_calls(self.s)[1]["args"], {"deviceId": None, "mirrored": False})

    def test_a_camera_change_waits_until_the_old_window_is_gone(self):
        # The window is still there for three questions after its close.
        self.start({"is_webcam_overlay_open": [{"resolve": False}, {"resolve": True},
                                               {"resolve": True}, {"resolve": True},
                                               {"resolve": False}]}, prelude=UNLABELED)
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        ws.choose_camera(self.s, "cam-a")
        wait_for(lambda: len(open_calls(self.s)) == 2, "the window opened again")
        calls = self.s.calls(False)
        names = [c["cmd"] for c in calls]
        second = max(i for i, n in enumerate(names) if n == "open_webcam_overlay")
        before = [c for c in calls[:second] if c["cmd"] == "is_webcam_overlay_open"]
        self.assertEqual([c["outcome"] for c in before[1:]],
                         [{"resolved": True}] * 3 + [{"resolved": False}])
        self.assertEqual(calls[second]["args"], {"deviceId": "cam-a", "mirrored": True})
        ws.wait_webcam(self.s, ws.ON)

    def test_a_window_that_never_goes_fails_the_change_instead_of_raising_it(self):
        self.start({"is_webcam_overlay_open": [{"resolve": False}, {"resolve": True}]},
                   prelude=UNLABELED)
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        ws.set_mirror(self.s, False)
        self.s.wait_status("Falha ao atualizar webcam")
        self.assertEqual(self.s.status(), ("Falha ao atualizar webcam",
                                           "A janela anterior da webcam não fechou a tempo. Tente novamente.",
                                           "Erro"))
        self.assertEqual(len(open_calls(self.s)), 1)
        # The window is still open: the toggles say so, and the next press closes it.
        ws.wait_webcam(self.s, ws.ON)

    def test_quick_mode_switches_end_with_the_camera_where_the_last_mode_wants_it(self):
        # The first close is slow: a second switch comes while it runs.
        self.start({"close_webcam_overlay": [{"resolve": True, "delay": 400}, {"resolve": True}]},
                   prelude=FAKE_STAGE)
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, ws.ON)
        ws.click_mode(self.s, "Apresentação")
        ws.click_mode(self.s, "Tela")
        wait_for(lambda: len(open_calls(self.s)) >= 2 and not self.s.js(
            "return window.__trelvanixTest.calls.some((c) => !c.outcome);"), "the moves to settle")
        self.assertEqual(self.s.js("return window.__trelvanixPreludeError || null;"), None)
        state = self.s.js("return {hidden: document.getElementById('presentation-webcam-layer').hidden,"
                          " streams: window.__streams.map((s) => s.stream.getTracks()"
                          ".map((t) => t.readyState))};")
        # No stage camera was started for a mode already left, or it was stopped again.
        self.assertTrue(state["hidden"])
        self.assertTrue(all(all(t == "ended" for t in tracks) for tracks in state["streams"]), state)
        names = self.s.call_names()
        self.assertEqual(names[-1], "open_webcam_overlay")

        # Back and forth ending in Apresentação: the stage camera runs, the window closed last.
        ws.click_mode(self.s, "Apresentação")
        ws.click_mode(self.s, "Janela")
        ws.click_mode(self.s, "Apresentação")
        self.s.wait("return !document.getElementById('presentation-webcam-layer').hidden &&"
                    " !window.__trelvanixTest.calls.some((c) => !c.outcome);", "the stage camera")
        live = self.s.js("return window.__streams.map((s) => s.stream.getTracks()"
                         ".map((t) => t.readyState));")
        self.assertEqual([tracks for tracks in live if "live" in tracks], [["live"]],
                         [live, self.s.js("return [window.__trelvanixPreludeMark, window.__trelvanixPreludeError,"
                                          " String(navigator.mediaDevices.getUserMedia)];"), self.s.call_names()])
        self.assertIn("mirrored", self.s.js(
            "return Array.from(document.getElementById('presentation-webcam-layer').classList);"))
        ws.wait_webcam(self.s, ws.ON)
        # Turning off ends both places.
        self.s.click("#webcam-quick-toggle")
        ws.wait_webcam(self.s, ws.OFF)
        self.assertTrue(self.s.js("return document.getElementById('presentation-webcam-layer').hidden &&"
                                  " window.__streams.every((s) => s.stream.getTracks()"
                                  ".every((t) => t.readyState === 'ended'));"))

    def test_outside_the_shell_a_press_changes_nothing(self):
        ws.load(self.s, {"bridge": "absent"})
        self.s.wait("return document.body.dataset.backend === 'browser';", "the backend check")
        self.s.click("#quick-webcam")
        ws.wait_webcam(self.s, dict(ws.OFF, permission="Ainda não verificada"))


if __name__ == "__main__":
    unittest.main()
