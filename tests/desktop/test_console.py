"""The command console on a real home folder: answers, refusals and recording files."""
import json
import os
import shutil
import subprocess
import unittest

from console_driver import (CONSOLE, HEADLESS_CONSOLE, Console, private_home,
                            wait_for_first_fragment)


class ConsoleCommands(unittest.TestCase):
    def setUp(self):
        self.home, self.env = private_home()
        self.recordings = os.path.join(self.home, "Videos", "Trelvanix")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_ping_unknown_names_and_argument_refusals(self):
        with Console(self.env) as c:
            self.assertEqual(c.call("ping", {"whatever": [1]}),
                             {"id": 1, "ok": {"name": "Trelvanix", "version": "2.0.0",
                                              "phase": "native-webcam-overlay",
                                              "session": "x11", "privacyPanels": []}})
            self.assertEqual(c.call("Ping")["err"], "Command Ping not found")
            self.assertEqual(c.call("ping ")["err"], "Command ping  not found")
            self.assertEqual(c.call("get_cursor_position")["err"], "Command get_cursor_position not found")
            self.assertEqual(c.call("discard_recording", {})["err"],
                             "invalid args `sourcePath` for command `discard_recording`: "
                             "command discard_recording missing required key sourcePath")
            self.assertEqual(c.call("set_webcam_overlay_always_on_top", {"enabled": "true"})["err"],
                             "invalid args `enabled` for command `set_webcam_overlay_always_on_top`: "
                             "invalid type: string \"true\", expected a boolean")
            self.assertEqual(c.call("probe_capture_source", {"sourceKind": "screen", "sourceId": "x"})["err"],
                             "invalid args `sourceKind` for command `probe_capture_source`: unknown variant "
                             "`screen`, expected one of `monitor`, `window`, `region`, `presentation`")
            self.assertEqual(c.call("set_microphone_system_volume", {"volumePercent": 300})["err"],
                             "invalid args `volumePercent` for command `set_microphone_system_volume`: "
                             "invalid value: integer `300`, expected u8")
            self.assertEqual(c.call("update_recording_crop", {"crop": 5})["err"],
                             "invalid args `crop` for command `update_recording_crop`: "
                             "invalid type: integer `5`, expected struct CaptureCrop")
            # Arguments that are not an object count as missing keys.
            self.assertIn("missing required key crop", c.call("update_recording_crop", [1, 2])["err"])
            # A malformed line is answered and the console goes on.
            c.proc.stdin.write("not json\n")
            c.proc.stdin.flush()
            self.assertTrue(c.wait(None)["err"])
            self.assertIn("ok", c.call("ping"))

    def test_the_headless_console_records_without_the_toolkit_or_the_web_engine(self):
        # What the benchmarks weigh: the same engine, without the libraries
        # of a window mode it does not have (tens of MB of their pages).
        with Console(self.env, program=HEADLESS_CONSOLE) as c:
            monitors = c.call("list_monitors")["ok"]
            self.assertTrue(monitors, "no monitor listed")
            answer = c.call("start_recording", {
                "sourceKind": "monitor", "sourceId": monitors[0]["id"],
                "includeMicrophone": False, "includeSystemAudio": False,
                "qualityProfile": "720-30", "crop": None}, timeout=60)
            self.assertIn("ok", answer, answer.get("err"))
            wait_for_first_fragment(self.home)
            with open("/proc/%d/maps" % c.proc.pid, encoding="utf-8") as f:
                maps = f.read()
            for library in ("libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"):
                self.assertNotIn(library, maps)
            stopped = c.call("stop_recording", timeout=120)
            self.assertIn("ok", stopped, stopped.get("err"))
            self.assertTrue(os.path.getsize(stopped["ok"]["outputPath"]) > 0)

    def test_settings_and_recording_files(self):
        with Console(self.env) as c:
            self.assertEqual(c.call("get_video_save_settings")["ok"], {"defaultFolder": self.recordings})
            self.assertTrue(os.path.isdir(self.recordings))
            self.assertEqual(c.call("list_interrupted_recordings")["ok"], [])
            finished = os.path.join(self.recordings, "Trelvanix_screen_1_2_3.mp4")
            partial = os.path.join(self.recordings, "Trelvanix_screen_1_2_4.partial.mp4")
            other = os.path.join(self.recordings, "A.partial.mp4")
            for path in (finished, partial, other):
                with open(path, "wb") as f:
                    f.write(b"x")
            self.assertEqual(c.call("list_interrupted_recordings")["ok"], [other, partial])
            self.assertEqual(c.call("discard_recording", {"sourcePath": partial})["err"],
                             "O arquivo informado não é uma gravação temporária válida do Trelvanix.")
            self.assertTrue(os.path.exists(partial))
            via_dots = os.path.join(self.recordings, "..", "Trelvanix", os.path.basename(finished))
            self.assertEqual(c.call("discard_recording", {"sourcePath": via_dots})["ok"], True)
            self.assertFalse(os.path.exists(finished))
            self.assertTrue(c.call("discard_recording", {"sourcePath": finished})["err"].startswith(
                "A gravação não foi encontrada: No such file or directory (os error 2)"))

    def test_privacy_settings_and_status(self):
        with Console(self.env) as c:
            self.assertEqual(c.call("open_windows_privacy_settings", {"permission": "Camera"})["err"],
                             "Tipo de permissão desconhecido.")
            self.assertEqual(c.call("get_recording_status")["ok"],
                             {"phase": "idle", "sessionId": None, "outputPath": None, "error": None})
            self.assertEqual(c.call("pause_recording")["err"], "Não existe gravação ativa.")

    def test_hostile_lines_each_get_one_well_formed_utf8_answer(self):
        deep = 150000
        lines = [
            b'{"acl":[],"id":1}',
            b'{"acl":"main","id":2}',
            b'{"acl":{"name":[],"window":{}},"id":3}',
            b'{"id":4,"cmd":"ping","args":{"a":' + b"[" * deep + b"]" * deep + b"}}",
            b'{"id":5,"cmd":"ping","args":' + b'{"a":' * deep + b"}" * deep + b"}",
            b"[" * deep,
            b'{"id":6,"cmd":"\xff"}',
            b"\xff\xfe{ not json",
            b'{"id":7,"cmd":"ping","args":{"k":"\xc3"}}',
            b'{"id":8,"sleep":-1e300}',
            b"",
            b" \t\r",
            b'{"id":9,"cmd":"ping"}',
        ]
        env = dict(self.env)
        env.pop("DISPLAY", None)
        done = subprocess.run([CONSOLE], input=b"\n".join(lines) + b"\n", env=env,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        answers = [json.loads(line.decode("utf-8")) for line in done.stdout.splitlines()]
        # One answer a line, the sleep aside; the last call still answered.
        self.assertEqual(len(answers), len(lines) - 1, answers)
        self.assertEqual([a.get("id") for a in answers[:3]], [1, 2, 3])
        for answer in answers[:-1]:
            self.assertIn("err", answer)
        self.assertIn("nesting too deep", answers[3]["err"])
        # A blank line is refused as any line that is no JSON.
        for answer in answers[-3:-1]:
            self.assertIsNone(answer["id"], answer)
            self.assertTrue(answer["err"].startswith("JSON inválido: "), answer)
        self.assertEqual(answers[-1]["ok"]["name"], "Trelvanix")

    def test_end_of_input_waits_for_pending_answers(self):
        c = Console(self.env)
        ids = [c.send("get_microphone_system_status") for _ in range(3)]
        self.assertEqual(c.close(), 0)
        for call_id in ids:
            self.assertIn(call_id, [a["id"] for a in c.answers.values()])


if __name__ == "__main__":
    unittest.main()


# What an open answers when another open or a close got to the window first.
RACED = (r"^(Não foi possível criar a janela nativa da webcam: a window with label `webcam-overlay`"
         r" already exists|.*: window `webcam-overlay` no longer exists)$")


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (DISPLAY)")
class WindowBursts(unittest.TestCase):
    def test_webcam_window_opened_and_closed_in_bursts_never_touches_a_gone_window(self):
        home, env = private_home()
        self.addCleanup(shutil.rmtree, home, True)
        # Any GTK or GLib warning (a destroyed window used) ends the process.
        env["G_DEBUG"] = "fatal-warnings"
        env["TRELVANIX_MOCK_CAMERAS"] = "1"
        status = {"created": None, "label": "webcam-overlay", "alwaysOnTop": True}
        with Console(env) as c:
            for burst in range(10):
                calls = []
                for pair in range(10):
                    # In both orders: a close may come before the window it closes.
                    order = [("open_webcam_overlay", {"deviceId": None, "mirrored": True}),
                             ("close_webcam_overlay", None)]
                    if (burst + pair) % 3 == 0:
                        order.reverse()
                    calls += [(name, c.send(name, args)) for name, args in order]
                for name, call in calls:
                    try:
                        answer = c.wait(call, timeout=120)
                    except TimeoutError:
                        self.fail("no answer to %s in burst %d (process %s): %s" % (
                            name, burst, c.proc.poll(), c.proc.stderr.read()
                            if c.proc.poll() is not None else "still running"))
                    if "err" in answer:
                        # Opens racing each other or a close: answered with what went wrong.
                        self.assertRegex(answer["err"], RACED, (name, burst))
                        continue
                    if name == "open_webcam_overlay":
                        self.assertEqual(dict(answer["ok"], created=None), status, answer)
                    else:
                        self.assertIn(answer["ok"], (True, False), answer)
            self.assertEqual(c.call("close_webcam_overlay").keys(), {"id", "ok"})
            deadline_calls = 0
            while c.call("is_webcam_overlay_open")["ok"] is not False:
                deadline_calls += 1
                self.assertLess(deadline_calls, 600, "the webcam window never went away")
                c.call("ping")
            self.assertIsNone(c.proc.poll(), "the console ended")
            self.assertEqual(c.call("ping")["ok"]["name"], "Trelvanix")
