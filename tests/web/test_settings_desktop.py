"""The drawer's audio and storage settings in the real program with its real
native side: the virtual desktop's sound server (its sine source is the default
microphone), GTK's folder and save dialogs answered with xdotool, and the file
manager command caught by a fake xdg-open first on PATH."""

import json
import os
import shutil
import tempfile
import time
import unittest

from harness import TIMEOUT, PageTest, skip_unless_runnable, wait_for
from settings_support import (
    FOLDER_TITLE, PERMISSION_TITLE, SAVE_TITLE, SOURCE, answer_permission, cancel_dialog,
    choose_folder_in_dialog, fake_program, focus_window_titled, have_xdotool,
    instrument_microphone, key, meter, microphone_test_objects, move_slider, pactl,
    read_when_written, sample_meter, source_outputs, source_volume_percent, volume_line,
    windows_titled)

READY = "Pronto para gravar"
FAKE_BIN = tempfile.mkdtemp(prefix="trelvanix-fake-bin-")
OPENED_LOG = os.path.join(FAKE_BIN, "xdg-open.args")
fake_program(FAKE_BIN, "xdg-open", OPENED_LOG)


def tearDownModule():
    shutil.rmtree(FAKE_BIN, ignore_errors=True)


def sound_server():
    try:
        pactl("get-source-volume", SOURCE)
        return True
    except Exception:
        return False


