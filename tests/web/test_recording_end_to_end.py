"""Recording from the main window with the real native side on the virtual
desktop: a monitor, a window and a drawn area, each paused once, stopped and
saved through GTK's file chooser; and a discard confirmed in the engine's
own dialog. The files are measured with ffprobe."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import (SELECTOR_TITLE, TIMEOUT, PageTest, desktop_screenshot, skip_unless_runnable,
                     wait_for)
from recording_support import (audio_streams, choose, choose_text, dialog_open, ensure_selector_layout,
                               ffprobe, mode, options, press, timer_seconds,
                               video_stream)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import media_checks  # noqa: E402

SAVE_TITLE = "Salvar gravação do Trelvanix"
FRAME = 1 / 30


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)


def focus_window_titled(title):
    def find():
        found = xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(title)).stdout
        return found.split()
    window = wait_for(find, "a window titled %r" % title)[-1]
    if xdotool("windowactivate", "--sync", window).returncode != 0:
        xdotool("windowfocus", "--sync", window)
    return window


def outline_windows():
    """(x, y, width, height) of the outline lines that are shown."""
    ids = xdotool("search", "--onlyvisible", "--class", "TrelvanixRegionOutline").stdout.split()
    found = []
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        grab = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        if "IsViewable" in info:
            found.append((grab("Absolute upper-left X"), grab("Absolute upper-left Y"),
                          grab("Width"), grab("Height")))
    return sorted(found)


def tools_missing():
    for tool in ("ffprobe", "xdotool", "xwininfo", "xcompmgr"):
        if shutil.which(tool) is None:
            return tool
    return None


# Watches the dock's title and subtitle, keeping every text they showed.
WATCH_DOCK = """
window.__dock = [];
const note = (id) => new MutationObserver((records) => {
  for (const r of records) for (const n of r.addedNodes) window.__dock.push([id, n.textContent]);
}).observe(document.getElementById(id), {childList: true});
note('record-title'); note('record-subtitle');
"""


@skip_unless_runnable
@unittest.skipIf(tools_missing(), "a desktop tool is missing")
class RecordingEndToEnd(PageTest):

    @classmethod
    def setUpClass(cls):
        import x11_windows
        cls.x = x11_windows.TestDisplay()
        cls.monitors = cls.x.monitors()
        # A managed window of another program, for Janela.
        cls.window = cls.x.create_window(120, 160, 640, 480, (30, 120, 200),
                                         title="Janela de teste", managed=True)
        # The selector's sheet is transparent only with a compositing manager.
        cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.compositor.terminate()
            cls.compositor.wait(timeout=TIMEOUT)
            cls.x.destroy(cls.window)
            cls.x.close()

    def setUp(self):
        super().setUp()
        # A fresh page for every case, whatever the one before left open.
        self.s.reload()
        wait_for(lambda: self.s.js("return !!document.querySelector('#source-select option');"),
                 "the monitor list")
        self.s.js(WATCH_DOCK)

    def dock_texts(self, which):
        return [text for key, text in self.s.js("return window.__dock;") if key == which]

    def record_with_a_pause(self):
        """Record, pause, resume, stop; answers what the program reported:
        the dock's timer at the stop click and at the stop's answer, and the
        summary's duration in seconds."""
        choose_text(self.s, "#audio-select", "Somente microfone")
        choose(self.s, "#quality-select", "1080-30")
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Gravando", "the recording", timeout=TIMEOUT)
        self.assertIn("Preparando gravação…", self.dock_texts("record-title"))
        wait_for(lambda: timer_seconds(self.s) >= 1, "the timer running")
        press(self.s, "#pause-button")
        wait_for(lambda: self.s.status()[0] == "Gravação pausada", "the pause")
        frozen = self.s.text("#timer")
        time.sleep(1.5)
        self.assertEqual(self.s.text("#timer"), frozen)
        press(self.s, "#pause-button")
        wait_for(lambda: self.s.status()[0] == "Gravando", "the resume")
        wait_for(lambda: timer_seconds(self.s) >= 2, "the timer running again")
        at_click = timer_seconds(self.s)
        press(self.s, "#stop-button")
        wait_for(lambda: dialog_open(self.s), "the save decision", timeout=TIMEOUT)
        at_answer = timer_seconds(self.s)
        summary = [t for t in self.dock_texts("record-subtitle") if " frames · " in t][-1]
        seconds = float(re.fullmatch(r"\d+ frames · ([0-9.]+)s", summary).group(1))
        path = self.s.text("#recording-save-file")
        self.assertTrue(os.path.isfile(path), path)
        self.assertEqual(os.path.dirname(path), self.s.profile.videos)
        return path, at_click, at_answer, seconds

    def save_through_the_dialog(self, path, name):
        target = os.path.join(self.s.profile.home, "salvos")
        os.makedirs(target, exist_ok=True)
        chosen = os.path.join(target, name + ".mp4")
        press(self.s, "#save-recording-button")
        focus_window_titled(SAVE_TITLE)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "15", chosen)
        xdotool("key", "--clearmodifiers", "Return")
        wait_for(lambda: self.s.status()[0] == "Gravação salva", "the saved message",
                 timeout=TIMEOUT)
        self.assertEqual(self.s.status(), ("Gravação salva", chosen, "Salvo"))
        self.assertFalse(dialog_open(self.s))
        self.assertFalse(os.path.exists(path))
        self.assertTrue(os.path.isfile(chosen))
        return chosen

    def check_file(self, path, size, at_click, at_answer, seconds):
        info = ffprobe(path)
        video = video_stream(info)
        self.assertEqual((video["width"], video["height"]), size)
        self.assertEqual(video["codec_name"], "h264")
        # 30 frames a second: each frame lasts a thirtieth, none comes sooner
        # (a late tick on a busy machine may leave a longer gap).
        packets = media_checks.video_packets(path)
        frame = media_checks.TICKS // 30
        self.assertEqual(packets[-1][1], frame)
        self.assertGreaterEqual(min(b[0] - a[0] for a, b in zip(packets, packets[1:])), frame - 1)
        self.assertLessEqual(len(packets), float(video["duration"]) * 30 + 1)
        audio = audio_streams(info)
        self.assertEqual([a["codec_name"] for a in audio], ["aac"])
        duration = float(video["duration"])
        # The file is as long as the program says, within a frame.
        self.assertAlmostEqual(duration, seconds, delta=FRAME + 0.01)
        # The pause is not in it: the dock's count (real time less pauses)
        # brackets it from the stop click to the stop's answer.
        self.assertGreaterEqual(duration, at_click - 1)
        self.assertLessEqual(duration, at_answer + 1)

    def test_a_monitor_recorded_paused_and_saved(self):
        right = max(self.monitors, key=lambda m: m[2])
        mode(self.s, "Tela")
        wait_for(lambda: len(options(self.s, "#source-select")) == 2, "both monitors")
        self.assertIn(right[0], [o[0] for o in options(self.s, "#source-select")])
        choose(self.s, "#source-select", right[0])
        path, at_click, at_answer, seconds = self.record_with_a_pause()
        chosen = self.save_through_the_dialog(path, "monitor")
        self.check_file(chosen, (right[4], right[5]), at_click, at_answer, seconds)

    def test_a_window_recorded_paused_and_saved(self):
        mode(self.s, "Janela")
        press(self.s, "#refresh-sources")
        value = wait_for(lambda: [o[:2] for o in options(self.s, "#source-select")
                                        if o[1].startswith("Janela de teste")] or None,
                               "the test window listed")[0][0]
        choose(self.s, "#source-select", value)
        path, at_click, at_answer, seconds = self.record_with_a_pause()
        chosen = self.save_through_the_dialog(path, "janela")
        # The window's own picture, without the frame the window manager adds.
        self.check_file(chosen, (640, 480), at_click, at_answer, seconds)

    def test_a_recording_that_fails_part_way_offers_its_file(self):
        # The primary monitor, where the test window is.
        mode(self.s, "Tela")
        wait_for(lambda: len(options(self.s, "#source-select")) == 2, "both monitors")
        choose_text(self.s, "#audio-select", "Sem áudio")
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Gravando", "the recording", timeout=TIMEOUT)
        wait_for(lambda: timer_seconds(self.s) >= 1, "a second recorded")
        native = "return await window.__TRELVANIX_INTERNALS__.invoke(arguments[0], arguments[1]);"
        # A crop the recorder cannot use ends its loop at the next frame.
        self.s.js_async(native, "update_recording_crop",
                        {"crop": {"x": 0, "y": 0, "width": 0, "height": 0.5}})

        shades = iter(range(10**6))

        def file_offered():
            # New content on the recorded monitor, so the loop converts a frame.
            shade = next(shades) % 2
            self.x.set_colour(self.window, (200, 60, 30) if shade else (30, 120, 200))
            return dialog_open(self.s)
        # The page stops the ended recording by itself: no click on "Parar".
        wait_for(file_offered, "the finished file offered after the loop's end")
        self.assertEqual(self.s.js("return document.body.dataset.state;"), "idle")
        title, failure, word = self.s.status()
        self.assertEqual((title, word), ("Gravação interrompida", "Erro"))
        status = self.s.js_async(native, "get_recording_status", {})
        self.assertEqual(status["phase"], "failed")
        self.assertEqual(status["error"], failure)
        path = self.s.text("#recording-save-file")
        self.assertEqual(status["outputPath"], path)
        self.assertEqual(os.path.dirname(path), self.s.profile.videos)
        self.assertTrue(path.endswith(".mp4") and not path.endswith(".partial.mp4"), path)
        self.assertGreaterEqual(len(media_checks.video_packets(path)), 1)
        self.s.click("#discard-recording-button")
        wait_for(lambda: self.s.driver.switch_to.alert, "the confirmation").accept()
        wait_for(lambda: self.s.status()[0] == "Gravação excluída", "the discard")
        self.assertFalse(os.path.exists(path))

    def test_a_drawn_area_recorded_and_a_discard(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        right = max(self.monitors, key=lambda m: m[2])
        mode(self.s, "Região")
        wait_for(lambda: len(options(self.s, "#region-monitor-select")) == 2, "both monitors")
        choose(self.s, "#region-monitor-select", right[0])
        # The selector takes the keyboard: Escape typed on the desktop gives up.
        press(self.s, "#select-region-button")
        selector = wait_for(lambda: xdotool("search", "--onlyvisible", "--name",
                                            "^%s$" % re.escape(SELECTOR_TITLE)).stdout.split(),
                            "the selector window")[-1]
        wait_for(lambda: xdotool("getwindowfocus").stdout.strip() == selector,
                 "the keyboard focus on the selector")
        self.s.switch_to(SELECTOR_TITLE)
        wait_for(lambda: self.s.js("return document.activeElement.id;") == "region-overlay",
                 "the overlay focused")
        xdotool("key", "Escape")
        self.s.main()
        wait_for(lambda: SELECTOR_TITLE not in self.s.titles(), "the selector closed")
        wait_for(lambda: not self.s.js("return document.querySelector('#select-region-button')"
                                       ".disabled;"), "the region button again")
        self.assertEqual(self.s.text("#source-status-detail"), "Área personalizada")

        press(self.s, "#select-region-button")
        self.s.switch_to(SELECTOR_TITLE)
        wait_for(lambda: self.s.js("return !!document.getElementById('region-overlay');"),
                 "the selector page")
        ensure_selector_layout(self.s)
        sheet = self.s.js("const r = document.getElementById('region-overlay')"
                          ".getBoundingClientRect(); return [r.width, r.height];")
        overlay = self.s.driver.find_element(By.ID, "region-overlay")
        cx, cy = sheet[0] / 2, sheet[1] / 2
        start, end = (200, 300), (520, 540)
        chain = ActionChains(self.s.driver, duration=30)
        chain.move_to_element_with_offset(overlay, int(start[0] - cx), int(start[1] - cy))
        chain.click_and_hold()
        for i in range(1, 5):
            chain.move_to_element_with_offset(
                overlay, int(start[0] + (end[0] - start[0]) * i / 4 - cx),
                int(start[1] + (end[1] - start[1]) * i / 4 - cy))
        chain.perform()
        self.assertEqual(self.s.js("return document.querySelector('.region-selection-box')"
                                   ".dataset.size;"), "%d × %d" % (end[0] - start[0],
                                                                   end[1] - start[1]))
        time.sleep(0.5)  # let the compositor show the box before the artefact is taken
        desktop_screenshot("region-selector-drawing")
        from selenium.common.exceptions import NoSuchWindowException
        try:
            ActionChains(self.s.driver, duration=30).release().perform()
        except NoSuchWindowException:
            pass  # the selector closed itself on the release, as it should
        self.s.main()
        wait_for(lambda: self.s.text("#source-status-title") == "Área definida", "the area")
        self.assertNotIn(SELECTOR_TITLE, self.s.titles())
        # The outline sits just outside the area on the chosen monitor.
        scale = right[4] / sheet[0]
        left, top = right[2] + round(start[0] * scale), right[3] + round(start[1] * scale)
        lines = wait_for(lambda: len(outline_windows()) == 4 and outline_windows(),
                         "the four outline lines")
        self.assertAlmostEqual(min(l[0] for l in lines), left - 2, delta=3)
        self.assertAlmostEqual(min(l[1] for l in lines), top - 2, delta=3)
        desktop_screenshot("region-outline")

        self.s.js(WATCH_DOCK)
        path, at_click, at_answer, seconds = self.record_with_a_pause()
        area = (round((end[0] - start[0]) * scale), round((end[1] - start[1]) * scale))
        info = ffprobe(path)
        video = video_stream(info)
        self.assertAlmostEqual(video["width"], area[0], delta=2)
        self.assertAlmostEqual(video["height"], area[1], delta=2)
        self.check_file(path, (video["width"], video["height"]), at_click, at_answer, seconds)

        # Declined first, then confirmed in the engine's own dialog.
        # A real click: the confirmation holds the page's script until answered.
        self.s.click("#discard-recording-button")
        alert = wait_for(lambda: self.s.driver.switch_to.alert, "the confirmation")
        self.assertEqual(alert.text,
                         "Excluir esta gravação definitivamente? Esta ação não pode ser desfeita.")
        alert.dismiss()
        self.assertTrue(dialog_open(self.s))
        self.assertTrue(os.path.isfile(path))
        self.s.click("#discard-recording-button")
        wait_for(lambda: self.s.driver.switch_to.alert, "the confirmation").accept()
        wait_for(lambda: self.s.status()[0] == "Gravação excluída", "the discard")
        self.assertFalse(os.path.exists(path))
        self.assertFalse(dialog_open(self.s))


if __name__ == "__main__":
    unittest.main()
