"""Faults in the middle of a recording, with the real native side on the
virtual desktop: a sound server that dies and a disk that fills up. The page
must learn of each within two seconds by itself, leave the recording state,
show the failure and offer a file that plays up to within a second of the
fault. Each case runs its own sound server, so killing it harms no other test."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import TIMEOUT, PageTest, skip_unless_runnable, wait_for
from recording_support import choose, choose_text, dialog_open, mode, options, press

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import media_checks  # noqa: E402

PULSE_CONFIG = """load-module module-native-protocol-unix socket={socket} auth-anonymous=1
load-module module-null-sink sink_name=trelvanix_null
load-module module-sine-source source_name=trelvanix_sine frequency=440
set-default-sink trelvanix_null
set-default-source trelvanix_sine
"""

# Page times (performance.now) of the first "Finalizando vídeo…" and of the
# body's state leaving "recording".
WATCH = """
window.__fault = {finalizing: null, left: null};
new MutationObserver(() => {
  if (window.__fault.finalizing === null &&
      document.getElementById('record-title').textContent === 'Finalizando vídeo…') {
    window.__fault.finalizing = performance.now();
  }
}).observe(document.getElementById('record-title'), {childList: true, subtree: true});
new MutationObserver(() => {
  if (window.__fault.left === null && document.body.dataset.state !== 'recording') {
    window.__fault.left = performance.now();
  }
}).observe(document.body, {attributes: true, attributeFilter: ['data-state']});
"""

NOISE = """
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 160;
canvas.style.cssText = 'position:fixed;left:0;top:0;width:480px;height:480px;' +
    'z-index:2147483647;pointer-events:none';
document.body.appendChild(canvas);
const context = canvas.getContext('2d');
const image = context.createImageData(160, 160);
const pixels = new Uint32Array(image.data.buffer);
let seed = 12345;
setInterval(() => {
  for (let i = 0; i < pixels.length; ++i) {
    seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
    pixels[i] = seed | 0xff000000;
  }
  context.putImageData(image, 0, 0);
}, 30);
"""


def missing_tool():
    for tool in ("pulseaudio", "pactl", "ffprobe", "mount"):
        if shutil.which(tool) is None:
            return tool
    return None


def file_duration(path):
    """End of the last video packet, in seconds, as ffprobe reads the file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,duration_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
    ends = []
    for line in out.split():
        pts, _, duration = line.partition(",")
        ends.append(float(pts) + float(duration or 0))
    return max(ends) if ends else 0.0