@skip_unless_runnable
@unittest.skipUnless(sound_server(), "no virtual sound server with the sine source")
@unittest.skipUnless(have_xdotool(), "xdotool is not installed")
class SettingsOnDesktop(PageTest):
    # The sine source hands its samples over in blocks of a third of a second
    # unless a client asks for less; the web engine's capture takes the server's
    # default, and the meter would see silence between blocks.
    session_env = {"PATH": FAKE_BIN + os.pathsep + os.environ.get("PATH", ""),
                   "PULSE_LATENCY_MSEC": "20",
                   # The dialogs' own texts in English, whatever the machine's.
                   "LANGUAGE": "C"}

    def setUp(self):
        super().setUp()
        pactl("set-source-mute", SOURCE, "0")
        pactl("set-source-volume", SOURCE, "100%")
        self.addCleanup(pactl, "set-source-mute", SOURCE, "0")
        self.addCleanup(pactl, "set-source-volume", SOURCE, "100%")
        # Calls recorded, every one forwarded to the native side.
        self.s.load_case({})
        self.s.wait_status(READY)

    def open_tab(self, tab):
        if not self.s.js("return document.getElementById('settings-drawer')"
                         ".classList.contains('open');"):
            self.s.click("#settings-button")
        self.s.click('.settings-tab[data-settings-tab="%s"]' % tab)

    def calls_of(self, cmd):
        return [c for c in self.s.calls() if c["cmd"] == cmd]

    def wait_line(self, what, **expected):
        def matches():
            line = volume_line(self.s)
            return all(line[k] == v for k, v in expected.items()) and line
        return wait_for(matches, "%s (line now %r)" % (what, volume_line(self.s)))

    def invoke(self, cmd, args=None):
        answer = self.s.js_async(
            "try { return {ok: await window.__TRELVANIX_INTERNALS__.invoke(args[0], args[1])}; }"
            " catch (e) { return {err: String(e)}; }", cmd, args or {})
        self.assertIn("ok", answer, answer.get("err"))
        return answer["ok"]

    # ---- the system level ----

    def test_the_audio_tab_shows_and_sets_the_sound_servers_level(self):
        pactl("set-source-volume", SOURCE, "45%")
        self.s.click("#quick-audio")
        self.wait_line("the server's level", value="45", shown="45%", disabled=False,
                       status="Nível aplicado ao sistema", warning=False)

        # A drag down to 20: its input events come closer than 120 ms apart.
        move_slider(self.s, 40, 33, 27, 20)
        self.wait_line("the new level applied", value="20", shown="20%",
                       status="Nível aplicado ao sistema")
        sets = self.calls_of("set_microphone_system_volume")
        self.assertEqual([c["args"] for c in sets], [{"volumePercent": 20}])
        self.assertEqual(sets[0]["outcome"], {"resolved": {"volumePercent": 20, "muted": False}})
        self.assertGreaterEqual(sets[0]["at"] - self.s.js("return window.__lastSliderMove;"), 119.0)
        self.assertEqual(source_volume_percent(), 20)

        # The keyboard moves it too; however its keys are spaced, the server ends
        # on the slider's last value.
        from selenium.webdriver.common.keys import Keys
        slider = self.s.driver.find_element("css selector", "#microphone-system-volume")
        slider.send_keys(*[Keys.ARROW_RIGHT] * 5)
        self.wait_line("the keyboard's level applied", value="25", shown="25%",
                       status="Nível aplicado ao sistema")
        self.assertEqual(self.calls_of("set_microphone_system_volume")[-1]["args"],
                         {"volumePercent": 25})
        self.assertEqual(source_volume_percent(), 25)

        # A muted source: the line says so, in the warning style, and stays usable.
        pactl("set-source-mute", SOURCE, "1")
        self.s.click('.settings-tab[data-settings-tab="webcam"]')
        self.s.click('.settings-tab[data-settings-tab="audio"]')
        self.wait_line("the muted line", value="25", disabled=False,
                       status="Microfone silenciado no sistema", warning=True)
        self.s.screenshot("settings-audio-muted")

    # ---- the microphone test ----

    def start_test(self):
        instrument_microphone(self.s, start_suspended=True)
        self.s.click("#quick-audio")
        self.s.click("#microphone-test")
        # Under WebDriver the engine grants a page's getUserMedia itself; should
        # the shell's own question come up instead, it is granted as a user would.
        def running():
            if meter(self.s)[2] == "Parar teste":
                return True
            if windows_titled(PERMISSION_TITLE):
                answer_permission(allow=True)
            return False
        wait_for(running, "the running microphone test")

    def test_the_microphone_test_meters_the_sine_source_and_stops_it(self):
        self.start_test()
        self.assertEqual(self.s.text("#microphone-permission-status"), "Permitida e funcionando")
        lit = wait_for(lambda: (lambda m: m[0] > 0 and m)(meter(self.s)),
                       "lit LEDs for the sine source")
        # Never louder than the source: a sine of half full scale, -9 dB.
        self.assertRegex(lit[1], r"^-\d+ dB$")
        self.assertLessEqual(int(lit[1].split()[0]), -9)
        self.assertLessEqual(lit[0], 12)
        self.s.screenshot("settings-microphone-test")
        self.assertTrue(source_outputs(), "no recording stream on the sound server")

        # A silent source: nothing lights however long the meter looks.
        pactl("set-source-mute", SOURCE, "1")
        wait_for(lambda: meter(self.s)[:2] == (0, "— dB"), "the meter going dark")
        readings = sample_meter(self.s, 40)
        self.assertEqual({r[:2] for r in readings}, {(0, "— dB")})
        pactl("set-source-mute", SOURCE, "0")
        wait_for(lambda: meter(self.s)[0] > 0, "the meter lit again")

        self.s.click("#microphone-test")
        self.assertEqual(meter(self.s), (0, "— dB", "Testar microfone"))
        objects = wait_for(lambda: (lambda o: "closed" in o["contexts"] and o)(
            microphone_test_objects(self.s)), "the audio context closed")
        self.assertEqual(objects["contexts"], ["closed"])
        self.assertEqual(objects["tracks"], ["ended"])
        wait_for(lambda: not source_outputs(), "the recording stream closed on the server")

    # ---- privacy shortcuts on a desktop without a privacy panel ----

    def test_a_privacy_button_without_a_panel_is_hidden_and_its_command_says_so(self):
        # This desktop (openbox) has no settings panel: no button leads nowhere.
        self.s.click("#quick-audio")
        for button in ("#camera-permission-settings", "#microphone-permission-settings"):
            with self.subTest(button):
                self.s.wait("return document.querySelector(arguments[0]).hidden === true"
                            " && document.querySelector(arguments[0]).offsetParent === null;",
                            "%s hidden" % button, TIMEOUT, button)
        for permission in ("camera", "microphone"):
            with self.subTest(permission):
                answer = self.s.js_async(
                    "try { await window.__TRELVANIX_INTERNALS__.invoke("
                    "'open_windows_privacy_settings', {permission: arguments[0]}); return 'ok'; }"
                    " catch (e) { return String(e); }", permission)
                self.assertEqual(answer, "Não foi possível abrir as permissões do sistema: "
                                         "No such file or directory (os error 2)")

    # ---- the default video folder ----

    def test_the_chosen_folder_is_stored_shown_opened_and_used_by_the_save_dialog(self):
        profile = self.s.profile
        default = profile.videos
        self.open_tab("storage")
        wait_for(lambda: self.s.text("#default-video-folder") == default, "the default folder")
        settings = os.path.join(profile.config, "Trelvanix", "settings.json")

        # Cancelled: nothing changes.
        before = self.s.status()
        self.s.click("#choose-video-folder")
        cancel_dialog(FOLDER_TITLE)
        wait_for(lambda: self.calls_of("choose_default_video_folder")[-1]["outcome"],
                 "the cancelled picker's answer")
        self.assertEqual(self.calls_of("choose_default_video_folder")[-1]["outcome"],
                         {"resolved": None})
        self.assertEqual(self.s.status(), before)
        self.assertEqual(self.s.text("#default-video-folder"), default)
        self.assertFalse(os.path.exists(settings))

        chosen = os.path.join(profile.home, "aulas gravadas")  # xdotool types ASCII only
        os.makedirs(chosen)
        self.s.click("#choose-video-folder")
        choose_folder_in_dialog(chosen)
        self.s.wait_status("Pasta padrão atualizada")
        self.assertEqual(self.s.status(), ("Pasta padrão atualizada", chosen, "Ajustes"))
        self.assertEqual(self.s.text("#default-video-folder"), chosen)
        self.assertEqual(self.invoke("get_video_save_settings"), {"defaultFolder": chosen})
        with open(settings, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"defaultFolder": chosen})

        # "Abrir pasta" starts the file manager on it.
        if os.path.exists(OPENED_LOG):
            os.remove(OPENED_LOG)
        self.s.click("#open-video-folder")
        self.assertEqual(read_when_written(OPENED_LOG), chosen + "\n")

        # The next save dialog starts there: the proposed name lands in it.
        monitors = self.invoke("list_monitors")
        self.invoke("start_recording", {
            "sourceKind": "monitor", "sourceId": monitors[0]["id"], "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": "720-30", "crop": None})
        time.sleep(0.3)
        recording = self.invoke("stop_recording")["outputPath"]
        self.s.js("window.__saved = null; window.__TRELVANIX_INTERNALS__.invoke("
                  "'save_recording_as', {sourcePath: arguments[0]})"
                  ".then((v) => { window.__saved = {ok: v}; }, (e) => { window.__saved = {err: String(e)}; });",
                  recording)
        focus_window_titled(SAVE_TITLE)
        key("Return")
        saved = wait_for(lambda: self.s.js("return window.__saved;"), "the save answer")
        self.assertEqual(saved, {"ok": os.path.join(chosen, os.path.basename(recording))})
        self.assertTrue(os.path.isfile(saved["ok"]))


if __name__ == "__main__":
    unittest.main()
