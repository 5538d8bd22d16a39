"""The main window's page in the program's own web engine: its markup, start
sequence, status message, error sink, drawer, theme and text scale, with the
real native side and with the scripted bridge."""

import os
import re
import unittest

import harness
from harness import PageTest, wait_for

# Every id of the main window's markup, by the concern that drives it.
IDS = {
    "start-up and conventions": [
        "top-status-text", "record-title", "record-subtitle", "theme-button", "theme-icon",
        "settings-button", "quick-audio", "quick-quality", "quick-audio-label",
        "quick-quality-label", "settings-drawer", "close-settings", "drawer-backdrop",
        "text-size-select"],
    "capture modes": [
        "mode-kicker", "mode-heading", "mode-subheading", "change-source-button",
        "standard-mode-panel", "region-mode-panel", "presentation-mode-panel", "large-mode-icon",
        "source-selection-label", "source-selection-title", "source-selection-description",
        "source-select", "refresh-sources", "region-monitor-select", "source-status-title",
        "source-status-detail"],
    "recording": [
        "record-button", "pause-button", "stop-button", "timer", "audio-select", "quality-select",
        "recording-save-modal", "recording-save-file", "save-recording-button",
        "discard-recording-button"],
    "region": ["select-region-button", "clear-region-button", "region-selection-status"],
    "webcam": [
        "webcam-quick-toggle", "webcam-toggle", "quick-webcam", "quick-webcam-label",
        "quick-webcam-dot", "webcam-status-box", "camera-select", "mirror-webcam",
        "camera-permission-status", "presentation-webcam-layer", "presentation-webcam-video"],
    "presentation": [
        "presentation-file", "open-presentation-label", "presentation-stage", "pdf-canvas",
        "pptx-host", "presentation-video", "presentation-empty", "presentation-floating-controls",
        "presentation-counter"],
    "audio and storage": [
        "microphone-system-volume", "microphone-system-volume-value",
        "microphone-system-volume-status", "microphone-test", "microphone-permission-status",
        "camera-permission-settings", "microphone-permission-settings", "microphone-meter",
        "microphone-db", "default-video-folder", "choose-video-folder", "open-video-folder"],
    "structure": ["record-indicator", "recording-save-title", "microphone-system-volume-help"],
}

RESTART_TEXTS = (
    "Aplicativo precisa ser reiniciado",
    "A interface foi carregada, mas os comandos nativos não responderam. Feche todas as janelas "
    "do Trelvanix e abra novamente.",
    "Backend desconectado")

# The native calls of the start sequence in their order. Calls of steps whose
# operations live in other modules may be absent while those are not built.
START_CALLS = ["ping", "get_video_save_settings", "list_interrupted_recordings",
               "plugin:event|listen", "plugin:event|listen", "plugin:event|listen",
               "plugin:event|listen", "plugin:event|listen", "is_webcam_overlay_open",
               "hide_region_outline", "list_monitors", "get_recording_status"]
OWN_START_CALLS = ["ping", "get_video_save_settings", "list_interrupted_recordings",
                   "plugin:event|listen", "plugin:event|listen", "plugin:event|listen",
                   "plugin:event|listen", "plugin:event|listen", "get_recording_status"]


def is_subsequence(short, long):
    it = iter(long)
    return all(any(x == y for y in it) for x in short)


def started(session):
    """Waits until the start sequence has made its last native call."""
    return session.wait("return window.__trelvanixTest && window.__trelvanixTest.calls"
                        ".some((c) => c.cmd === 'get_recording_status' && c.outcome);",
                        "the start sequence's last call")


