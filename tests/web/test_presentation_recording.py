"""A presentation recording end to end: the real native side records the
program's own window cropped to the stage, through a window resize and a
stretch in full screen; the file is measured with ffprobe and decoded frames."""

import os
import re
import subprocess
import tempfile
import time
import unittest

from harness import ARTEFACTS, PageTest, skip_unless_runnable, wait_for
from presentation_support import action, choose_file, make_pdf, select_presentation_mode
from recording_support import choose_text, ffprobe, video_stream

CROP_LINE = re.compile(r"zoom crop recebido .*$", re.M)
WHOLE_CROP_LINE = re.compile(r"zoom crop recebido x=0(\.0+)? y=0(\.0+)? w=1(\.0+)? h=1(\.0+)?$", re.M)
MARK = 24  # CSS pixels of each corner marker
COLOURS = {"tl": (255, 0, 0), "tr": (0, 200, 0), "bl": (0, 0, 255), "br": (255, 0, 255)}

# Markers over the stage's four corners, above everything on the page, kept
# on the corners while the stage changes size.
MARKERS = """
const stage = document.getElementById('presentation-stage');
const colours = arguments[0], size = arguments[1];
const marks = {};
for (const [corner, [r, g, b]] of Object.entries(colours)) {
  const m = document.createElement('div');
  m.style.cssText = `position:fixed;z-index:2147483647;width:${size}px;height:${size}px;` +
                    `background:rgb(${r},${g},${b});pointer-events:none`;
  document.body.append(m);
  marks[corner] = m;
}
const place = () => {
  const r = stage.getBoundingClientRect();
  marks.tl.style.left = marks.bl.style.left = `${r.left}px`;
  marks.tr.style.left = marks.br.style.left = `${r.right - size}px`;
  marks.tl.style.top = marks.tr.style.top = `${r.top}px`;
  marks.bl.style.top = marks.br.style.top = `${r.bottom - size}px`;
};
place();
new ResizeObserver(place).observe(stage);
window.addEventListener('resize', place);
"""


