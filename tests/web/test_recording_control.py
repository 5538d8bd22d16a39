"""Recording control, the dock and the save decision on a scripted native side."""

import time
import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from recording_support import (HOLD, IDLE, PATH, STARTING_REFUSAL, SUMMARY, args_of, calls_named,
                               choose, choose_text, dialog_open, disabled, mode, open_main, press,
                               recording_status, reject, resolve, select_area, timer_seconds)

# The page's own wait for a start; cases that need it wait past it with a deadline.
START_TIMEOUT = 8
TIMEOUT_TEXT = "A captura não respondeu em até oito segundos."


def state(s):
    return s.js("return document.body.dataset.state || null;")


@skip_unless_runnable
class RecordingControl(PageTest):

    def record(self, answers=None):
        open_main(self.s, answers)
        press(self.s, "#record-button")
        wait_for(lambda: state(self.s) == "recording", "the recording state")

    def test_start_arguments_by_mode_and_audio_choice(self):
        crop = {"x": 0.25, "y": 0.125, "width": 0.5, "height": 0.5}
        cases = [
            ("Tela", None, "Somente microfone", "1080-60",
             {"sourceKind": "monitor", "sourceId": "monitor:101", "includeMicrophone": True,
              "includeSystemAudio": False, "qualityProfile": "1080-60", "crop": None}),
            ("Tela", "monitor:102", "Sistema + microfone", "720-30",
             {"sourceKind": "monitor", "sourceId": "monitor:102", "includeMicrophone": True,
              "includeSystemAudio": True, "qualityProfile": "720-30", "crop": None}),
            ("Janela", "window:7002", "Somente sistema", "1080-30",
             {"sourceKind": "window", "sourceId": "window:7002", "includeMicrophone": False,
              "includeSystemAudio": True, "qualityProfile": "1080-30", "crop": None}),
            ("Região", "monitor:102", "Sem áudio", "720-30",
             {"sourceKind": "monitor", "sourceId": "monitor:102", "includeMicrophone": False,
              "includeSystemAudio": False, "qualityProfile": "720-30", "crop": crop}),
        ]
        for key, source, audio, quality, expected in cases:
            with self.subTest(key=key, audio=audio):
                open_main(self.s)
                if key == "Região":
                    select_area(self.s, crop, monitor=source)
                else:
                    mode(self.s, key)
                    wait_for(lambda: self.s.js("return document.querySelector('#source-select')"
                                               ".options[0].value.startsWith(arguments[0]);",
                                               "monitor" if key == "Tela" else "window"),
                             "the %s list" % key)
                    choose(self.s, "#source-select", source or "monitor:101")
                choose_text(self.s, "#audio-select", audio)
                choose(self.s, "#quality-select", quality)
                press(self.s, "#record-button")
                wait_for(lambda: state(self.s) == "recording", "the recording state")
                self.assertEqual(args_of(self.s, "start_recording"), [expected])
                self.assertEqual(self.s.status(), ("Gravando", "%s · gravação em andamento" % key,
                                                   "Gravando"))
                self.assertFalse(disabled(self.s, "#pause-button"))
                self.assertFalse(disabled(self.s, "#stop-button"))
                self.assertTrue(disabled(self.s, "#record-button"))

    def test_ignored_and_refused_starts(self):
        open_main(self.s, {"start_recording": reject("Já existe uma gravação em andamento.")})
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Não foi possível iniciar", "the refusal")
        self.assertEqual(self.s.status(), ("Não foi possível iniciar",
                                           "Já existe uma gravação em andamento.", "Erro"))
        self.assertEqual(self.s.text("#timer"), "00:00:00")
        self.assertIsNone(state(self.s))
        self.assertEqual(calls_named(self.s, "stop_recording"), [])
        self.assertFalse(disabled(self.s, "#record-button"))

        # Outside the shell: a message and no call.
        self.s.load_case({"bridge": "absent"})
        wait_for(lambda: self.s.text("#record-title") == "Pronto para gravar", "the page")
        # The button comes on at the start sequence's last step.
        wait_for(lambda: disabled(self.s, "#record-button") is False, "the record button")
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Gravação indisponível", "the message")
        self.assertEqual(self.s.status()[2], "Erro")
        self.assertFalse(disabled(self.s, "#record-button"))

        # While a start runs, while recording and while a decision waits: nothing.
        open_main(self.s, {"start_recording": HOLD})
        press(self.s, "#record-button")
        wait_for(lambda: calls_named(self.s, "start_recording"), "the start")
        self.assertTrue(disabled(self.s, "#record-button"))
        self.assertTrue(disabled(self.s, '[data-presentation-action="record"]'))
        self.s.js("document.querySelector('#record-button').disabled = false;")
        press(self.s, "#record-button")
        self.s.settle(calls_named(self.s, "start_recording")[0]["index"],
                      {"resolve": recording_status()})
        wait_for(lambda: state(self.s) == "recording", "the recording state")
        press(self.s, "#record-button")
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision")
        self.assertTrue(disabled(self.s, '[data-presentation-action="record"]'))
        self.assertFalse(disabled(self.s, "#record-button"))
        title = self.s.status()
        press(self.s, "#record-button")
        time.sleep(0.3)
        self.assertEqual(len(calls_named(self.s, "start_recording")), 1)
        self.assertEqual(self.s.status(), title)

    def test_the_start_time_out_sends_one_stop_and_follows_the_native_start(self):
        # A native start that ends in a failure of its own after the page gave up.
        open_main(self.s, {
            "start_recording": HOLD,
            "stop_recording": reject(STARTING_REFUSAL),
            "get_recording_status": [resolve(IDLE), resolve(recording_status("starting")),
                                     resolve(recording_status("starting")),
                                     resolve(recording_status("failed", error="falhou"))],
        })
        select_area(self.s, {"x": 0.1, "y": 0.1, "width": 0.5, "height": 0.5})
        outlines = len(calls_named(self.s, "show_region_outline"))
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Preparando gravação…", "the start message")
        wait_for(lambda: self.s.status()[0] == "Não foi possível iniciar", "the time-out",
                 timeout=START_TIMEOUT + 60)
        start = calls_named(self.s, "start_recording")[0]
        stop = calls_named(self.s, "stop_recording")[0]
        self.assertGreaterEqual(stop["at"] - start["at"], START_TIMEOUT * 1000 - 50)
        self.assertEqual(self.s.status(), ("Não foi possível iniciar", TIMEOUT_TEXT, "Erro"))
        wait_for(lambda: len(calls_named(self.s, "show_region_outline")) == outlines + 1,
                 "the outline shown again")
        wait_for(lambda: len(calls_named(self.s, "get_recording_status")) >= 4,
                 "the phase followed")
        time.sleep(1)
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
        self.assertEqual(len(calls_named(self.s, "get_recording_status")), 4)
        self.assertIsNone(state(self.s))
        self.assertEqual(self.s.status()[1], TIMEOUT_TEXT)
        wait_for(lambda: not disabled(self.s, "#record-button"), "the record button")
        # Its late answer changes nothing.
        self.s.settle(calls_named(self.s, "start_recording")[0]["index"], {"reject": "falhou"})
        time.sleep(0.3)
        self.assertEqual(self.s.status()[1], TIMEOUT_TEXT)

    def test_a_late_start_is_stopped_and_its_file_offered(self):
        open_main(self.s, {
            "start_recording": HOLD,
            "stop_recording": [reject(STARTING_REFUSAL), resolve(SUMMARY)],
            "get_recording_status": [resolve(IDLE), resolve(recording_status("starting")),
                                     resolve(recording_status("starting")),
                                     resolve(recording_status("recording"))],
        })
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Não foi possível iniciar", "the time-out",
                 timeout=START_TIMEOUT + 60)
        self.assertTrue(disabled(self.s, "#record-button"))
        wait_for(lambda: dialog_open(self.s), "the late recording's save decision")
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 2)
        self.assertEqual(self.s.text("#recording-save-file"), PATH)
        self.assertEqual(self.s.status()[0], "Gravação finalizada")
        self.assertEqual(state(self.s), "idle")
        wait_for(lambda: not disabled(self.s, "#record-button"), "the record button")

    def test_a_start_that_ended_just_before_the_time_out_stop_is_offered(self):
        open_main(self.s, {"start_recording": HOLD, "stop_recording": resolve(SUMMARY)})
        press(self.s, "#record-button")
        wait_for(lambda: dialog_open(self.s), "the save decision", timeout=START_TIMEOUT + 60)
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
        self.assertEqual(self.s.text("#recording-save-file"), PATH)

    def test_pause_resume_and_the_timer_from_the_real_start(self):
        started = int(time.time() * 1000) - 65000
        self.record({"start_recording": resolve(recording_status(session_id=str(started)))})
        # The count is the time since the native start, not ticks seen.
        wait_for(lambda: timer_seconds(self.s) >= 65, "the timer from the start time")
        self.assertLess(timer_seconds(self.s), 65 + 30)
        press(self.s, "#pause-button")
        wait_for(lambda: state(self.s) == "paused", "the paused state")
        self.assertEqual(self.s.status(), ("Gravação pausada",
                                           "O intervalo pausado não entra no vídeo.", "Pausado"))
        self.assertEqual(self.s.text("#pause-button"), "▶ Retomar")
        frozen = timer_seconds(self.s)
        time.sleep(2.2)
        self.assertEqual(timer_seconds(self.s), frozen)
        resumed = time.monotonic()
        press(self.s, "#pause-button")
        wait_for(lambda: state(self.s) == "recording", "the recording state again")
        self.assertEqual(self.s.text("#pause-button"), "Ⅱ Pausar")
        # Resumed from the count it stopped at: the pause is not counted.
        self.assertLessEqual(timer_seconds(self.s) - frozen, time.monotonic() - resumed + 1)
        wait_for(lambda: timer_seconds(self.s) > frozen, "the timer running again")
        self.assertEqual(self.s.call_names()[-2:], ["pause_recording", "resume_recording"])

        # A refused pause leaves everything as it was.
        self.s.script_answer("pause_recording", reject("A gravação foi interrompida antes do comando."))
        press(self.s, "#pause-button")
        wait_for(lambda: self.s.status()[0] == "Falha no controle da gravação", "the failure")
        self.assertEqual(state(self.s), "recording")
        self.assertFalse(disabled(self.s, "#stop-button"))

        # After the stop the last count stays until the next start.
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision")
        shown = self.s.text("#timer")
        time.sleep(1.2)
        self.assertEqual(self.s.text("#timer"), shown)

    def test_stop_answers(self):
        no_path = dict(SUMMARY, outputPath="")
        self.record({"stop_recording": resolve(no_path)})
        press(self.s, "#stop-button")
        wait_for(lambda: self.s.text("#record-subtitle") == "250 frames · 10s", "the summary line")
        self.assertFalse(dialog_open(self.s))
        self.assertEqual(state(self.s), "idle")
        self.assertTrue(disabled(self.s, "#pause-button"))
        self.assertTrue(disabled(self.s, "#stop-button"))

        self.record({"stop_recording": resolve(dict(SUMMARY, durationMs=12345))})
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision")
        self.assertEqual(self.s.status(), ("Gravação finalizada",
                                           "Escolha onde salvar o vídeo ou exclua a gravação.",
                                           "Aguardando"))
        self.assertEqual(self.s.text("#recording-save-file"), PATH)
        self.assertEqual(self.s.js("return document.activeElement.id;"), "save-recording-button")

    def test_a_failed_stop_offers_the_file_it_left(self):
        failure = "Não foi possível gravar o quadro: disco cheio (os error 28)"
        cases = [
            ("file left", recording_status("failed", output_path=PATH, error=failure), True),
            ("no file", recording_status("failed", error=failure), False),
            # A path that another failure left is not this stop's.
            ("other failure", recording_status("failed", output_path=PATH, error="outra"), False),
        ]
        for name, status, offered in cases:
            with self.subTest(name):
                self.record({"stop_recording": reject(failure),
                             "get_recording_status": [resolve(IDLE), resolve(status)]})
                press(self.s, "#stop-button")
                wait_for(lambda: self.s.status()[0] == "Falha ao finalizar", "the failure")
                self.assertEqual(self.s.status(), ("Falha ao finalizar", failure, "Erro"))
                self.assertEqual(state(self.s), "idle")
                wait_for(lambda: len(calls_named(self.s, "get_recording_status")) == 2,
                         "the status read")
                time.sleep(0.2)
                self.assertEqual(dialog_open(self.s), offered)
                if offered:
                    self.assertEqual(self.s.text("#recording-save-file"), PATH)
                    self.assertEqual(self.s.status()[1], failure)

    def test_one_stop_at_a_time(self):
        self.record({"stop_recording": HOLD})
        press(self.s, "#stop-button")
        wait_for(lambda: calls_named(self.s, "stop_recording"), "the stop")
        self.assertEqual(self.s.status(), ("Finalizando vídeo…", "Fechando o arquivo MP4.",
                                           "Finalizando"))
        self.assertTrue(disabled(self.s, "#stop-button"))
        # The presentation's stop stays enabled, but sends no second stop.
        self.assertFalse(disabled(self.s, '[data-presentation-action="stop-recording"]'))
        press(self.s, '[data-presentation-action="stop-recording"]')
        self.s.js("document.querySelector('#stop-button').disabled = false;")
        press(self.s, "#stop-button")
        time.sleep(0.5)
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
        self.s.settle(calls_named(self.s, "stop_recording")[0]["index"], {"resolve": SUMMARY})
        wait_for(lambda: dialog_open(self.s), "the save decision")
        self.assertNotEqual(self.s.status()[0], "Falha ao finalizar")

    def test_the_save_decision(self):
        self.record({"save_recording_as": [resolve(None), reject("Não foi possível salvar a gravação: sem espaço"),
                                           resolve("/home/teste/aula.mp4")],
                     "discard_recording": reject("Não foi possível excluir a gravação: ocupado")})
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision")

        press(self.s, "#save-recording-button")
        wait_for(lambda: self.s.status()[0] == "Salvamento aguardando", "the pending message")
        self.assertEqual(self.s.status(), ("Salvamento aguardando",
                                           "Escolha Salvar vídeo ou Cancelar e excluir.", "Pendente"))
        self.assertTrue(dialog_open(self.s))
        self.assertFalse(disabled(self.s, "#save-recording-button"))
        self.assertFalse(disabled(self.s, "#discard-recording-button"))
        self.assertEqual(args_of(self.s, "save_recording_as"), [{"sourcePath": PATH}])

        press(self.s, "#save-recording-button")
        wait_for(lambda: self.s.status()[0] == "Falha ao salvar", "the save failure")
        self.assertEqual(self.s.status()[1:], ("Não foi possível salvar a gravação: sem espaço",
                                               "Erro"))
        self.assertTrue(dialog_open(self.s))

        # A declined confirmation sends nothing; a refused discard keeps the dialog.
        self.s.js("window.confirm = (text) => { window.__asked = text; return false; };")
        press(self.s, "#discard-recording-button")
        self.assertEqual(self.s.js("return window.__asked;"),
                         "Excluir esta gravação definitivamente? Esta ação não pode ser desfeita.")
        time.sleep(0.3)
        self.assertEqual(calls_named(self.s, "discard_recording"), [])
        self.s.js("window.confirm = () => true;")
        press(self.s, "#discard-recording-button")
        wait_for(lambda: self.s.status()[0] == "Falha ao excluir", "the discard failure")
        self.assertTrue(dialog_open(self.s))
        self.assertEqual(args_of(self.s, "discard_recording"), [{"sourcePath": PATH}])

        press(self.s, "#save-recording-button")
        wait_for(lambda: self.s.status()[0] == "Gravação salva", "the saved message")
        self.assertEqual(self.s.status(), ("Gravação salva", "/home/teste/aula.mp4", "Salvo"))
        self.assertFalse(dialog_open(self.s))
        self.assertEqual(state(self.s), "saved")
        self.assertTrue(disabled(self.s, "#pause-button"))
        self.assertFalse(disabled(self.s, "#record-button"))
        # A new start is accepted.
        press(self.s, "#record-button")
        wait_for(lambda: state(self.s) == "recording", "a new recording")

    def test_a_confirmed_discard(self):
        # A recording that ran 125 s (taken over after a reload): its time is on the dock.
        started = int(time.time() * 1000) - 125000
        open_main(self.s, {"get_recording_status": resolve(
                               recording_status("recording", session_id=str(started))),
                           "discard_recording": resolve(True)})
        wait_for(lambda: timer_seconds(self.s) >= 125, "the timer from the start")
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision")
        self.assertGreaterEqual(timer_seconds(self.s), 125)
        self.s.js("window.confirm = () => true;")
        press(self.s, "#discard-recording-button")
        wait_for(lambda: self.s.status()[0] == "Gravação excluída", "the discard")
        self.assertEqual(self.s.status()[1:], ("O arquivo foi descartado e não foi salvo.",
                                               "Descartado"))
        self.assertFalse(dialog_open(self.s))
        self.assertEqual(state(self.s), "idle")
        # Nothing is left of it: the dock reads as before any recording.
        self.assertEqual(self.s.text("#timer"), "00:00:00")

    def test_a_recording_still_running_after_a_reload_is_taken_over(self):
        started = int(time.time() * 1000) - 125000
        for phase in ("recording", "paused"):
            with self.subTest(phase):
                open_main(self.s, {"get_recording_status": resolve(
                    recording_status(phase, session_id=str(started)))})
                wait_for(lambda: state(self.s) == phase, "the adopted state")
                wait_for(lambda: timer_seconds(self.s) >= 125, "the timer from the start")
                self.assertFalse(disabled(self.s, "#stop-button"))
                self.assertFalse(disabled(self.s, "#pause-button"))
                self.assertTrue(disabled(self.s, "#record-button"))
                self.assertEqual(self.s.text("#pause-button"),
                                 "▶ Retomar" if phase == "paused" else "Ⅱ Pausar")
                press(self.s, "#stop-button")
                wait_for(lambda: dialog_open(self.s), "the save decision")


if __name__ == "__main__":
    unittest.main()