@harness.skip_unless_runnable
class RealNativeSide(PageTest):
    """The page as the program starts it, with the shell's own bridge."""

    def setUp(self):
        super().setUp()
        self.s.load_case(None)
        self.s.wait("return document.body.dataset.backend !== undefined", "the backend check")

    def test_backend_connected_and_every_id_once(self):
        self.assertEqual(self.s.js("return document.body.dataset.backend"), "connected")
        ids = self.s.js("return Array.from(document.querySelectorAll('#app [id]'), e => e.id);")
        expected = [i for group in IDS.values() for i in group]
        self.assertEqual(len(expected), 78)
        self.assertEqual(len(ids), len(set(ids)), "an id is used twice")
        self.assertEqual(sorted(ids), sorted(expected))
        leds = self.s.js("return Array.from(document.querySelectorAll('#microphone-meter > i'),"
                         " e => e.dataset.led);")
        self.assertEqual(leds, [str(i) for i in range(14)])

    def test_initial_states_and_texts(self):
        s = self.s
        # Held at the backend check: the markup's states, with the preferences
        # and the first control updates applied, before the later steps change them.
        s.load_case({"answers": {"ping": {"hold": True}}})
        s.wait("return window.__trelvanixTest.held().length === 1", "the held ping")
        self.assertIsNone(s.js("return document.body.dataset.backend ?? null"))
        state = s.js("""
            const $ = (q) => document.querySelector(q);
            const disabled = Array.from(document.querySelectorAll('#app button:disabled, #app input:disabled, #app select:disabled'))
                .map(e => e.id || e.dataset.presentationAction);
            return {
              disabled,
              hidden: Array.from(document.querySelectorAll('#app [hidden]'), e => e.id || e.className),
              audio: [$('#audio-select').value, $('#audio-select').selectedIndex,
                      Array.from($('#audio-select').options, o => o.value)],
              quality: $('#quality-select').value,
              textSize: $('#text-size-select').value,
              camera: [$('#camera-select').value, $('#camera-select').options.length,
                       $('#camera-select').options[0].text],
              mirror: $('#mirror-webcam').checked,
              activeMode: Array.from(document.querySelectorAll('.mode-button.active'), e => e.dataset.source),
              activeTab: Array.from(document.querySelectorAll('.settings-tab.active'), e => e.dataset.settingsTab),
              activePanel: Array.from(document.querySelectorAll('.settings-panel.active'), e => e.dataset.settingsPanel),
              align: [$('#presentation-stage').dataset.contentAlign,
                      Array.from(document.querySelectorAll('.presentation-align-button.active'), e => e.dataset.presentationAction)],
              aria: [$('#webcam-toggle').getAttribute('aria-checked'),
                     $('#webcam-quick-toggle').getAttribute('aria-pressed'),
                     $('#settings-button').getAttribute('aria-expanded'),
                     $('#settings-drawer').getAttribute('aria-hidden'),
                     $('#recording-save-modal').getAttribute('aria-hidden')],
              sources: [$('#region-monitor-select').options.length, $('#region-monitor-select').value],
              buttonTypes: Array.from(document.querySelectorAll('#app button'), b => b.type),
              volume: [$('#microphone-system-volume').value, $('#microphone-system-volume-value').textContent],
              timer: $('#timer').textContent,
            };""")
        self.assertEqual(sorted(state["disabled"]),
                         sorted(["pause-button", "stop-button", "stop-recording",
                                 "microphone-system-volume"]))
        self.assertEqual(sorted(state["hidden"]), sorted([
            "region-mode-panel", "presentation-mode-panel", "clear-region-button",
            "presentation-file", "pdf-canvas", "pptx-host", "presentation-video",
            "presentation-webcam-layer", "presentation-floating-controls",
            # The save decision's failure line, shown only for a failed recording.
            "recording-save-failure"]))
        self.assertEqual(state["audio"], ["Sistema + microfone", 0, [
            "Sistema + microfone", "Somente sistema", "Somente microfone", "Sem áudio"]])
        self.assertEqual(state["quality"], "720-30")
        self.assertEqual(state["textSize"], "1.1")
        self.assertEqual(state["camera"], ["", 1, "Câmera padrão do sistema"])
        self.assertTrue(state["mirror"])
        self.assertEqual(state["activeMode"], ["Tela"])
        self.assertEqual(state["activeTab"], ["webcam"])
        self.assertEqual(state["activePanel"], ["webcam"])
        self.assertEqual(state["align"], ["center", ["align-center"]])
        self.assertEqual(state["aria"], ["false", "false", "false", "true", "true"])
        self.assertEqual(set(state["buttonTypes"]), {"button"})
        self.assertEqual(state["volume"], ["100", "\u2014%"])
        self.assertEqual(state["timer"], "00:00:00")
        self.assertEqual(s.status(), ("Pronto para gravar", "Confira as opções antes de começar.",
                                      "Pronto"))
        # The theme is applied by now: the button names the other theme.
        self.assertIn(s.js("return [document.getElementById('theme-icon').textContent,"
                           " document.getElementById('theme-button').title].join(' ')"),
                      ["\u2600 Usar modo claro", "\u263e Usar modo escuro"])
        for selector, text in [
            (".brand", "T Trelvanix Gravador de Tela"),
            ("#quick-audio-label", "Sistema + microfone"),
            ("#quick-quality-label", "720p \u00b7 30 FPS"),
            ("#pause-button", "\u2161 Pausar"),
            ("#stop-button", "\u25a0 Parar"),
            ("#record-button", "Gravar"),
            ("#region-selection-status > span", "\uff0b"),
            ("#region-selection-status strong", "Nenhuma área selecionada"),
            ("#region-selection-status small", "Clique no botão acima para começar."),
            ("#presentation-counter", "\u2014"),
            ("#microphone-db", "\u2014 dB"),
            ("#microphone-system-volume-status", "Carregando\u2026"),
            ("#save-recording-button", "Salvar vídeo\u2026"),
            ("[data-source='Região'] strong", "Área"),
            ("[data-source='Região'] small", "Região escolhida"),
            ("[data-source='Apresentação'] small", "PDF \u00b7 PPTX \u00b7 vídeo"),
        ]:
            self.assertEqual(s.text(selector), text, selector)
        s.settle(0, {"forward": True})
        # The folder box shows the real default folder once the start read it.
        videos = os.path.realpath(self.session.profile.videos)
        wait_for(lambda: s.text("#default-video-folder") == videos,
                 "the default folder %r (now %r)" % (videos, s.text("#default-video-folder")))

    def test_windows_of_the_program_are_window_handles(self):
        s = self.s
        opened = s.js_async("return await window.__TRELVANIX_INTERNALS__.invoke("
                            "'open_webcam_overlay', {deviceId: null, mirrored: false});")
        self.assertTrue(opened["created"])
        try:
            s.switch_to(harness.WEBCAM_TITLE)
            self.assertTrue(s.driver.current_url.startswith("trelvanix://localhost/overlay.html"))
        finally:
            s.main()
            s.js_async("return await window.__TRELVANIX_INTERNALS__.invoke("
                       "'close_webcam_overlay', {});")
        wait_for(lambda: harness.WEBCAM_TITLE not in s.titles(), "the webcam window to close")
        s.main()
        monitors = s.js_async("return await window.__TRELVANIX_INTERNALS__.invoke("
                              "'list_monitors', {});")
        s.js_async("return await window.__TRELVANIX_INTERNALS__.invoke('open_region_selector',"
                   " {sourceId: arguments[0]});", monitors[0]["id"])
        try:
            s.switch_to(harness.SELECTOR_TITLE)
        finally:
            s.main()
            s.js_async("return await window.__TRELVANIX_INTERNALS__.invoke("
                       "'region_selection_cancelled', {});")
        wait_for(lambda: harness.SELECTOR_TITLE not in s.titles(), "the selector to close")

    def test_start_calls_in_order(self):
        # Every call forwarded to the real native side, recorded on the way.
        s = self.s
        s.load_case({})
        started(s)
        calls = s.calls()
        names = [c["cmd"] for c in calls]
        self.assertTrue(is_subsequence(names, START_CALLS), names)
        self.assertTrue(is_subsequence(OWN_START_CALLS, names), names)
        listens = [c["args"]["event"] for c in calls if c["cmd"] == "plugin:event|listen"]
        self.assertEqual(listens, ["trelvanix-region-selected", "trelvanix-region-cancelled",
                                   "trelvanix-webcam-closed", "trelvanix-page-webcam-camera",
                                   "trelvanix-recording-ended"])
        self.assertEqual(calls[0]["outcome"]["resolved"]["name"], "Trelvanix")
        self.assertEqual(s.js("return document.body.dataset.backend"), "connected")
        for call in calls:
            if not call["cmd"].startswith("plugin:"):
                self.assertEqual(call["args"], {}, call["cmd"])
        status = s.wait_console("Estado inicial da gravação:")
        self.assertIn('"phase":"idle"', status["text"])

    def test_interrupted_recordings_name_the_real_folder(self):
        s = self.s
        folder = self.session.profile.videos
        os.makedirs(folder, exist_ok=True)
        made = []
        for name in ("Trelvanix_monitor_1_2_1.partial.mp4", "Trelvanix_monitor_3_4_2.partial.mp4"):
            made.append(os.path.join(folder, name))
            open(made[-1], "wb").close()
        self.addCleanup(lambda: [os.remove(p) for p in made if os.path.exists(p)])
        # Held until the start sequence is done, so no later message replaces it.
        s.load_case({"answers": {"list_interrupted_recordings": {"hold": True}}})
        started(s)
        index = next(c["index"] for c in s.calls() if c["cmd"] == "list_interrupted_recordings")
        s.settle(index, {"forward": True})
        title, subtitle, word = s.wait_status("2 gravação(ões) interrompida(s) preservada(s)")
        self.assertEqual(subtitle, "Os arquivos parciais continuam em %s e não foram sobrescritos."
                         % os.path.realpath(folder))
        self.assertEqual(word, "Recuperação")


    def test_the_interrupted_message_stays_until_the_person_acts(self):
        s = self.s
        folder = self.session.profile.videos
        os.makedirs(folder, exist_ok=True)
        made = os.path.join(folder, "Trelvanix_screen_5_6_0.partial.mp4")
        open(made, "wb").close()
        self.addCleanup(lambda: os.path.exists(made) and os.remove(made))
        # Everything answered by the real native side as it comes.
        s.load_case({})
        started(s)
        expected = ("1 gravação(ões) interrompida(s) preservada(s)",
                    "Os arquivos parciais continuam em %s e não foram sobrescritos."
                    % os.path.realpath(folder), "Recuperação")
        s.wait_status(expected[0])
        # Five seconds of the page's own time after its start, the source list
        # long loaded: still the interrupted message.
        s.wait("return performance.now() >= 5000", "five seconds after the page's start")
        self.assertTrue(s.js("return !!document.querySelector('#source-select option');"))
        self.assertEqual(s.status(), expected)
        # Opening the drawer changes no choice; a changed choice brings the ready text.
        s.click("#settings-button")
        self.assertEqual(s.status(), expected)
        s.click("#close-settings")
        s.js("const e = document.getElementById('audio-select');"
             "e.value = e.options[1].value; e.dispatchEvent(new Event('change'));")
        self.assertEqual(s.status(), ("Pronto para gravar", "Confira as opções antes de começar.",
                                      "Pronto"))