@skip_unless_runnable
@unittest.skipIf(missing_tool(), "a tool is missing")
@unittest.skipIf(os.geteuid() != 0, "mounting a small disk needs root")
class RecordingFaults(PageTest):

    @classmethod
    def setUpClass(cls):
        cls.pulse_dir = tempfile.mkdtemp(prefix="trelvanix-pulse-")
        cls.socket = os.path.join(cls.pulse_dir, "runtime", "pulse-native")
        os.makedirs(os.path.dirname(cls.socket))
        cls.pulse = None
        cls.start_sound_server()
        cls.session_env = {"PULSE_SERVER": "unix:" + cls.socket,
                           "PULSE_COOKIE": os.path.join(cls.pulse_dir, "cookie")}
        super().setUpClass()

    @classmethod
    def start_sound_server(cls):
        config = os.path.join(cls.pulse_dir, "pulse.pa")
        with open(config, "w") as f:
            f.write(PULSE_CONFIG.format(socket=cls.socket))
        env = dict(os.environ, HOME=cls.pulse_dir,
                   XDG_RUNTIME_DIR=os.path.dirname(cls.socket))
        env.pop("PULSE_SERVER", None)
        env.pop("DISPLAY", None)
        cls.pulse = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
             "-F", config], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe_env = dict(os.environ, PULSE_SERVER="unix:" + cls.socket)
        wait_for(lambda: subprocess.run(["pactl", "info"], env=probe_env,
                                        capture_output=True).returncode == 0,
                 "the test's own sound server")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.pulse and cls.pulse.poll() is None:
                cls.pulse.kill()
                cls.pulse.wait(timeout=TIMEOUT)
            shutil.rmtree(cls.pulse_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.s.reload()
        wait_for(lambda: self.s.js("return !!document.querySelector('#source-select option');"),
                 "the monitor list")

    def record_until_fault(self, audio, fault, on_the_page=False):
        """Starts a recording, makes the fault two seconds in and answers
        (the fault's Unix time in ms, its page time, the recording's start in Unix ms)."""
        mode(self.s, "Tela")
        wait_for(lambda: len(options(self.s, "#source-select")) >= 1, "a monitor")
        native = "return await window.__TRELVANIX_INTERNALS__.invoke(arguments[0], arguments[1]);"
        if on_the_page:
            # The monitor that shows the page (the virtual desktop has two).
            window = self.s.driver.get_window_rect()
            x, y = window["x"] + window["width"] // 2, window["y"] + window["height"] // 2
            shown = [m["id"] for m in self.s.js_async(native, "list_monitors", {})
                     if m["x"] <= x < m["x"] + m["width"] and m["y"] <= y < m["y"] + m["height"]]
            self.assertTrue(shown, "no monitor shows the page")
            choose(self.s, "#source-select", shown[0])
        choose_text(self.s, "#audio-select", audio)
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Gravando", "the recording", timeout=TIMEOUT)
        started = int(self.s.js_async(native, "get_recording_status", {})["sessionId"])
        wait_for(lambda: time.time() * 1000 >= started + 2000, "two seconds of recording")
        self.s.js(WATCH)
        marked = []

        def mark():
            # The moment the fault takes effect, on both clocks: the page's
            # is read first, so the page's delay is never underrated.
            marked.append((time.time() * 1000, self.s.js("return performance.now();")))
        fault(mark)
        self.assertEqual(len(marked), 1, "the fault did not mark its moment")
        return marked[0][0], marked[0][1], started

    def check_told_and_offered(self, unix_fault, page_fault, started, failure_part,
                               suffix=".mp4", discard=True):
        wait_for(lambda: self.s.js("return window.__fault.left !== null;"),
                 "the page leaving the recording state (it shows %r; console %r)"
                 % (self.s.status(), self.s.console()[-5:]), timeout=TIMEOUT)
        told = self.s.js("return window.__fault.finalizing;")
        self.assertIsNotNone(told, "the page never stopped the recording by itself")
        self.assertLessEqual(told - page_fault, 2000, "the page learnt of the fault too late")
        wait_for(lambda: dialog_open(self.s), "the recorded file offered", timeout=TIMEOUT)
        title, text, word = self.s.status()
        self.assertEqual((title, word), ("Gravação interrompida", "Erro"))
        self.assertIn(failure_part, text)
        self.assertEqual(self.s.js("return document.body.dataset.state;"), "idle")
        shown = self.s.text("#recording-save-modal .recording-save-failure")
        self.assertEqual(shown, text)
        path = self.s.text("#recording-save-file")
        self.assertTrue(path.endswith(suffix), path)
        if suffix == ".mp4":
            self.assertFalse(path.endswith(".partial.mp4"), path)
        self.assertEqual(os.path.dirname(path), self.s.profile.videos)
        # What was recorded before the fault plays, to within a second of it.
        recorded_to = (unix_fault - started) / 1000
        self.assertGreaterEqual(file_duration(path), recorded_to - 1.0,
                                "the file ends more than a second before the fault")
        self.assertGreaterEqual(len(media_checks.video_packets(path)), 1)
        # Nothing else was left behind: no temporary file either.
        self.assertEqual(sorted(f for f in os.listdir(self.s.profile.videos)
                                if f.startswith("Trelvanix_")), [os.path.basename(path)])
        if discard:
            self.s.click("#discard-recording-button")
            wait_for(lambda: self.s.driver.switch_to.alert, "the confirmation").accept()
            wait_for(lambda: self.s.status()[0] == "Gravação excluída", "the discard")
        return path

    def test_the_sound_server_dies(self):
        def kill_sound_server(mark):
            mark()
            self.pulse.kill()
            self.pulse.wait(timeout=TIMEOUT)
        try:
            fault = self.record_until_fault("Sistema + microfone", kill_sound_server)
            self.check_told_and_offered(*fault, "Connection terminated")
        finally:
            type(self).start_sound_server()

    def test_the_disk_fills_up(self):
        videos = self.s.profile.videos
        os.makedirs(videos, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", videos], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", videos]))

        def fill_the_disk(mark):
            # A moving picture on the recorded monitor: a fragment then
            # outgrows what the recording's last block on the disk still holds,
            # and the first write after the fill fails (a still picture would
            # fill that block for seconds).
            self.s.js(NOISE)
            fd = os.open(os.path.join(videos, "enchimento"), os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                while os.write(fd, b"\0" * 65536) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(fd)
            mark()  # full from here on
        fault = self.record_until_fault("Sem áudio", fill_the_disk, on_the_page=True)
        self.check_told_and_offered(*fault, "No space left on device")

    def test_the_folder_turns_read_only(self):
        videos = self.s.profile.videos
        os.makedirs(videos, exist_ok=True)
        # Last, once the folder takes writes again: the file it kept goes.
        self.addCleanup(lambda: [os.remove(os.path.join(videos, f)) for f in os.listdir(videos)
                                 if f.startswith("Trelvanix_")])

        def make_read_only(mark):
            # A read-only mount over the folder: the open file still takes
            # writes, but no file can be named there any more.
            subprocess.run(["mount", "--bind", videos, videos], check=True)
            self.addCleanup(lambda: subprocess.run(["umount", "-l", videos]))
            subprocess.run(["mount", "-o", "remount,bind,ro", videos], check=True)
            mark()
        fault = self.record_until_fault("Sem áudio", make_read_only)
        # The complete file keeps its temporary name; it is offered all the same.
        self.check_told_and_offered(*fault, "no longer accepts files", ".partial.mp4",
                                    discard=False)


if __name__ == "__main__":
    unittest.main()
