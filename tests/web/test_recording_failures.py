"""A recording that ends by itself, on a scripted native side: the page hears
the native side's event, stops the recording as the person would, leaves the
recording state and shows the failure, offering the file it left."""

from harness import PageTest, skip_unless_runnable, wait_for
from recording_support import (HOLD, IDLE, PATH, SUMMARY, args_of, calls_named, dialog_open,
                               open_main, press, recording_status, reject, resolve)

ENDED = "trelvanix-recording-ended"
FAILURE = "Falha ao capturar o áudio do sistema: Conexão recusada <b>pelo</b> servidor"


def state(s):
    return s.js("return document.body.dataset.state || null;")


def dialog_failure(s):
    return s.js("const p = document.querySelector('#recording-save-modal .recording-save-failure');"
                "return p.hidden ? null : p.textContent;")


@skip_unless_runnable
class RecordingEndsByItself(PageTest):

    def test_the_failure_is_shown_and_what_it_left_offered(self):
        cases = [
            ("file left", recording_status("failed", output_path=PATH, error=FAILURE),
             ("Gravação interrompida", FAILURE, "Erro"), PATH),
            ("nothing playable", recording_status("failed", error=FAILURE),
             ("Gravação interrompida; nenhum vídeo foi guardado", FAILURE, "Erro"), None),
        ]
        for name, status, shown, offered in cases:
            with self.subTest(name):
                open_main(self.s, {"stop_recording": reject(FAILURE),
                                   "get_recording_status": [resolve(IDLE), resolve(status)]})
                press(self.s, "#record-button")
                wait_for(lambda: state(self.s) == "recording", "the recording state")
                self.assertEqual(self.s.emit(ENDED, FAILURE), 1)
                # No click: the event alone stops the recording.
                wait_for(lambda: state(self.s) == "idle", "the page leaving the recording state")
                wait_for(lambda: self.s.status() == shown, "the failure's message")
                self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
                wait_for(lambda: len(calls_named(self.s, "get_recording_status")) == 2,
                         "the status read")
                self.assertEqual(self.s.js("return document.getElementById('stop-button').disabled"),
                                 True)
                if offered:
                    wait_for(lambda: dialog_open(self.s), "the save decision")
                    self.assertEqual(self.s.text("#recording-save-file"), offered)
                    # The failure stands above the file, as text.
                    self.assertEqual(dialog_failure(self.s), FAILURE)
                    self.assertEqual(self.s.text("#recording-save-modal .recording-save-heading"),
                                     "GRAVAÇÃO INTERROMPIDA")
                    self.assertEqual(self.s.status(), shown)
                else:
                    self.assertFalse(dialog_open(self.s))

    def test_an_end_while_the_start_is_answered_and_after_a_stop(self):
        # The native start stored the recording, whose loop ended at once; the
        # event came before the start's answer.
        open_main(self.s, {"start_recording": HOLD, "stop_recording": reject(FAILURE),
                           "get_recording_status": [resolve(IDLE), resolve(recording_status(
                               "failed", output_path=PATH, error=FAILURE))]})
        press(self.s, "#record-button")
        index = wait_for(lambda: next(((c["index"],) for c in self.s.calls()
                                       if c["cmd"] == "start_recording"), None), "the start")[0]
        self.assertEqual(self.s.emit(ENDED, FAILURE), 1)
        self.s.settle(index, resolve(recording_status()))
        wait_for(lambda: dialog_open(self.s), "the file offered")
        self.assertEqual(self.s.status(), ("Gravação interrompida", FAILURE, "Erro"))
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
        # A late event once idle changes nothing and sends nothing.
        self.assertEqual(self.s.emit(ENDED, None), 1)
        self.s.js_async("await new Promise((r) => setTimeout(r, 0));")
        self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
        self.assertEqual(args_of(self.s, "stop_recording"), [{}])

    def test_a_source_gone_ends_as_a_finished_recording_that_says_why(self):
        # A window closed or a monitor gone: the native side ends the recording
        # with its file finished; the reason is shown as text, beside the usual
        # choice, and a recording stopped after it shows none.
        reason = "A janela gravada foi fechada. <b>x</b>"
        cases = [
            ("ended by itself", dict(SUMMARY, endReason=reason), True,
             ("Gravação finalizada", reason + " Escolha onde salvar o vídeo ou exclua a gravação.",
              "Aguardando"), reason),
            ("stopped after it", SUMMARY, False,
             ("Gravação finalizada", "Escolha onde salvar o vídeo ou exclua a gravação.",
              "Aguardando"), None),
        ]
        for name, summary, by_itself, shown, said in cases:
            with self.subTest(name):
                open_main(self.s, {"stop_recording": resolve(summary)})
                press(self.s, "#record-button")
                wait_for(lambda: state(self.s) == "recording", "the recording state")
                if by_itself:
                    self.assertEqual(self.s.emit(ENDED, None), 1)
                else:
                    press(self.s, "#stop-button")
                wait_for(lambda: dialog_open(self.s), "the save decision")
                self.assertEqual(state(self.s), "idle")
                self.assertEqual(self.s.status(), shown)
                self.assertEqual(self.s.text("#recording-save-file"), PATH)
                self.assertEqual(self.s.text("#recording-save-modal .recording-save-heading"),
                                 "GRAVAÇÃO FINALIZADA")
                self.assertEqual(dialog_failure(self.s), said)
                self.assertEqual(len(calls_named(self.s, "stop_recording")), 1)