@harness.skip_unless_runnable
class ScriptedBridge(PageTest):
    """Cases the real native side cannot produce."""

    def test_rejected_ping_shows_restart_message_and_start_goes_on(self):
        s = self.s
        s.load_case({"answers": {"ping": {"reject": "sem resposta"},
                                 "get_video_save_settings": {"hold": True}}})
        s.wait("return document.body.dataset.backend === 'error'", "data-backend error")
        # While the next step waits, the restart message is what the dock shows.
        s.wait("return window.__trelvanixTest.held().length === 1", "the held folder read")
        self.assertEqual(s.status(), RESTART_TEXTS)
        s.wait_console("Falha na ponte nativa do Trelvanix:", "error")
        s.settle(s.js("return window.__trelvanixTest.held()[0];"), {"forward": True})
        # The later steps still run; later messages may replace the restart
        # message, the backend state stays.
        started(s)
        self.assertTrue(is_subsequence(OWN_START_CALLS, s.call_names(True)), s.call_names(True))
        self.assertEqual(s.js("return document.body.dataset.backend"), "error")

    def test_each_step_fails_alone(self):
        s = self.s
        cases = [
            ("get_video_save_settings", "Falha ao carregar pasta padrão de vídeos:"),
            ("plugin:event|listen:trelvanix-region-selected",
             "Evento trelvanix-region-selected ainda não disponível:"),
            ("plugin:event|listen:trelvanix-region-cancelled",
             "Evento trelvanix-region-cancelled ainda não disponível:"),
            ("get_recording_status", "Não foi possível consultar estado da gravação:"),
        ]
        for key, warning in cases:
            with self.subTest(key=key):
                s.load_case({"answers": {key: {"reject": "recusado"}}})
                started(s)
                line = s.wait_console(warning, "warn")
                self.assertIn("recusado", line["text"])
                self.assertTrue(is_subsequence(OWN_START_CALLS, s.call_names(True)))
                self.assertEqual(s.js("return document.body.dataset.backend"), "connected")
                self.assertEqual(s.status()[0], "Pronto para gravar")
                if key == "get_video_save_settings":
                    self.assertEqual(s.text("#default-video-folder"), "Carregando\u2026")
                listens = s.js("return window.__trelvanixTest.listeners();")
                self.assertEqual(len(listens), 4 if key.startswith("plugin:") else 5)

    def test_region_cancelled_enables_the_selection_button(self):
        s = self.s
        s.load_case({"forward": False, "answers": {"ping": {"resolve": {}}}})
        s.wait("return window.__trelvanixTest.listeners().length === 5", "the page's listeners")
        s.js("document.getElementById('select-region-button').disabled = true;")
        self.assertEqual(s.emit("trelvanix-region-cancelled"), 1)
        self.assertFalse(s.js("return document.getElementById('select-region-button').disabled"))

    def test_clicks_served_while_the_start_waits(self):
        s = self.s
        s.load_case({"answers": {"get_video_save_settings": {"hold": True}}})
        s.wait("return window.__trelvanixTest.held().length === 1", "the held folder read")
        theme = s.js("return document.documentElement.dataset.theme")
        s.click("#theme-button")
        self.assertNotEqual(s.js("return document.documentElement.dataset.theme"), theme)
        s.click("#theme-button")
        self.assertEqual(s.call_names(True)[-1], "get_video_save_settings")
        s.settle(s.js("return window.__trelvanixTest.held()[0];"),
                 {"resolve": {"defaultFolder": "/srv/vídeos <b>x</b>"}})
        started(s)
        # The folder is shown as text, whatever it holds.
        self.assertEqual(s.text("#default-video-folder"), "/srv/vídeos <b>x</b>")

    def test_a_mode_chosen_while_the_start_waits_is_kept(self):
        # A slow start must not put a person back on Tela after a later click.
        s = self.s
        s.load_case({"answers": {"is_webcam_overlay_open": {"hold": True}}})
        s.wait("return window.__trelvanixTest.held().length === 1", "the held webcam check")
        s.click('.mode-button[data-source="Janela"]')
        s.settle(s.js("return window.__trelvanixTest.held()[0];"), {"resolve": False})
        started(s)
        self.assertEqual(s.js("return Array.from(document.querySelectorAll('.mode-button.active'),"
                              " (e) => e.dataset.source);"), ["Janela"])
        self.assertEqual(s.text("#mode-heading"), "Grave apenas um aplicativo")
        lists = [c for c in s.call_names() if c in ("list_monitors", "list_windows")]
        self.assertEqual(lists[-1:], ["list_windows"], lists)

    def test_interrupted_recordings_message(self):
        s = self.s
        cases = [
            (["/home/ana/Videos/Trelvanix/Trelvanix_a.partial.mp4",
              "/home/ana/Videos/Trelvanix/Trelvanix_b.partial.mp4"],
             ("2 gravação(ões) interrompida(s) preservada(s)",
              "Os arquivos parciais continuam em /home/ana/Videos/Trelvanix e não foram "
              "sobrescritos.", "Recuperação")),
            (["/srv/v/Trelvanix_c.partial.mp4"],
             ("1 gravação(ões) interrompida(s) preservada(s)",
              "Os arquivos parciais continuam em /srv/v e não foram sobrescritos.",
              "Recuperação")),
            ([], None),
            ({"reject": "Não foi possível verificar gravações interrompidas: x"}, None),
        ]
        for answer, expected in cases:
            with self.subTest(answer=answer):
                s.load_case({"answers": {"list_interrupted_recordings": {"hold": True}}})
                started(s)
                before = s.status()
                index = next(c["index"] for c in s.calls()
                             if c["cmd"] == "list_interrupted_recordings")
                s.settle(index, answer if isinstance(answer, dict) else {"resolve": answer})
                s.wait("return window.__trelvanixTest.calls[arguments[0]].outcome !== null",
                       "the answer", harness.TIMEOUT, index)
                if expected:
                    self.assertEqual(s.wait_status(expected[0]), expected)
                else:
                    # The answer has been handled by the time the console line or
                    # the next task runs; nothing may have changed.
                    s.js_async("await new Promise((r) => setTimeout(r, 0));")
                    self.assertEqual(s.status(), before)
                    if isinstance(answer, dict):
                        s.wait_console("Falha ao verificar gravações interrompidas:", "warn")

    def test_outside_the_shell(self):
        s = self.s
        s.load_case({"bridge": "absent"})
        s.wait("return document.body.dataset.backend !== undefined", "the backend check")
        self.assertEqual(s.js("return document.body.dataset.backend"), "browser")
        self.assertFalse(s.js("return 'isTrelvanix' in window && window.isTrelvanix === true;"))
        # The shell's bridge ran and was kept from the page: nothing can call it.
        self.assertTrue(s.js("return window.__trelvanixRealBridgeHidden === true"))
        self.assertIsNone(s.js("return window.__TRELVANIX_INTERNALS__ ?? null"))
        self.assertEqual(s.status(), ("Pronto para gravar", "Confira as opções antes de começar.",
                                      "Pronto"))
        self.assertEqual(s.text("#default-video-folder"), "Carregando\u2026")
        s.load_case(None)

    def test_adopts_a_running_recording(self):
        with open(os.path.join(harness.ROOT, "web", "src", "main", "recording.js")) as f:
            source = f.read()
        if re.search(r"export function adopt_recording_status\(_status\) \{\}", source):
            self.skipTest("the dock's side of a recording taken over is not built yet")
        s = self.s
        session_id = s.js("return String(Date.now() - 65000);")
        s.load_case({"answers": {"get_recording_status": {"resolve": {
            "phase": "recording", "sessionId": session_id, "outputPath": None, "error": None}}}})
        started(s)
        s.wait("return document.body.dataset.state === 'recording'", "the recording state")
        state = s.js("return [document.getElementById('record-button').disabled,"
                     " document.getElementById('pause-button').disabled,"
                     " document.getElementById('stop-button').disabled];")
        self.assertEqual(state, [True, False, False])
        # The timer goes on from the recording's start (65 s before).
        wait_for(lambda: s.text("#timer") >= "00:01:05", "the timer from the start")


