"""The drawer's audio and storage settings against the scripted bridge: the
microphone level line, the microphone test's meter, the privacy shortcuts and
the default video folder, with every answer and failure the native side can give."""

import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from settings_support import (instrument_microphone, meter, microphone_test_objects,
                              move_slider, volume_line, wait_past_volume_delay)

READY = "Pronto para gravar"
NO_BRIDGE = "A ponte nativa do Trelvanix não está disponível fora do aplicativo para desktop."
ACTION_FAILED = "Não foi possível executar a ação"
HELD = {"hold": True}
PING = {"name": "Trelvanix", "version": "2.0.0", "phase": "native-webcam-overlay",
        "session": "x11"}


def ok(value):
    return {"resolve": value}


def fail(text):
    return {"reject": text}


@skip_unless_runnable
class SettingsWithScriptedBridge(PageTest):

    def load(self, answers=None, bridge="scripted"):
        self.s.load_case({"bridge": bridge, "answers": answers or {}})
        self.s.wait_status(READY)

    def open_tab(self, tab):
        self.s.click("#settings-button")
        self.s.click('.settings-tab[data-settings-tab="%s"]' % tab)

    def calls_of(self, cmd):
        return [c for c in self.s.calls() if c["cmd"] == cmd]

    def wait_calls(self, cmd, count):
        return wait_for(lambda: len(self.calls_of(cmd)) >= count and self.calls_of(cmd),
                        "%d call(s) of %s" % (count, cmd))

    def wait_line(self, **expected):
        def matches():
            line = volume_line(self.s)
            return all(line[k] == v for k, v in expected.items()) and line
        return wait_for(matches, "the level line %r (now %r)" % (expected, volume_line(self.s)))

    # ---- the microphone level ----

    def test_the_audio_tab_reads_the_level_each_time_it_is_chosen(self):
        self.load({"get_microphone_system_status": [HELD, ok({"volumePercent": 64,
                                                                "muted": False})]})
        line = volume_line(self.s)
        self.assertEqual((line["value"], line["disabled"], line["shown"], line["status"]),
                         ("100", True, "—%", "Carregando…"))
        self.assertEqual(self.calls_of("get_microphone_system_status"), [])

        self.s.click("#quick-audio")
        first = self.wait_calls("get_microphone_system_status", 1)[0]
        self.assertEqual(first["args"], {})
        self.wait_line(status="Consultando o servidor de som…", disabled=True)
        self.s.settle(first["index"], ok({"volumePercent": 37, "muted": True}))
        self.wait_line(value="37", disabled=False, shown="37%",
                       status="Microfone silenciado no sistema", warning=True)

        # Chosen again, the tab reads again; a level outside 0..100 is clamped.
        self.s.click('.settings-tab[data-settings-tab="webcam"]')
        self.s.script_answer("get_microphone_system_status",
                             ok({"volumePercent": 140, "muted": False}))
        self.s.click('.settings-tab[data-settings-tab="audio"]')
        self.wait_line(value="100", shown="100%", status="Nível aplicado ao sistema",
                       warning=False, disabled=False)
        self.assertEqual(len(self.calls_of("get_microphone_system_status")), 2)

    def test_a_failed_read_shows_the_unavailable_line_and_reaches_only_the_console(self):
        cause = "Nenhum microfone padrão está disponível no servidor de som: Elemento não encontrado. (0x80070490)"
        self.load({"get_microphone_system_status": fail(cause)})
        before = self.s.status()
        self.s.click("#quick-audio")
        self.wait_line(status="Microfone padrão indisponível", disabled=True, shown="—%")
        warning = self.s.wait_console("Falha ao carregar volume do microfone:", "warn")
        self.assertIn(cause, warning["text"])
        self.assertEqual(self.s.status(), before)
        self.assertEqual(self.s.console("error"), [])

    def test_a_drag_sends_the_level_it_rests_on_once(self):
        self.load({"get_microphone_system_status": ok({"volumePercent": 80, "muted": False}),
                   "set_microphone_system_volume": ok({"volumePercent": 20, "muted": False})})
        self.s.click("#quick-audio")
        self.wait_line(value="80", disabled=False)
        # The labels follow at once, before the page's 120 ms timer sends the level.
        line = move_slider(self.s, 70, 55, 40, 30, 20)
        self.assertEqual((line["shown"], line["status"]), ("20%", "Aplicando…"))
        sent = self.wait_calls("set_microphone_system_volume", 1)
        self.wait_line(value="20", shown="20%", status="Nível aplicado ao sistema")
        self.assertEqual([c["args"] for c in self.calls_of("set_microphone_system_volume")],
                         [{"volumePercent": 20}])
        last_move = self.s.js("return window.__lastSliderMove;")
        self.assertGreaterEqual(sent[0]["at"] - last_move, 119.0)

    def test_one_set_is_in_flight_and_the_latest_level_follows_it(self):
        self.load({"get_microphone_system_status": ok({"volumePercent": 80, "muted": False}),
                   "set_microphone_system_volume": HELD})
        self.s.click("#quick-audio")
        self.wait_line(value="80", disabled=False)
        move_slider(self.s, 30)
        first = self.wait_calls("set_microphone_system_volume", 1)[0]
        move_slider(self.s, 60, 50)
        wait_past_volume_delay(self.s)
        self.assertEqual(len(self.calls_of("set_microphone_system_volume")), 1)
        self.assertEqual(volume_line(self.s)["status"], "Aplicando…")
        self.s.settle(first["index"], ok({"volumePercent": 30, "muted": False}))
        second = self.wait_calls("set_microphone_system_volume", 2)[1]
        self.assertEqual(second["args"], {"volumePercent": 50})
        # The older answer never pulled the line back to 30.
        self.assertEqual(volume_line(self.s)["shown"], "50%")
        self.s.settle(second["index"], ok({"volumePercent": 50, "muted": True}))
        self.wait_line(value="50", shown="50%", status="Microfone silenciado no sistema",
                       warning=True)

        # A level that returns to the one in flight sends nothing more.
        move_slider(self.s, 10)
        third = self.wait_calls("set_microphone_system_volume", 3)[2]
        move_slider(self.s, 25, 10)
        wait_past_volume_delay(self.s)
        self.s.settle(third["index"], ok({"volumePercent": 10, "muted": False}))
        self.wait_line(value="10", status="Nível aplicado ao sistema", warning=False)
        self.assertEqual(len(self.calls_of("set_microphone_system_volume")), 3)

    def test_a_failed_set_shows_its_text_and_reads_the_level_again(self):
        cause = "O servidor de som recusou o acesso ao volume do microfone: Falha não especificada (0x80004005)"
        self.load({"get_microphone_system_status": [ok({"volumePercent": 80, "muted": False}),
                                                    HELD, fail(cause)],
                   "set_microphone_system_volume": fail(cause)})
        self.s.click("#quick-audio")
        self.wait_line(value="80", disabled=False)
        move_slider(self.s, 20)
        self.s.wait_status("Falha no volume do microfone")
        self.assertEqual(self.s.status(), ("Falha no volume do microfone", cause, "Erro"))
        reread = self.wait_calls("get_microphone_system_status", 2)[1]
        self.wait_line(status="Consultando o servidor de som…", disabled=True)
        self.s.settle(reread["index"], ok({"volumePercent": 64, "muted": False}))
        self.wait_line(value="64", shown="64%", status="Nível aplicado ao sistema",
                       disabled=False)

        # When the re-read fails too, the line ends unavailable; only the console hears of it.
        move_slider(self.s, 30)
        self.wait_calls("get_microphone_system_status", 3)
        self.wait_line(status="Microfone padrão indisponível", disabled=True)
        self.s.wait_console("Falha ao carregar volume do microfone:", "warn")
        self.assertEqual(self.s.status(), ("Falha no volume do microfone", cause, "Erro"))

    def test_a_level_chosen_while_a_set_fails_is_sent_after_the_re_read(self):
        cause = "O servidor de som recusou o acesso ao volume do microfone: Falha não especificada (0x80004005)"
        self.load({"get_microphone_system_status": [ok({"volumePercent": 80, "muted": False}),
                                                    HELD],
                   "set_microphone_system_volume": [HELD, ok({"volumePercent": 55, "muted": False})]})
        self.s.click("#quick-audio")
        self.wait_line(value="80", disabled=False)
        move_slider(self.s, 20)
        first = self.wait_calls("set_microphone_system_volume", 1)[0]
        move_slider(self.s, 40)
        wait_past_volume_delay(self.s)
        self.s.settle(first["index"], fail(cause))
        reread = self.wait_calls("get_microphone_system_status", 2)[1]
        self.s.wait_status("Falha no volume do microfone")
        # A pause that ends during the re-read (its timer was already running).
        move_slider(self.s, 55)
        wait_past_volume_delay(self.s)
        self.assertEqual(len(self.calls_of("set_microphone_system_volume")), 1)
        self.s.settle(reread["index"], ok({"volumePercent": 80, "muted": False}))
        second = self.wait_calls("set_microphone_system_volume", 2)[1]
        self.assertEqual(second["args"], {"volumePercent": 55})
        self.wait_line(value="55", shown="55%", status="Nível aplicado ao sistema", disabled=False)
        self.assertEqual(len(self.calls_of("set_microphone_system_volume")), 2)

    # ---- the microphone test ----

    def start_meter(self, signal):
        instrument_microphone(self.s, signal)
        self.s.click("#quick-audio")
        self.s.click("#microphone-test")
        return wait_for(lambda: meter(self.s)[2] == "Parar teste" and meter(self.s),
                        "the running microphone test")

    def test_the_meter_reads_silence_full_scale_and_minus_30_db(self):
        self.load({"get_microphone_system_status": ok({"volumePercent": 50, "muted": False})})
        square = lambda amplitude: [amplitude] * 8 + [-amplitude] * 8
        for name, signal, lit, text in [
                ("silence", [0.0], 0, "— dB"),
                ("full-scale square", square(1.0), 14, "0 dB"),
                ("-30 dB square", square(0.0316), 7, "-30 dB"),
                ("-60 dB and below", square(0.001), 0, "-60 dB")]:
            with self.subTest(name):
                self.s.reload()
                self.s.wait_status(READY)
                self.assertEqual(self.start_meter(signal)[:2], (lit, text))
                self.assertEqual(self.s.text("#microphone-permission-status"),
                                 "Permitida e funcionando")
        asked = microphone_test_objects(self.s)["asked"]
        self.assertEqual(asked, [{"audio": {"echoCancellation": False, "noiseSuppression": False,
                                            "autoGainControl": False}, "video": False}])

    def test_a_second_click_stops_the_tracks_and_the_context(self):
        self.load({"get_microphone_system_status": ok({"volumePercent": 50, "muted": False})})
        self.start_meter([0.5, -0.5])
        self.s.click("#microphone-test")
        self.assertEqual(meter(self.s), (0, "— dB", "Testar microfone"))
        objects = wait_for(lambda: (lambda o: o["contexts"] == ["closed"] and o)(
            microphone_test_objects(self.s)), "the test's audio context closed")
        self.assertEqual(objects["tracks"], ["ended"])
        self.assertEqual(self.s.text("#microphone-permission-status"), "Permitida e funcionando")
        self.assertEqual(self.s.text("#microphone-test"), "Testar microfone")

    def test_a_failed_start_tears_the_test_down_and_says_why(self):
        self.load({"get_microphone_system_status": ok({"volumePercent": 50, "muted": False})})
        cases = [
            ("refused", "const e = new DOMException('O acesso foi negado.', 'NotAllowedError');"
                        "navigator.mediaDevices.getUserMedia = async () => { throw e; };",
             "O acesso foi negado."),
            ("no getUserMedia", "navigator.mediaDevices.getUserMedia = undefined;",
             "A API de microfone não está disponível."),
            ("no audio context", "window.AudioContext = undefined; window.webkitAudioContext = undefined;",
             "AudioContext não está disponível."),
        ]
        for name, breakage, text in cases:
            with self.subTest(name):
                self.s.reload()
                self.s.wait_status(READY)
                instrument_microphone(self.s, [0.5, -0.5])
                self.s.js(breakage)
                self.s.click("#quick-audio")
                self.s.click("#microphone-test")
                self.s.wait_status("Microfone indisponível")
                self.assertEqual(self.s.status(), ("Microfone indisponível", text, "Erro"))
                self.assertEqual(meter(self.s), (0, "— dB", "Testar microfone"))
                # A stream already opened is stopped again.
                self.assertTrue(all(t == "ended" for t in microphone_test_objects(self.s)["tracks"]))

    # ---- privacy shortcuts ----

    def test_a_privacy_button_shows_only_where_the_desktop_has_its_panel(self):
        buttons = ("camera-permission-settings", "microphone-permission-settings")
        cases = [
            (["camera", "microphone"], [False, False]),
            (["microphone"], [True, False]),  # a desktop with a sound panel only
            ([], [True, True]),
            (None, [False, False]),  # a reply that does not say hides nothing
        ]
        for panels, hidden in cases:
            with self.subTest(panels=panels):
                reply = dict(PING) if panels is None else dict(PING, privacyPanels=panels)
                self.load({"ping": ok(reply)})
                # The start sequence goes on after its ping is answered.
                self.wait_calls("get_video_save_settings", 1)
                self.assertEqual(self.s.js("return arguments[0].map((id) =>"
                                           " document.getElementById(id).hidden);", buttons),
                                 hidden)

    def test_the_privacy_buttons_name_their_permission_and_show_a_failure(self):
        cause = "Não foi possível abrir as permissões do sistema: No such file or directory (os error 2)"
        self.load({"ping": ok(dict(PING, privacyPanels=["camera", "microphone"])),
                   "open_windows_privacy_settings": [ok(True), ok(True), fail(cause)]})
        before = self.s.status()
        self.open_tab("webcam")
        self.s.click("#camera-permission-settings")
        self.wait_calls("open_windows_privacy_settings", 1)
        self.s.click('.settings-tab[data-settings-tab="audio"]')
        self.s.click("#microphone-permission-settings")
        calls = self.wait_calls("open_windows_privacy_settings", 2)
        self.assertEqual([c["args"] for c in calls],
                         [{"permission": "camera"}, {"permission": "microphone"}])
        wait_for(lambda: all(c["outcome"] for c in self.calls_of("open_windows_privacy_settings")),
                 "the privacy answers")
        self.assertEqual(self.s.status(), before)

        self.s.click("#microphone-permission-settings")
        self.s.wait_status(ACTION_FAILED)
        self.assertEqual(self.s.status(), (ACTION_FAILED, cause, "Erro"))

    # ---- the default video folder ----

    def test_choosing_a_folder_shows_it_and_a_cancel_changes_nothing(self):
        self.load({"get_video_save_settings": [ok({"defaultFolder": "/home/ana/Vídeos/Trelvanix"}),
                                               ok({"defaultFolder": "/mnt/aulas <b>2025</b>"})],
                   "choose_default_video_folder": [ok(None), ok({"defaultFolder": "/mnt/aulas <b>2025</b>"})]})
        self.open_tab("storage")
        self.assertEqual(self.s.text("#default-video-folder"), "/home/ana/Vídeos/Trelvanix")
        before = self.s.status()

        self.s.click("#choose-video-folder")
        wait_for(lambda: self.calls_of("choose_default_video_folder")[-1:] and
                 self.calls_of("choose_default_video_folder")[-1]["outcome"], "the cancelled picker")
        self.assertEqual(self.s.status(), before)
        self.assertEqual(self.s.text("#default-video-folder"), "/home/ana/Vídeos/Trelvanix")
        self.assertEqual(len(self.calls_of("get_video_save_settings")), 1)

        self.s.click("#choose-video-folder")
        self.s.wait_status("Pasta padrão atualizada")
        self.assertEqual(self.s.status(),
                         ("Pasta padrão atualizada", "/mnt/aulas <b>2025</b>", "Ajustes"))
        # Shown as text, never as markup.
        self.assertEqual(self.s.js("return document.getElementById('default-video-folder').innerHTML;"),
                         "/mnt/aulas &lt;b&gt;2025&lt;/b&gt;")
        self.assertEqual([c["args"] for c in self.calls_of("choose_default_video_folder")], [{}, {}])

    def test_folder_failures_and_a_folder_without_name(self):
        cause = "Não foi possível abrir a pasta de vídeos: No such file or directory (os error 2)"
        self.load({"get_video_save_settings": [ok({}), fail("Não foi possível localizar a pasta do usuário.")],
                   "choose_default_video_folder": ok({"defaultFolder": "/tmp/novo"}),
                   "open_default_video_folder": [ok(True), fail(cause)]})
        self.open_tab("storage")
        self.assertEqual(self.s.text("#default-video-folder"), "Pasta não definida")
        before = self.s.status()
        self.s.click("#open-video-folder")
        wait_for(lambda: self.calls_of("open_default_video_folder")[-1:] and
                 self.calls_of("open_default_video_folder")[-1]["outcome"], "the opened folder")
        self.assertEqual(self.s.status(), before)
        self.s.click("#open-video-folder")
        self.s.wait_status(ACTION_FAILED)
        self.assertEqual(self.s.status(), (ACTION_FAILED, cause, "Erro"))

        # Chosen and stored, but the box cannot be refreshed: it keeps its text.
        self.s.click("#choose-video-folder")
        wait_for(lambda: self.s.status()[1] == "Não foi possível localizar a pasta do usuário.",
                 "the refresh failure")
        self.assertEqual(self.s.status(), (ACTION_FAILED,
                                           "Não foi possível localizar a pasta do usuário.", "Erro"))
        self.assertEqual(self.s.text("#default-video-folder"), "Pasta não definida")

    # ---- outside the shell ----

    def test_outside_the_shell_nothing_is_read_and_the_buttons_fail_with_the_bridge_text(self):
        self.load(bridge="absent")
        self.s.click("#quick-audio")
        line = volume_line(self.s)
        self.assertEqual((line["value"], line["disabled"], line["shown"], line["status"]),
                         ("100", True, "—%", "Carregando…"))
        self.s.click('.settings-tab[data-settings-tab="storage"]')
        self.assertEqual(self.s.text("#default-video-folder"), "Carregando…")
        self.assertEqual([l for l in self.s.console("warn") if "pasta" in l["text"]
                          or "microfone" in l["text"]], [])
        if self.s.js("return window.__trelvanixNativeWrapped === true;"):
            self.assertEqual(self.s.js("return window.__trelvanixNativeMessages;"), 0)

        for button, tab in [("#choose-video-folder", "storage"), ("#open-video-folder", "storage"),
                            ("#microphone-permission-settings", "audio"),
                            ("#camera-permission-settings", "webcam")]:
            with self.subTest(button):
                self.s.js("document.getElementById('record-title').textContent = '';")
                self.s.click('.settings-tab[data-settings-tab="%s"]' % tab)
                self.s.click(button)
                self.s.wait_status(ACTION_FAILED)
                self.assertEqual(self.s.status(), (ACTION_FAILED, NO_BRIDGE, "Erro"))

        # The microphone test needs no bridge.
        instrument_microphone(self.s, [0.25, -0.25])
        self.s.click('.settings-tab[data-settings-tab="audio"]')
        self.s.click("#microphone-test")
        reading = wait_for(lambda: meter(self.s)[2] == "Parar teste" and meter(self.s),
                           "the running microphone test")
        self.assertEqual(reading[:2], (11, "-12 dB"))
        self.s.click("#microphone-test")
        if self.s.js("return window.__trelvanixNativeWrapped === true;"):
            self.assertEqual(self.s.js("return window.__trelvanixNativeMessages;"), 0)


if __name__ == "__main__":
    unittest.main()
