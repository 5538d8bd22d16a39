"""The stage crop of a presentation recording on a scripted native side: the
start's arguments, the crop arithmetic, the updates after resizes and full
screen, and the stop from the floating controls in full screen."""

import os
import tempfile
import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from presentation_support import action, choose_file, make_pdf
from recording_support import (args_of, calls_named, mode, open_main, recording_status, resolve,
                               HOLD)

APP_WINDOW = {"id": "window:4242", "kind": "window", "name": "Quadro do Trelvanix",
              "detail": "Área interna da apresentação", "x": 0, "y": 0, "width": 0, "height": 0,
              "primary": False}
WHOLE = {"x": 0, "y": 0, "width": 1, "height": 1}


def state(s):
    return s.js("return document.body.dataset.state || null;")


def page_crop(s):
    """The stage crop as the rule computes it from what the page reports now."""
    g = s.js("""
        const r = document.getElementById('presentation-stage').getBoundingClientRect();
        return {left: r.left, top: r.top, width: r.width, height: r.height,
                ow: window.outerWidth, oh: window.outerHeight, iw: window.innerWidth,
                ih: window.innerHeight, full: document.fullscreenElement ===
                  document.getElementById('presentation-stage')};""")
    if g["full"]:
        return dict(WHOLE)
    W = max(g["ow"], g["iw"], 1)
    H = max(g["oh"], g["ih"], 1)
    side = max(0, W - g["iw"]) / 2
    top = max(0, H - g["ih"] - side)
    clamp = lambda v: min(max(v, 0), 1)
    return {"x": clamp((g["left"] + side) / W), "y": clamp((g["top"] + top) / H),
            "width": clamp(g["width"] / W), "height": clamp(g["height"] / H)}


def fractions(crop):
    """The crop's four fractions, without the window size it was measured on."""
    return {k: crop[k] for k in ("x", "y", "width", "height")}


def window_pixels(s):
    return s.js("const r = Math.max(window.devicePixelRatio || 1, 1);"
                "return {width: Math.round(Math.max(outerWidth, innerWidth, 1) * r),"
                " height: Math.round(Math.max(outerHeight, innerHeight, 1) * r)};")


def crop_updates(s, after=0.0):
    return [c for c in calls_named(s, "update_recording_crop") if c["at"] > after]


def now(s):
    return s.js("return performance.now();")


def watch_crop_triggers(s):
    """Notes, on the page's clock, the last event after which the page sends
    the crop: a resize, a full-screen change, a change of the recording state."""
    s.js("""
        const note = () => { window.__cropTrigger = performance.now(); };
        note();
        window.addEventListener('resize', note, true);
        document.addEventListener('fullscreenchange', note, true);
        new MutationObserver(note).observe(document.body,
                                           {attributes: true, attributeFilter: ['data-state']});""")


def last_crop_trigger(s):
    return s.js("return window.__cropTrigger;")


def page_time_passes(s, instant, ms, what):
    """Waits until the page's clock is `ms` past `instant` (a page instant)."""
    wait_for(lambda: now(s) - instant >= ms, "%s (%.0f ms on the page's clock)" % (what, ms))