@harness.skip_unless_runnable
class Conventions(PageTest):
    """Status, error sink, click dispatch, drawer, duration."""

    def setUp(self):
        super().setUp()
        self.s.load_case({"forward": True})
        started(self.s)

    def test_error_sink(self):
        s = self.s
        s.js("setTimeout(() => { throw new Error('falha solta'); }, 0);")
        self.assertEqual(s.wait_status("Erro na interface"),
                         ("Erro na interface", "falha solta", "Erro"))
        s.js("document.getElementById('record-title').textContent = 'antes';")
        s.js("Promise.reject('texto simples');")
        self.assertEqual(s.wait_status("Erro na interface"),
                         ("Erro na interface", "texto simples", "Erro"))
        # The resize observer's noise shows nothing, as an error or a rejection:
        # of everything written to the dock, only the failure sent after it shows.
        s.js("document.getElementById('record-title').textContent = 'antes';"
             "window.__dockTexts = [];"
             "new MutationObserver(() => window.__dockTexts.push("
             " document.getElementById('record-subtitle').textContent))"
             ".observe(document.getElementById('record-subtitle'),"
             " {childList: true, characterData: true, subtree: true});"
             "window.__noisePrevented = !window.dispatchEvent(new ErrorEvent('error', {message: "
             "'ResizeObserver loop completed with undelivered notifications.', cancelable: true}));"
             "Promise.reject(new Error('ResizeObserver loop limit exceeded'));"
             "setTimeout(() => Promise.reject('marcador'), 0);")
        s.wait("return document.getElementById('record-subtitle').textContent === 'marcador'",
               "the failure after the noise")
        self.assertEqual(s.js("return window.__dockTexts"), ["marcador"])
        self.assertTrue(s.js("return window.__noisePrevented"))
        s.wait_console("Trelvanix frontend:", "error")

    def test_click_dispatch(self):
        s = self.s
        # A click inside a button runs its action; outside any button, nothing.
        s.click("#settings-button span")
        s.wait("return document.getElementById('settings-drawer').classList.contains('open')",
               "the drawer to open")
        s.click("#close-settings")
        s.js("document.getElementById('record-title').textContent = 'antes';")
        s.click("#mode-heading")
        self.assertEqual(s.text("#record-title"), "antes")
        self.assertFalse(s.js("return document.getElementById('settings-drawer')"
                              ".classList.contains('open')"))
        # A failing action shows its text.
        s.js("document.getElementById('source-select').focus = () => {"
             " throw new Error('sem foco'); };")
        s.click("#change-source-button")
        self.assertEqual(s.wait_status("Não foi possível executar a ação"),
                         ("Não foi possível executar a ação", "sem foco", "Erro"))
        s.wait_console("Erro ao processar clique:", "error")

    def drawer(self):
        return self.s.js("""
            const d = document.getElementById('settings-drawer');
            return {open: d.classList.contains('open'), hidden: d.getAttribute('aria-hidden'),
                    backdrop: document.getElementById('drawer-backdrop').classList.contains('visible'),
                    expanded: document.getElementById('settings-button').getAttribute('aria-expanded'),
                    tabs: Array.from(document.querySelectorAll('.settings-tab.active'), t => t.dataset.settingsTab),
                    panels: Array.from(document.querySelectorAll('.settings-panel.active'), p => p.dataset.settingsPanel)};""")

    def assert_drawer(self, is_open, tab):
        self.assertEqual(self.drawer(), {
            "open": is_open, "hidden": "false" if is_open else "true", "backdrop": is_open,
            "expanded": "true" if is_open else "false", "tabs": [tab], "panels": [tab]})

    def test_drawer(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        s = self.s
        escape = lambda: ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
        escape()  # closed: nothing changes
        self.assert_drawer(False, "webcam")
        for opener, tab in [("#settings-button", "webcam"), ("#quick-audio", "audio"),
                            ("#quick-quality", "quality")]:
            for closer in ["#close-settings", "#drawer-backdrop", "escape"]:
                with self.subTest(opener=opener, closer=closer):
                    s.click(opener)
                    self.assert_drawer(True, tab)
                    if closer == "escape":
                        # Whatever has the focus.
                        s.js("document.getElementById('quality-select').focus();")
                        escape()
                    else:
                        s.click(closer)
                    self.assert_drawer(False, tab)
        # The settings button on an open drawer switches back to the webcam tab
        # (pressed from the keyboard: the backdrop covers it for the pointer).
        s.click("#quick-audio")
        s.js("document.getElementById('settings-button').click();")
        self.assert_drawer(True, "webcam")
        s.screenshot("main-window-drawer-open")
        for tab in ["storage", "quality", "audio", "webcam"]:
            s.click(".settings-tab[data-settings-tab='%s']" % tab)
            self.assert_drawer(True, tab)
        s.click(".settings-tab[data-settings-tab='storage']")
        s.click("#close-settings")
        self.assert_drawer(False, "storage")  # the last tab stays chosen
        s.screenshot("main-window-drawer-closed")

    def test_audio_tab_reads_the_microphone_each_time(self):
        with open(os.path.join(harness.ROOT, "web", "src", "main", "settings.js")) as f:
            if "export async function read_microphone_status() {}" in f.read():
                self.skipTest("the microphone level read is not built yet")
        s = self.s
        s.load_case({"answers": {"get_microphone_system_status": {
            "reject": "Nenhum microfone padrão está disponível no servidor de som: x"}}})
        started(s)
        # The open drawer's backdrop covers the quick button: it is closed in between.
        s.click("#quick-audio")
        s.click("#close-settings")
        s.click("#quick-audio")
        wait_for(lambda: s.call_names().count("get_microphone_system_status") == 2,
                 "two microphone reads")
        # A failed read reaches the console only.
        s.wait_console("Falha ao carregar volume do microfone:", "warn")
        self.assertEqual(s.status()[0], "Pronto para gravar")
        s.click("#close-settings")

    def test_label_mirrors(self):
        s = self.s
        s.click("#quick-audio")
        for label in ["Somente sistema", "Somente microfone", "Sem áudio", "Sistema + microfone"]:
            s.choose("#audio-select", text=label)
            self.assertEqual(s.text("#quick-audio-label"), label)
        s.click(".settings-tab[data-settings-tab='quality']")
        for value, label in [("1080-30", "1080p \u00b7 30 FPS"), ("1080-60", "1080p \u00b7 60 FPS"),
                             ("720-30", "720p \u00b7 30 FPS")]:
            s.choose("#quality-select", value)
            self.assertEqual(s.text("#quick-quality-label"), label)
        s.click("#close-settings")

    def test_format_duration(self):
        for value, text in [(3725, "01:02:05"), (0, "00:00:00"), (-5, "00:00:00"),
                            ("abc", "00:00:00"), (None, "00:00:00"), (360000, "100:00:00"),
                            (59, "00:00:59"), (3600, "01:00:00")]:
            with self.subTest(value=value):
                self.assertEqual(self.s.source_function("main/duration.js", "format_duration",
                                                        value), text)


if __name__ == "__main__":
    unittest.main()
