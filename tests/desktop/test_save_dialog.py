"""The save and folder dialogs of the desktop application, answered with xdotool
like a user would: the console on a display runs the program's own event loop,
so the commands open GTK's real file chooser."""

import json
import os
import shutil
import subprocess
import time
import unittest

from console_driver import CONSOLE, Console, private_home, wait_for_first_fragment

SAVE_TITLE = "Salvar gravação do Trelvanix"
FOLDER_TITLE = "Escolha a pasta padrão para os vídeos"
TIMEOUT = 60  # seconds; generous, a loaded machine draws dialogs slowly


def have_display():
    if not os.environ.get("DISPLAY") or shutil.which("xdotool") is None:
        return False
    try:
        import x11_windows
        x11_windows.TestDisplay().close()
        return True
    except (OSError, RuntimeError):
        return False


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)


def windows_titled(title):
    return xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split()


def transient_for(window):
    """The window this one is a question of (GTK's replace question is one of
    its file chooser), or None."""
    out = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR"], capture_output=True,
                         text=True, timeout=TIMEOUT).stdout
    return int(out.rsplit("#", 1)[1], 16) if "#" in out else None


def focus(window):
    # Activation needs a window manager; without one, focus is given directly.
    if xdotool("windowactivate", "--sync", window).returncode != 0:
        xdotool("windowfocus", "--sync", window)


def window_titled(title):
    """The visible window with this title, once it is there."""
    deadline = time.monotonic() + TIMEOUT
    while not (found := windows_titled(title)):
        if time.monotonic() > deadline:
            raise AssertionError("no window titled %r" % title)
        time.sleep(0.1)
    return found[-1]


def type_text(text):
    xdotool("type", "--delay", "15", text)


def key(*keys):
    xdotool("key", "--clearmodifiers", *keys)