@skip_unless_runnable
class PresentationCrop(PageTest):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-crop-")
        cls.pdf = make_pdf(os.path.join(cls.folder, "aula.pdf"), [(800, 600, "Slide")])
        super().setUpClass()

    def assertCrop(self, got, want, places=9):
        for key in ("x", "y", "width", "height"):
            self.assertAlmostEqual(got[key], want[key], places=places, msg="%s: %r != %r" % (
                key, got, want))

    def stage(self, answers=None, file=True):
        scripted = {"get_app_window_capture_source": resolve(APP_WINDOW),
                    "update_recording_crop": resolve(recording_status())}
        scripted.update(answers or {})
        open_main(self.s, scripted)
        watch_crop_triggers(self.s)
        mode(self.s, "Apresentação")
        wait_for(lambda: not self.s.js(
            "return document.getElementById('presentation-mode-panel').hidden;"), "the panel")
        if file:
            choose_file(self.s, self.pdf)
            wait_for(lambda: self.s.status()[0] == "Apresentação pronta", "the PDF on the stage")

    def record(self, answers=None):
        self.stage(answers)
        action(self.s, "record")
        wait_for(lambda: state(self.s) == "recording", "the recording state")

    def quiet(self, seconds=2.0):
        """Waits until the page sent no crop for `seconds` after its last send
        and after the last event that makes it send (the start's own sends
        included); answers the page time of that moment. The page sends 100 ms
        after such an event and again 600 and 1500 ms after that send, so 2 s
        on the page's clock after both outlasts the whole chain."""
        def calm():
            updates = crop_updates(self.s)
            last = max([u["at"] for u in updates[-1:]] + [last_crop_trigger(self.s)])
            return now(self.s) - last >= seconds * 1000
        wait_for(calm, "%s s without crop updates after the last resize or send" % seconds)
        return now(self.s)

    def test_the_start_sends_the_window_source_and_the_stage_crop(self):
        self.record()
        names = [n for n in self.s.call_names() if n in ("get_app_window_capture_source",
                                                         "start_recording")]
        self.assertEqual(names, ["get_app_window_capture_source", "start_recording"])
        (start,) = args_of(self.s, "start_recording")
        self.assertEqual((start["sourceKind"], start["sourceId"]), ("window", "window:4242"))
        self.assertCrop(start["crop"], page_crop(self.s))
        self.assertGreater(start["crop"]["width"], 0.3)
        # Measured on this window size: the recorder holds it to pictures of it.
        self.assertEqual(start["crop"]["window"], window_pixels(self.s))
        # Once the recording runs the crop is sent again.
        self.quiet()
        updates = crop_updates(self.s)
        self.assertGreaterEqual(len(updates), 1)
        for update in updates:
            self.assertCrop(update["args"]["crop"], page_crop(self.s))
            self.assertEqual(update["args"]["crop"]["window"], window_pixels(self.s))

    def test_a_stage_change_during_the_start_is_followed_once_the_recording_runs(self):
        self.stage({"start_recording": HOLD})
        action(self.s, "record")
        wait_for(lambda: calls_named(self.s, "start_recording"), "the held start")
        start_crop = args_of(self.s, "start_recording")[0]["crop"]
        # The stage changes before the recording runs.
        self.s.js("document.getElementById('presentation-stage').style.maxWidth = '60%';")
        wait_for(lambda: abs(page_crop(self.s)["width"] - start_crop["width"]) > 0.05,
                 "the narrower stage")
        self.assertEqual(crop_updates(self.s), [])
        index = calls_named(self.s, "start_recording")[0]["index"]
        self.s.settle(index, resolve(recording_status()))
        wait_for(lambda: state(self.s) == "recording", "the recording state")
        wait_for(lambda: crop_updates(self.s), "a crop update once recording")
        self.assertCrop(crop_updates(self.s)[0]["args"]["crop"], page_crop(self.s))
        self.s.js("document.getElementById('presentation-stage').style.maxWidth = '';")

    def test_a_stream_of_resizes_is_followed_within_100_ms_and_never_starved(self):
        # Throttled, not debounced: updates go out while the events keep
        # coming, and one follows the last event within 100 ms.
        self.record()
        self.quiet()
        before = now(self.s)
        times = self.s.js_async("""
            const times = [];
            for (let i = 0; i < 12; i++) {
              if (i) await new Promise((r) => setTimeout(r, 30));
              window.dispatchEvent(new Event('resize'));
              times.push(performance.now());
            }
            return times;""")
        last = times[-1]
        wait_for(lambda: any(c["at"] >= last for c in crop_updates(self.s, before)),
                 "an update after the last resize")
        updates = crop_updates(self.s, before)
        during = [c for c in updates if c["at"] < last]
        self.assertGreaterEqual(len(during), 1, "no update while the resizes went on: %r" % updates)
        after = [c for c in updates if c["at"] >= last]
        self.assertLessEqual(after[0]["at"] - last, 100, updates)
        self.assertCrop(updates[-1]["args"]["crop"], page_crop(self.s))

    def test_a_window_size_change_sends_the_crop_for_the_new_size(self):
        self.record()
        self.quiet()
        before = now(self.s)
        size = self.s.driver.get_window_size()
        self.addCleanup(self.s.driver.set_window_size, size["width"], size["height"])
        self.s.driver.set_window_size(size["width"] + 160, size["height"] - 60)
        wait_for(lambda: any(c["args"]["crop"]["window"] == window_pixels(self.s)
                             for c in crop_updates(self.s, before)),
                 "a crop update for the new window size")
        self.quiet()
        last = crop_updates(self.s, before)[-1]["args"]["crop"]
        self.assertCrop(last, page_crop(self.s))
        self.assertEqual(last["window"], window_pixels(self.s))

    def test_no_update_when_idle_saved_or_in_another_mode(self):
        self.stage()
        resize = "window.dispatchEvent(new Event('resize'));"

        def resized_and_waited():
            self.s.js(resize)
            # Four times the page's 100 ms wait after a resize.
            page_time_passes(self.s, last_crop_trigger(self.s), 400, "the wait after the resize")

        resized_and_waited()
        self.assertEqual(crop_updates(self.s), [], "idle")
        # Recording in another mode.
        mode(self.s, "Tela")
        wait_for(lambda: self.s.js("return !!document.querySelector('#source-select option');"),
                 "the monitor list")
        self.s.js("document.getElementById('record-button').click();")
        wait_for(lambda: state(self.s) == "recording", "the recording state")
        resized_and_waited()
        self.assertEqual(crop_updates(self.s), [], "mode Tela")
        # Stopped and saved: a presentation recording no longer runs.
        self.s.js("document.getElementById('stop-button').click();")
        wait_for(lambda: state(self.s) != "recording", "the stop")
        mode(self.s, "Apresentação")
        resized_and_waited()
        self.assertEqual(crop_updates(self.s), [], "after the stop")

    # The arithmetic is called alone in the page's engine: sizes faked on the
    # window itself do not reach the page's code once the engine has compiled
    # it hot (it keeps calling the window's own size getters).
    def test_the_crop_arithmetic(self):
        cases = [
            # outer, inner, stage rect (left, top, width, height), crop
            ((800, 600), (784, 560), (192, 88, 400, 300), (0.25, 0.2, 0.5, 0.5)),
            # inner wider than outer: no side border, W is the inner width
            ((800, 600), (820, 600), (205, 60, 410, 300), (0.25, 0.1, 0.5, 0.5)),
            # a stage partly outside: each value clamped alone, x + width above 1
            ((1000, 500), (1000, 500), (-100, 250, 1200, 400), (0.0, 0.5, 1.0, 0.8)),
            ((1000, 500), (1000, 500), (700, 100, 500, 100), (0.7, 0.2, 0.5, 0.2)),
            # no sizes at all: W and H are 1, the borders half of it
            ((0, 0), (0, 0), (0.25, 0.5, 0.5, 0.25), (0.75, 1.0, 0.5, 0.25)),
        ]
        for outer, inner, rect, want in cases:
            with self.subTest(outer=outer, inner=inner, rect=rect):
                got = self.s.source_function(
                    "main/stage_crop.js", "stage_crop_in_window",
                    dict(zip(("left", "top", "width", "height"), rect)),
                    {"outer_width": outer[0], "outer_height": outer[1],
                     "inner_width": inner[0], "inner_height": inner[1]})
                self.assertCrop(got, dict(zip(("x", "y", "width", "height"), want)))
        pixels = [
            # outer, inner, device pixel ratio, the window in device pixels
            ((800, 600), (784, 560), 1, (800, 600)),
            ((800, 600), (820, 590), 1.5, (1230, 900)),
            ((1001, 501), (1001, 501), None, (1001, 501)),
            ((0, 0), (0, 0), 0.5, (1, 1)),
        ]
        for outer, inner, ratio, want in pixels:
            with self.subTest(outer=outer, inner=inner, ratio=ratio):
                got = self.s.source_function(
                    "main/stage_crop.js", "window_pixels_of",
                    {"outer_width": outer[0], "outer_height": outer[1],
                     "inner_width": inner[0], "inner_height": inner[1], "ratio": ratio})
                self.assertEqual(got, {"width": want[0], "height": want[1]})
        # A recording sends what the arithmetic makes of the stage (its
        # rectangle faked on the element) in the window as it is.
        self.record()
        self.quiet()
        for _, _, rect, _ in cases:
            with self.subTest(sent=rect):
                before = now(self.s)
                self.s.js("""
                    const [l, t, w, h] = arguments;
                    document.getElementById('presentation-stage').getBoundingClientRect = () =>
                      ({left: l, top: t, width: w, height: h, right: l + w, bottom: t + h});
                    window.dispatchEvent(new Event('resize'));""", *rect)
                wait_for(lambda: crop_updates(self.s, before), "the crop update")
                got = crop_updates(self.s, before)[0]["args"]["crop"]
                self.assertCrop(got, page_crop(self.s))
                self.assertEqual(got["window"], window_pixels(self.s))
        # A full-screen stage is the whole window, whatever the sizes.
        before = now(self.s)
        self.s.js("Object.defineProperty(document, 'fullscreenElement', {configurable: true,"
                  " get: () => document.getElementById('presentation-stage')});"
                  "document.dispatchEvent(new Event('fullscreenchange'));")
        wait_for(lambda: crop_updates(self.s, before), "the full-screen crop update")
        self.assertEqual(fractions(crop_updates(self.s, before)[0]["args"]["crop"]), WHOLE)

    # The engine settles exitFullscreen() before its change event: the stop
    # must still go out only once full screen is left.
    def test_full_screen_and_the_stop_from_the_floating_controls(self):
        self.record()
        self.quiet()
        self.s.js("""
            window.__fullscreenLeft = null;
            // Ahead of the page's own listeners, which may answer at once.
            window.addEventListener('fullscreenchange', () => {
              if (!document.fullscreenElement && window.__fullscreenLeft === null)
                window.__fullscreenLeft = performance.now();
            }, {capture: true});""")
        before = now(self.s)
        action(self.s, "fullscreen", user=True)
        wait_for(lambda: self.s.js("return document.fullscreenElement && "
                                   "document.fullscreenElement.id;") == "presentation-stage",
                 "the stage in full screen")
        wait_for(lambda: any(fractions(c["args"]["crop"]) == WHOLE and
                             c["args"]["crop"]["window"]["width"] > 0
                             for c in crop_updates(self.s, before)),
                 "the whole window as crop")
        action(self.s, "stop-recording", user=True)
        wait_for(lambda: calls_named(self.s, "stop_recording"), "the stop")
        stop_at = calls_named(self.s, "stop_recording")[0]["at"]
        left = wait_for(lambda: self.s.js("return window.__fullscreenLeft;"), "full screen left")
        # The page waits for the engine's change event only so long, and says
        # when it gave up: only then may the stop go out ahead of the event.
        gave_up = [l for l in self.s.console("warn")
                   if l["text"].startswith("Saída da tela cheia sem aviso do navegador")]
        if not gave_up:
            self.assertLessEqual(left, stop_at, "the stop was sent %.0f ms before full screen "
                                 "was left" % (left - stop_at))
        self.assertFalse(self.s.js("return !!document.fullscreenElement;"))


if __name__ == "__main__":
    unittest.main()