def decode_frames(path, width, height, fps=4):
    """Frames sampled fps times a second, as raw RGB."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "fps=%d" % fps,
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=300, check=True).stdout
    size = width * height * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def near(raw, width, x, y, colour, tolerance=40):
    i = (int(y) * width + int(x)) * 3
    return all(abs(raw[i + k] - colour[k]) < tolerance for k in range(3))


def fitted(width, height, stage):
    """Where a stage of this size lies, fitted into the picture."""
    scale = min(width / stage[0], height / stage[1])
    left = (width - stage[0] * scale) / 2
    top = (height - stage[1] * scale) / 2
    return scale, left, top, left + stage[0] * scale - 1, top + stage[1] * scale - 1


def shows_layout(raw, width, height, stage):
    """A quick look: each marker's inner corner 4 px in from the stage's corner."""
    scale, left, top, right, bottom = fitted(width, height, stage)
    inner = {"tl": (left + 4, top + 4), "tr": (right - 4, top + 4),
             "bl": (left + 4, bottom - 4), "br": (right - 4, bottom - 4)}
    return all(near(raw, width, x, y, COLOURS[c]) for c, (x, y) in inner.items())


def marker_box(raw, width, height, colour, tolerance=40):
    """The bounding box (x0, y0, x1, y1) of the pixels near this colour."""
    xs, ys = [], []
    r0, g0, b0 = colour
    for y in range(height):
        row = raw[y * width * 3:(y + 1) * width * 3]
        for x in range(width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if abs(r - r0) < tolerance and abs(g - g0) < tolerance and abs(b - b0) < tolerance:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return (min(xs), min(ys), max(xs), max(ys))


@skip_unless_runnable
class PresentationRecording(PageTest):

    @classmethod
    def setUpClass(cls):
        for tool in ("ffmpeg", "ffprobe"):
            if subprocess.run(["which", tool], capture_output=True).returncode != 0:
                raise unittest.SkipTest("%s is not installed" % tool)
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-presentation-rec-")
        cls.pdf = make_pdf(os.path.join(cls.folder, "aula.pdf"),
                           [(800, 600, "Gravando o palco"), (800, 600, "Segunda página")])
        super().setUpClass()

    def runtime_log(self):
        return self.s.runtime_log()

    def check_frame(self, raw, width, height, stage, what):
        """The frame shows exactly the stage (stage: its device-pixel size),
        fitted into the picture: its four markers sit at the corners of the
        fitted area, whole."""
        os.makedirs(ARTEFACTS, exist_ok=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                        "-s", "%dx%d" % (width, height), "-i", "-", os.path.join(
                            ARTEFACTS, "presentation-recording-%s.png" % what.replace(" ", "-"))],
                       input=raw, timeout=120, check=False)
        scale, left, top, right, bottom = fitted(width, height, stage)
        for corner, colour in COLOURS.items():
            box = marker_box(raw, width, height, colour)
            self.assertIsNotNone(box, "%s: no %s marker" % (what, corner))
            x0, y0, x1, y1 = box
            near_x = x0 - left if corner[1] == "l" else right - x1
            near_y = y0 - top if corner[0] == "t" else bottom - y1
            # The marker starts at the stage's corner, and is whole: a crop
            # inside the stage would cut it, one beyond it would move it in.
            detail = "%s: %s marker %r, stage at %.1f,%.1f-%.1f,%.1f in %dx%d" % (
                what, corner, box, left, top, right, bottom, width, height)
            self.assertLessEqual(abs(near_x), 2, detail)
            self.assertLessEqual(abs(near_y), 2, detail)
            self.assertGreaterEqual(x1 - x0 + 1, MARK * scale - 4, detail)
            self.assertGreaterEqual(y1 - y0 + 1, MARK * scale - 4, detail)

    def test_the_recording_shows_exactly_the_stage(self):
        s = self.s
        wait_for(lambda: s.js("return !!document.querySelector('#source-select option');"),
                 "the page's start with the monitor list")
        select_presentation_mode(s)
        choose_file(s, self.pdf)
        s.wait_status("Apresentação pronta")
        choose_text(s, "#audio-select", "Sem áudio")
        s.js(MARKERS, COLOURS, MARK)
        before = s.js("""
            const r = document.getElementById('presentation-stage').getBoundingClientRect();
            return {w: r.width, h: r.height, ratio: window.devicePixelRatio || 1};""")

        action(s, "record")
        wait_for(lambda: s.js("return document.body.dataset.state;") == "recording",
                 "the recording (status %r)" % (s.status(),))
        time.sleep(3.5)

        # Full screen: the whole window is the stage.
        action(s, "fullscreen", user=True)
        wait_for(lambda: s.js("return !!document.fullscreenElement;"), "full screen")
        wait_for(lambda: WHOLE_CROP_LINE.search(self.runtime_log()),
                 "the whole window as crop in the runtime log", timeout=10)
        time.sleep(1.0)
        crops = len(CROP_LINE.findall(self.runtime_log()))
        action(s, "fullscreen", user=True)
        wait_for(lambda: not s.js("return !!document.fullscreenElement;"), "full screen left")
        # The picture is held from the leave until the stage's crop comes.
        wait_for(lambda: any(not WHOLE_CROP_LINE.search(line) for line in
                             CROP_LINE.findall(self.runtime_log())[crops:]),
                 "the stage's crop after full screen", timeout=10)

        # A window resize while recording.
        size = s.driver.get_window_size()
        s.driver.set_window_size(size["width"] + 220, size["height"] - 120)
        self.addCleanup(s.driver.set_window_size, size["width"], size["height"])
        wait_for(lambda: s.js("return window.outerWidth;") != size["width"], "the resize")
        after = s.js("""
            const r = document.getElementById('presentation-stage').getBoundingClientRect();
            return {w: r.width, h: r.height};""")
        self.assertGreater(abs(after["w"] - before["w"]) + abs(after["h"] - before["h"]), 50)
        time.sleep(3.0)

        action(s, "stop-recording")
        wait_for(lambda: s.text("#recording-save-file"), "the save decision", timeout=60)
        path = s.text("#recording-save-file")
        self.assertTrue(os.path.isfile(path), path)

        stream = video_stream(ffprobe(path))
        width, height = stream["width"], stream["height"]
        self.assertEqual(stream["codec_name"], "h264")
        # The picture is the stage's share of the window, in device pixels.
        self.assertLessEqual(abs(width - before["w"] * before["ratio"]), 2, (width, before))
        self.assertLessEqual(abs(height - before["h"] * before["ratio"]), 2, (height, before))
        ratio = before["ratio"]
        first = (before["w"] * ratio, before["h"] * ratio)
        second = (after["w"] * ratio, after["h"] * ratio)
        frames = decode_frames(path, width, height)
        # A loaded machine may keep showing an older picture for a while, so
        # the frames are looked through rather than taken at set times.
        start = next((i for i, f in enumerate(frames) if shows_layout(f, width, height, first)), None)
        self.assertIsNotNone(start, "no frame shows the stage before the resize")
        self.check_frame(frames[start], width, height, first, "before the resize")
        # At the end, after the resize, the new stage fitted into the same picture.
        self.assertTrue(any(shows_layout(f, width, height, second) for f in frames[start:]))
        self.check_frame(frames[-1], width, height, second, "after the resize")


if __name__ == "__main__":
    unittest.main()