@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
@unittest.skipUnless(have_display(), "no X display with xdotool")
class DialogsOnDesktop(unittest.TestCase):

    def setUp(self):
        import x11_windows
        self.x = x11_windows.TestDisplay()
        self.addCleanup(self.x.close)
        self.home, self.env = private_home()
        self.addCleanup(shutil.rmtree, self.home, True)
        # The chooser's own texts (its replace question) in English, whatever the machine's.
        self.env.update(LC_ALL="C.UTF-8", LANGUAGE="C")
        self.folder = os.path.join(self.home, "Videos", "Trelvanix")
        self.log = os.path.join(self.home, ".local", "share", "Trelvanix", "trelvanix-runtime.log")
        self.settings = os.path.join(self.home, ".config", "Trelvanix", "settings.json")
        self.source = self.x.create_window(100, 100, 320, 240, (200, 30, 40))
        self.addCleanup(self.x.destroy, self.source)
        self.console = Console(self.env)
        self.addCleanup(self.console.close)

    def ok(self, answer):
        self.assertIn("ok", answer, answer.get("err"))
        return answer["ok"]

    def recording(self):
        """A finished recording in the recordings folder; answers its path."""
        self.ok(self.console.call("start_recording", {
            "sourceKind": "window", "sourceId": "window:%d" % self.source,
            "includeMicrophone": False, "includeSystemAudio": False,
            "qualityProfile": "720-30", "crop": None}))
        wait_for_first_fragment(self.home)
        return self.ok(self.console.call("stop_recording", timeout=TIMEOUT))["outputPath"]

    def visible_windows(self):
        """The console's visible top-level windows (only those carry a class)."""
        return xdotool("search", "--onlyvisible", "--pid", str(self.console.proc.pid),
                       "--class", ".").stdout.split()

    def log_lines(self):
        with open(self.log, encoding="utf-8") as f:
            return [line.split("] ", 1)[1].rstrip("\n") for line in f]

    def save_as(self, source, *answer_keys, text=None, replace=False):
        """save_recording_as answered in the dialog: `text` typed over the
        proposed name (if any), then the keys; `replace` confirms GTK's question."""
        call = self.console.send("save_recording_as", {"sourcePath": source})
        return self.answer(call, SAVE_TITLE, answer_keys, text=text, replace=replace)

    def answer(self, call, title, answer_keys, text=None, replace=False, first_keys=()):
        """Answers the dialog of `call` as a person would, and again while it
        stays open: a loaded machine shows a dialog before it takes keys, and
        drops them. `first_keys` go before the typed text, `replace` confirms
        GTK's question when it comes over the dialog."""
        dialog = window_titled(title)
        deadline = time.monotonic() + TIMEOUT
        while True:
            question = [w for w in self.visible_windows()
                        if replace and transient_for(w) == int(dialog)]
            if question:
                focus(question[0])
                key("alt+r")
            elif dialog in windows_titled(title):
                focus(dialog)
                if first_keys:
                    key(*first_keys)
                if text is not None:
                    key("ctrl+a")
                    type_text(text)
                key(*answer_keys)
            if self.answered_within(call, 5):
                return self.console.wait(call, timeout=TIMEOUT)
            self.assertLess(time.monotonic(), deadline, "the dialog %r took no answer" % title)

    def answered_within(self, call, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.console.answered(call):
                return True
            time.sleep(0.1)
        return self.console.answered(call)

    def test_save_moves_the_recording_to_the_chosen_name(self):
        path = self.recording()
        size = os.path.getsize(path)
        target = os.path.join(self.home, "destino")
        os.makedirs(target)
        # A name without extension gets ".mp4".
        answer = self.ok(self.save_as(path, "Return", text=os.path.join(target, "minha_aula")))
        chosen = os.path.join(target, "minha_aula.mp4")
        self.assertEqual(answer, chosen)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(os.path.getsize(chosen), size)
        self.assertEqual(os.listdir(target), ["minha_aula.mp4"])
        self.assertEqual(self.log_lines()[-2:], [
            "save_recording_as iniciado origem=" + path,
            "save_recording_as concluído destino=" + chosen])
        # The moved file is no recording of the folder any more: refused before any dialog.
        refused = self.console.call("save_recording_as", {"sourcePath": chosen}, timeout=TIMEOUT)
        self.assertEqual(refused.get("err"),
                         "O arquivo informado não é uma gravação temporária válida do Trelvanix.")

    def test_an_existing_file_is_replaced_and_the_recording_saved_onto_itself_stays(self):
        path = self.recording()
        size = os.path.getsize(path)
        target = os.path.join(self.home, "destino")
        os.makedirs(target)
        old = os.path.join(target, "antigo.mp4")
        with open(old, "w") as f:
            f.write("o arquivo de antes")
        answer = self.ok(self.save_as(path, "Return", text=old, replace=True))
        self.assertEqual(answer, old)
        self.assertEqual(os.path.getsize(old), size)
        self.assertFalse(os.path.exists(path))

        # The proposed name in the recordings folder is the recording itself.
        second = self.recording()
        before = os.stat(second)
        answer = self.ok(self.save_as(second, "Return", replace=True))
        self.assertEqual(answer, second)
        after = os.stat(second)
        self.assertEqual((after.st_ino, after.st_size), (before.st_ino, before.st_size))

    def test_cancelled_dialogs_answer_null_and_change_nothing(self):
        path = self.recording()
        self.assertIsNone(self.ok(self.save_as(path, "Escape")))
        self.assertTrue(os.path.isfile(path))
        self.assertEqual(self.log_lines()[-2:], [
            "save_recording_as iniciado origem=" + path,
            "save_recording_as cancelado pelo usuário"])
        # Asked again, the dialog opens again.
        self.assertIsNone(self.ok(self.save_as(path, "Escape")))

        call = self.console.send("choose_default_video_folder")
        self.assertIsNone(self.ok(self.answer(call, FOLDER_TITLE, ("Escape",))))
        self.assertFalse(os.path.exists(self.settings))

    def test_the_chosen_default_folder_is_stored_and_the_save_dialog_opens_there(self):
        chosen = os.path.join(self.home, "pasta de videos")  # xdotool types ASCII only
        os.makedirs(chosen)
        call = self.console.send("choose_default_video_folder")
        answer = self.ok(self.answer(call, FOLDER_TITLE, ("Return",), text=chosen + "/",
                                     first_keys=("ctrl+l",)))
        self.assertEqual(answer, {"defaultFolder": chosen})
        with open(self.settings, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, "{\n  \"defaultFolder\": %s\n}" % json.dumps(chosen,
                                                                          ensure_ascii=False))
        self.assertEqual(self.ok(self.console.call("get_video_save_settings")), answer)

        # The save dialog now starts in that folder: the proposed name lands there.
        path = self.recording()
        answer = self.ok(self.save_as(path, "Return"))
        self.assertEqual(answer, os.path.join(chosen, os.path.basename(path)))
        self.assertTrue(os.path.isfile(answer))
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
