"""What a recording holds when the stage changes, with the real native side:
a recording started in another mode takes no stage crop, and every frame of
a stage recording, read back one by one, is the stage and nothing else,
through paging, full screen in and out, a resize and a stream of resizes;
and with pages of one colour each, every frame shows a page, in the order
they were turned."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import ARTEFACTS, PageTest, skip_unless_runnable, wait_for
from presentation_support import (action, choose_file, counter, make_pdf,
                                  make_solid_pdf, select_presentation_mode)
from recording_support import choose_text, ffprobe, mode, video_stream

try:
    import numpy
except ImportError:  # judged below only where it is installed
    numpy = None

CROP_LINE = re.compile(r"zoom crop recebido", re.M)
MARK = 24  # CSS pixels of each corner marker
COLOURS = {"tl": (255, 0, 0), "tr": (0, 200, 0), "bl": (0, 0, 255), "br": (255, 0, 255)}

# Square markers inside the stage, one in each corner: they go to full screen
# with it, and a frame shows the stage whole exactly when they sit whole at
# the corners of the picture (a crop beyond the stage moves them in, one
# inside it cuts them, the interface or a blank picture has none). The
# stage's rounded corners would clip them, so the test squares them.
MARKERS = """
const stage = document.getElementById('presentation-stage');
stage.style.borderRadius = '0';
const [colours, size] = arguments;
for (const [corner, [r, g, b]] of Object.entries(colours)) {
  const m = document.createElement('div');
  m.className = 'test-corner-marker';
  m.style.cssText = `position:absolute;z-index:2147483647;width:${size}px;height:${size}px;` +
    `background:rgb(${r},${g},${b});pointer-events:none;` +
    (corner[0] === 't' ? 'top:0;' : 'bottom:0;') + (corner[1] === 'l' ? 'left:0;' : 'right:0;');
  stage.append(m);
}
"""

# Page time of the last resize event, kept by the page itself.
RESIZE_CLOCK = """
window.__lastResize = performance.now();
window.addEventListener('resize', () => { window.__lastResize = performance.now(); });
"""


def read_frames(path, width, height):
    """Every decoded frame of the file, in order, as an RGB array."""
    size = width * height * 3
    with subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          stdout=subprocess.PIPE) as decoder:
        while True:
            raw = decoder.stdout.read(size)
            if len(raw) < size:
                break
            yield numpy.frombuffer(raw, numpy.uint8).reshape(height, width, 3)


def marker_boxes(frame):
    """Each corner marker's box (x0, y0, x1, y1), looked for in its own
    quarter of the frame (the stage's controls have a red button too): the
    pixels within 60 of its colour in every channel; None where none are."""
    height, width, _ = frame.shape
    signed = frame.astype(numpy.int16)
    boxes = {}
    for corner, colour in COLOURS.items():
        x0 = 0 if corner[1] == "l" else width // 2
        y0 = 0 if corner[0] == "t" else height // 2
        quarter = signed[y0:y0 + height // 2, x0:x0 + width // 2]
        near = (numpy.abs(quarter - numpy.array(colour, numpy.int16)) < 60).all(axis=2)
        ys, xs = numpy.nonzero(near)
        boxes[corner] = None if len(xs) == 0 else (
            int(xs.min()) + x0, int(ys.min()) + y0, int(xs.max()) + x0, int(ys.max()) + y0)
    return boxes


def judge_whole(frame, tolerance=3):
    """None when the frame is the stage whole, else why not: each marker one
    square box, the four the corners of one rectangle, and that rectangle the
    picture fitted into the frame (centred, touching both sides or both the
    top and the bottom; the scaler letterboxes the rest)."""
    height, width, _ = frame.shape
    boxes = marker_boxes(frame)
    for corner, box in boxes.items():
        if box is None:
            return "no %s marker" % corner
        w, h = box[2] - box[0] + 1, box[3] - box[1] + 1
        if w < 4 or abs(w - h) > tolerance:
            return "%s marker not a whole square: %r" % (corner, box)
    left, top = boxes["tl"][0], boxes["tl"][1]
    right, bottom = boxes["br"][2], boxes["br"][3]
    checks = [abs(boxes["tr"][2] - right), abs(boxes["tr"][1] - top),
              abs(boxes["bl"][0] - left), abs(boxes["bl"][3] - bottom)]
    if max(checks) > tolerance:
        return "markers not on one rectangle: %r" % boxes
    bars = (left, width - 1 - right, top, height - 1 - bottom)
    if abs(bars[0] - bars[1]) > tolerance or abs(bars[2] - bars[3]) > tolerance:
        return "the stage is not centred: bars %r, markers %r" % (bars, boxes)
    if not ((bars[0] <= tolerance and bars[1] <= tolerance) or
            (bars[2] <= tolerance and bars[3] <= tolerance)):
        return "the stage does not fill the frame: bars %r, markers %r" % (bars, boxes)
    return None


def judge_only_stage(frame, tolerance=3):
    """None when nothing but the stage is in the frame (perhaps not all of
    it), else why not. The stage's edges are where its markers are, or the
    frame's own edge where a marker is missing; outside them the frame must
    be letterbox black. The interface around the stage fails this, and so
    does a blank or black picture (no marker at all)."""
    height, width, _ = frame.shape
    boxes = marker_boxes(frame)
    if all(box is None for box in boxes.values()):
        return "no marker"
    def edge(corners, index, pick, default):
        found = [boxes[c][index] for c in corners if boxes[c] is not None]
        return pick(found) if found else default
    left = edge(("tl", "bl"), 0, min, 0)
    right = edge(("tr", "br"), 2, max, width - 1)
    top = edge(("tl", "tr"), 1, min, 0)
    bottom = edge(("bl", "br"), 3, max, height - 1)
    outside = numpy.ones((height, width), bool)
    outside[max(top - tolerance, 0):bottom + tolerance + 1,
            max(left - tolerance, 0):right + tolerance + 1] = False
    if outside.any() and frame[outside].max(axis=1).mean() > 24:
        return "more than the stage: the frame outside %r is not black" % (
            (left, top, right, bottom),)
    return None


class StageSession(PageTest):
    """A program of its own for each class: a recording leaves its save
    decision open."""

    @classmethod
    def setUpClass(cls):
        for tool in ("ffmpeg", "ffprobe"):
            if subprocess.run(["which", tool], capture_output=True).returncode != 0:
                raise unittest.SkipTest("%s is not installed" % tool)
        if numpy is None:
            raise unittest.SkipTest("numpy is not installed")
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-stage-frames-")
        cls.pdf = make_pdf(os.path.join(cls.folder, "aula.pdf"),
                           [(800, 600, "Primeira"), (800, 600, "Segunda"), (600, 800, "Terceira")])
        super().setUpClass()

    def runtime_log(self):
        return self.s.runtime_log()

    def crop_lines(self):
        return len(CROP_LINE.findall(self.runtime_log()))

    def ready_page(self):
        s = self.s
        s.main()
        wait_for(lambda: s.js("return !!document.querySelector('#source-select option');"),
                 "the page's start with the monitor list")
        choose_text(s, "#audio-select", "Sem áudio")
        s.js(RESIZE_CLOCK)

    def open_stage(self):
        s = self.s
        select_presentation_mode(s)
        choose_file(s, self.pdf)
        s.wait_status("Apresentação pronta")

    def settle_after_resizes(self, seconds=0.6):
        """Waits until the page has gone `seconds` of its own time without a
        resize event: any crop it were to send after them is sent by then."""
        wait_for(lambda: self.s.js("return performance.now() - window.__lastResize;") >=
                 seconds * 1000, "%s s of page time after the last resize" % seconds)

    def resize_window(self, width, height):
        s = self.s
        s.driver.set_window_size(width, height)
        wait_for(lambda: s.js("return [window.outerWidth, window.outerHeight];") != [0, 0],
                 "the window's size")

    def stop_and_file(self, floating):
        s = self.s
        if floating:
            action(s, "stop-recording")
        else:
            s.js("document.getElementById('stop-button').click();")
        wait_for(lambda: s.text("#recording-save-file"), "the save decision", timeout=90)
        path = s.text("#recording-save-file")
        self.assertTrue(os.path.isfile(path), path)
        return path


@skip_unless_runnable
class AnotherModesRecording(StageSession):

    def test_a_recording_started_in_another_mode_takes_no_stage_crop(self):
        s = self.s
        self.ready_page()
        s.js("document.getElementById('record-button').click();")
        wait_for(lambda: s.js("return document.body.dataset.state;") == "recording",
                 "the monitor recording (status %r)" % (s.status(),))
        self.open_stage()
        size = s.driver.get_window_size()
        self.addCleanup(s.driver.set_window_size, size["width"], size["height"])
        self.resize_window(size["width"] + 180, size["height"] - 100)
        for step in range(6):
            self.resize_window(size["width"] + 20 * step, size["height"] - 10 * step)
        action(s, "fullscreen", user=True)
        wait_for(lambda: s.js("return !!document.fullscreenElement;"), "full screen")
        action(s, "fullscreen", user=True)
        wait_for(lambda: not s.js("return !!document.fullscreenElement;"), "full screen left")
        self.settle_after_resizes()
        self.assertEqual(self.crop_lines(), 0, "a crop reached the monitor recording")
        mode(s, "Tela")
        path = self.stop_and_file(floating=False)
        self.assertEqual(self.crop_lines(), 0)
        # The monitor whole: LEFT is 960 x 1080, recorded at 720 lines.
        stream = video_stream(ffprobe(path))
        self.assertEqual((stream["width"], stream["height"]), (640, 720))


@skip_unless_runnable
class StageRecording(StageSession):

    def test_every_frame_of_a_stage_recording_is_the_stage(self):
        s = self.s
        self.ready_page()
        self.open_stage()
        s.js(MARKERS, COLOURS, MARK)
        size = s.driver.get_window_size()
        self.addCleanup(s.driver.set_window_size, size["width"], size["height"])

        action(s, "record")
        wait_for(lambda: s.js("return document.body.dataset.state;") == "recording",
                 "the recording (status %r)" % (s.status(),))
        wait_for(lambda: self.crop_lines() >= 1, "the crop sent once the recording runs")

        # Paging.
        for step, shown in (("next", "2 / 3"), ("next", "3 / 3"), ("previous", "2 / 3")):
            action(s, step)
            wait_for(lambda: counter(s) == shown, "page %s" % shown)
        # Full screen in and out.
        lines = self.crop_lines()
        action(s, "fullscreen", user=True)
        wait_for(lambda: s.js("return !!document.fullscreenElement;"), "full screen")
        wait_for(lambda: self.crop_lines() > lines + 1, "the full-screen crop after the hold")
        lines = self.crop_lines()
        action(s, "fullscreen", user=True)
        wait_for(lambda: not s.js("return !!document.fullscreenElement;"), "full screen left")
        wait_for(lambda: self.crop_lines() > lines + 1, "the stage's crop after full screen")
        # A resize, then a stream of them with no pause between.
        lines = self.crop_lines()
        self.resize_window(size["width"] + 220, size["height"] - 120)
        wait_for(lambda: self.crop_lines() > lines, "the crop after the resize")
        for step in range(12):
            self.resize_window(size["width"] + 15 * step, size["height"] - 25 * (step % 4))
        self.settle_after_resizes()
        lines = self.crop_lines()
        action(s, "next")
        wait_for(lambda: counter(s) == "3 / 3", "the last page after the resizes")
        path = self.stop_and_file(floating=True)

        if os.environ.get("TRELVANIX_KEEP_RECORDING"):
            import shutil
            shutil.copy(path, os.environ["TRELVANIX_KEEP_RECORDING"])
        stream = video_stream(ffprobe(path))
        width, height = stream["width"], stream["height"]
        judged, wrong, cut = 0, [], []
        os.makedirs(ARTEFACTS, exist_ok=True)
        for index, frame in enumerate(read_frames(path, width, height)):
            judged += 1
            why = judge_whole(frame)
            if why is None:
                continue
            cut.append((index, why))
            why = judge_only_stage(frame)
            if why is None:
                continue
            wrong.append((index, why))
            if len(wrong) <= 5:
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                "rgb24", "-s", "%dx%d" % (width, height), "-i", "-",
                                os.path.join(ARTEFACTS, "stage-frame-%d.png" % index)],
                               input=frame.tobytes(), timeout=60, check=False)
        print("stage recording %dx%d: %d frames judged, %d not the stage whole, "
              "%d with more than the stage" % (width, height, judged, len(cut), len(wrong)),
              file=sys.stderr)
        self.assertGreater(judged, 30)
        crops = [line for line in self.runtime_log().splitlines() if "zoom crop" in line]
        self.assertEqual(wrong, [], "%d of %d frames are not the stage; the crops:\n%s" % (
            len(wrong), judged, "\n".join(crops)))


PAGE_COLOURS = [(230, 30, 30), (30, 170, 60), (40, 70, 220), (240, 200, 20), (200, 40, 200),
                (20, 190, 200)]


def page_shown(frame, share=0.25, tolerance=45):
    """The index of the page colour that covers at least `share` of the frame
    (a fitted page covers most of it, the stage's background none), or None
    when no page is shown."""
    sample = frame[::4, ::4].astype(numpy.int16)
    best, covered = None, 0.0
    for index, colour in enumerate(PAGE_COLOURS):
        near = (numpy.abs(sample - numpy.array(colour, numpy.int16)) < tolerance).all(axis=2).mean()
        if near > covered:
            best, covered = index, near
    return best if covered >= share else None


@skip_unless_runnable
class SolidPagesRecording(StageSession):

    def test_every_frame_shows_a_page_through_paging_and_full_screen(self):
        s = self.s
        self.ready_page()
        select_presentation_mode(s)
        choose_file(s, make_solid_pdf(os.path.join(self.folder, "cores.pdf"), PAGE_COLOURS))
        s.wait_status("Apresentação pronta")
        pages = len(PAGE_COLOURS)

        action(s, "record")
        wait_for(lambda: s.js("return document.body.dataset.state;") == "recording",
                 "the recording (status %r)" % (s.status(),))
        wait_for(lambda: self.crop_lines() >= 1, "the crop sent once the recording runs")
        visited = [0]

        def step(name):
            action(s, name)
            visited.append(visited[-1] + (1 if name == "next" else -1))
            shown = "%d / %d" % (visited[-1] + 1, pages)
            wait_for(lambda: counter(s) == shown, "page %s drawn" % shown)

        def fullscreen(enter):
            lines = self.crop_lines()
            action(s, "fullscreen", user=True)
            wait_for(lambda: s.js("return !!document.fullscreenElement;") == enter,
                     "full screen %s" % ("entered" if enter else "left"))
            wait_for(lambda: self.crop_lines() > lines + 1, "the crop after the hold")

        for _ in range(pages - 1):
            step("next")
        fullscreen(True)
        for _ in range(3):
            step("previous")
        fullscreen(False)
        for _ in range(2):
            step("previous")
        path = self.stop_and_file(floating=True)

        stream = video_stream(ffprobe(path))
        width, height = stream["width"], stream["height"]
        seen, blank, judged = [], [], 0
        for index, frame in enumerate(read_frames(path, width, height)):
            judged += 1
            shown = page_shown(frame)
            if shown is None:
                blank.append(index)
                if len(blank) <= 3:
                    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                    "rgb24", "-s", "%dx%d" % (width, height), "-i", "-",
                                    os.path.join(ARTEFACTS, "stage-no-page-%d.png" % index)],
                                   input=frame.tobytes(), timeout=60, check=False)
            elif not seen or seen[-1][0] != shown:
                seen.append((shown, index))
        print("solid pages %dx%d: %d frames, %d show a page; pages in order %r" % (
            width, height, judged, judged - len(blank), seen), file=sys.stderr)
        self.assertGreater(judged, 30)
        self.assertEqual(blank, [], "frames showing no page, of %d" % judged)
        # The pages come in the order they were turned (a page drawn but not
        # yet recorded may be skipped), from the first through the last.
        order = [page for page, _ in seen]
        turns = iter(visited)
        self.assertTrue(all(page in turns for page in order), (order, visited))
        self.assertEqual(order[0], 0, order)
        self.assertIn(pages - 1, order)


if __name__ == "__main__":
    unittest.main()
