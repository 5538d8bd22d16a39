"""The windows around a recording on the virtual desktop: the region selector
with its watcher and events, the floating webcam window with its start-up
script and camera permission, and the program's own window as a capture source
(what its page measures against what the capture of the answered id shows)."""

import json
import os
import shutil
import subprocess
import time
import unittest

import x11_windows
from console_driver import CONSOLE, Console, private_home
from test_shell import (WEBPAGE, PageDriver, bridge_module, geometry, isolated_environment,
                        request_close, wait_for, windows_named)

HAVE_DISPLAY = bool(os.environ.get("DISPLAY"))
SELECTOR_TITLE = "Selecionar área - Trelvanix"
WEBCAM_TITLE = "Webcam Trelvanix"
MAIN_TITLE = "Trelvanix 2.0"
# Generous: the CI machine may be small and loaded.
TIMEOUT = 60


def xprop(target, *names):
    where = ["-root"] if target == "root" else ["-id", str(target)]
    return subprocess.run(["xprop", *where, *names], capture_output=True, text=True).stdout


def atoms(xid, name):
    """The atom names of a window's ATOM-list property."""
    out = xprop(xid, name)
    _, _, values = out.partition("=")
    return {v.strip() for v in values.split(",") if v.strip()}


def cardinals(target, name):
    _, _, values = xprop(target, name).partition("=")
    return [int(v.strip(), 0) for v in values.split(",") if v.strip()]


def window_ids(target, name):
    """The windows of a WINDOW-list property, such as the root's stacking list."""
    _, _, values = xprop(target, name).partition("#")
    return [int(v.strip(), 16) for v in values.split(",") if v.strip()]


def window_manager_running():
    return "window id #" in xprop("root", "_NET_SUPPORTING_WM_CHECK")


def active_window():
    ids = window_ids("root", "_NET_ACTIVE_WINDOW")
    return ids[0] if ids else None


def titled(title):
    """Every window with this exact title, mapped or not."""
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True,
                         text=True).stdout
    return [int(w) for w in out.split()]


def viewable(xid):
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True).stdout
    return "IsViewable" in out


def one_window(title):
    return wait_for(lambda: (lambda found: found[0] if len(found) == 1 else None)(
        [w for w in titled(title) if viewable(w)]), what="one visible window " + title)


def stacked_above(upper, lower):
    order = window_ids("root", "_NET_CLIENT_LIST_STACKING")
    return upper in order and lower in order and order.index(upper) > order.index(lower)


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
@unittest.skipUnless(os.path.exists(CONSOLE), "console not built")
class RegionSelector(unittest.TestCase):
    """Driven through the console, whose calls are the main page's and which
    prints every event sent to the pages."""

    def setUp(self):
        home, env = private_home()
        self.addCleanup(shutil.rmtree, home, True)
        self.x = x11_windows.TestDisplay()
        self.addCleanup(self.x.close)
        self.wm = window_manager_running()
        self.dock_panel()
        self.console = Console(env)
        self.addCleanup(self.console.close)
        monitors = self.console.call("list_monitors")["ok"]
        self.left = next(m for m in monitors if m["primary"])
        self.right = next(m for m in monitors if m["x"] == self.left["x"] + self.left["width"])

    def dock_panel(self):
        """A 30-pixel panel across the top of the screen, which a window manager
        keeps ordinary windows off."""
        panel = self.x.create_window(0, 0, 1920, 30, (40, 40, 40), title="painel", mapped=False,
                                     managed=True)
        self.x.set_property(panel, "_NET_WM_WINDOW_TYPE", "ATOM", ["_NET_WM_WINDOW_TYPE_DOCK"])
        self.x.set_property(panel, "_NET_WM_STRUT", "CARDINAL", [0, 0, 30, 0])
        self.x.set_property(panel, "_NET_WM_STRUT_PARTIAL", "CARDINAL",
                            [0, 0, 30, 0, 0, 0, 0, 0, 0, 1919, 0, 0])
        self.x.map(panel)
        self.addCleanup(self.x.destroy, panel)

    def call(self, cmd, args=None):
        return self.console.call(cmd, args)

    def open_on(self, monitor):
        answer = self.call("open_region_selector", {"sourceId": monitor["id"]})
        self.assertEqual(answer.get("ok"), True, answer)
        return one_window(SELECTOR_TITLE)

    def assert_covers(self, xid, monitor):
        want = (monitor["x"], monitor["y"], monitor["width"], monitor["height"])
        try:
            wait_for(lambda: geometry(xid) == want, what="the selector over the monitor")
        except AssertionError:
            self.assertEqual(geometry(xid), want)

    def wait_gone(self, xid):
        wait_for(lambda: xid not in titled(SELECTOR_TITLE), what="the selector to close")

    def cancellations(self):
        with self.console.cv:
            return [e for e in self.console.events if e["event"] == "trelvanix-region-cancelled"]

    def test_selector_covers_the_monitor_on_top_and_each_watcher_closes_only_its_own(self):
        started_first = time.monotonic()
        first = self.open_on(self.right)
        self.assert_covers(first, self.right)
        self.assertLessEqual({"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE"},
                             atoms(first, "_NET_WM_STATE"))
        if self.wm:
            self.assertEqual(cardinals(first, "_NET_FRAME_EXTENTS"), [0, 0, 0, 0])
            wait_for(lambda: active_window() == first, what="the selector to get the focus")
            # An ordinary window brought forward stays below it.
            main = one_window(MAIN_TITLE)
            subprocess.run(["xdotool", "windowactivate", "--sync", str(main)], check=True,
                           timeout=TIMEOUT)
            wait_for(lambda: active_window() == main, what="the main window to be active")
            self.assertTrue(stacked_above(first, main))

        # Opening again, even for the other monitor, shows the same window where it is.
        self.open_on(self.left)
        self.assertEqual(titled(SELECTOR_TITLE), [first])
        self.assert_covers(first, self.right)

        self.assertEqual(self.call("region_selection_cancelled")["ok"], True)
        self.assertEqual(self.console.wait_event("trelvanix-region-cancelled")["payload"], None)
        self.wait_gone(first)

        # A new selector opened long before the first one's 20 seconds are over
        # is not closed by the first watcher, only by its own.
        time.sleep(max(0, started_first + 10 - time.monotonic()))
        started_second = time.monotonic()
        second = self.open_on(self.right)
        self.assert_covers(second, self.right)
        time.sleep(max(0, started_first + 24 - time.monotonic()))
        self.assertEqual(titled(SELECTOR_TITLE), [second])
        self.assertTrue(viewable(second))
        self.assertEqual(self.cancellations(), [])

        event = self.console.wait_event("trelvanix-region-cancelled", timeout=20 + 3 * TIMEOUT)
        self.assertGreaterEqual(time.monotonic() - started_second, 20)
        self.assertEqual(event, {"event": "trelvanix-region-cancelled", "payload": None})
        self.wait_gone(second)

    def test_a_selection_is_sent_as_written_and_closes_the_selector(self):
        crops = [
            {"x": 0, "y": 0.25, "width": 1, "height": 0.5},
            {"x": -0.5, "y": 3, "width": 0, "height": 0.1},
        ]
        # A crop that cannot be read is refused before anything happens.
        selector = self.open_on(self.right)
        self.assertEqual(self.call("region_selection_completed", {"crop": {"x": 0}})["err"],
                         "invalid args `crop` for command `region_selection_completed`: "
                         "missing field `y`")
        self.assertEqual(titled(SELECTOR_TITLE), [selector])
        for crop in crops:
            with self.subTest(crop=crop):
                selector = self.open_on(self.right)
                self.assertEqual(self.call("region_selection_completed", {"crop": crop})["ok"], True)
                payload = self.console.wait_event("trelvanix-region-selected")["payload"]
                self.assertEqual(payload, crop)
                # Written as doubles: 0 arrives as 0.0, 3 as 3.0.
                self.assertTrue(all(isinstance(v, float) for v in payload.values()), payload)
                self.wait_gone(selector)
        # Cancelling with no selector open still tells the main page.
        self.assertEqual(self.call("region_selection_cancelled")["ok"], True)
        self.assertEqual(self.console.wait_event("trelvanix-region-cancelled")["payload"], None)
        self.assertEqual(self.console.events, [])
        self.assertEqual(self.call("open_region_selector", {"sourceId": "monitor:1"})["err"],
                         "O monitor selecionado não foi encontrado.")
        self.assertEqual(titled(SELECTOR_TITLE), [])

    def test_a_monitor_smaller_than_the_first_size_is_covered_exactly(self):
        name = "TRELVANIX_SMALL"
        subprocess.run(["xrandr", "--setmonitor", name, "640/169x480/127+0+600", "none"],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", name], capture_output=True)
        small = next(m for m in self.call("list_monitors")["ok"]
                     if (m["x"], m["y"], m["width"], m["height"]) == (0, 600, 640, 480))
        self.assert_covers(self.open_on(small), small)


class PageTest(unittest.TestCase):
    """The application as the program builds it, its pages scripted from here."""

    extra_env = {}

    def setUp(self):
        env = None
        if self.extra_env:
            env = isolated_environment(self)
            env.update(self.extra_env)
        self.driver = PageDriver(self, env)
        self.driver.wait_loaded("main", "trelvanix://localhost/index.html")
        self.module = bridge_module("event")
        self.wm = window_manager_running()

    def invoke(self, cmd, args=None, window="main"):
        """A call through the page's own bridge: {"ok": answer} or {"err": text}."""
        return self.driver.js(
            "const bridge = await import(%s);"
            "try { return {ok: await bridge.invoke(%s, %s)}; } catch (e) { return {err: e}; }"
            % (json.dumps(self.module), json.dumps(cmd), json.dumps(args or {})), window)

    def ok(self, answer):
        self.assertIn("ok", answer, answer)
        return answer["ok"]


WEBCAM_PAGE_READY = ("return location.pathname === '/overlay.html' && document.readyState === 'complete'"
                     " && '__TRELVANIX_WEBCAM_CONFIG__' in window")
# What the page got from its start-up script, and whether anything ran that should not have.
WEBCAM_PAGE_VIEW = """
const query = new URLSearchParams(location.search);
return {config: window.__TRELVANIX_WEBCAM_CONFIG__, search: location.search,
        deviceId: query.get('deviceId'), mirrored: query.get('mirrored'),
        broke: window.__broke === undefined ? null : window.__broke};
"""


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
@unittest.skipUnless(os.path.exists(WEBPAGE), "page tool not built")
class WebcamWindow(PageTest):
    # The page opens its camera as it loads: the fake one is there from the start.
    extra_env = {"TRELVANIX_MOCK_CAMERAS": "1"}

    def open_webcam(self, args):
        answer = self.invoke("open_webcam_overlay", args)
        wait_for(lambda: self.driver.request(js=WEBCAM_PAGE_READY, window="webcam-overlay").get("ok"),
                 what="the webcam page")
        return answer

    def view(self):
        return self.driver.js(WEBCAM_PAGE_VIEW, "webcam-overlay")

    def close_webcam(self):
        self.assertEqual(self.invoke("close_webcam_overlay"), {"ok": True})
        wait_for(lambda: self.invoke("is_webcam_overlay_open") == {"ok": False},
                 what="the webcam window to close")

    def test_small_unfocused_window_on_top_out_of_the_taskbar_and_its_commands(self):
        status = {"created": True, "label": "webcam-overlay", "alwaysOnTop": True}
        self.assertEqual(self.open_webcam({"deviceId": "abc", "mirrored": True}), {"ok": status})
        webcam = one_window(WEBCAM_TITLE)
        self.assertEqual(geometry(webcam)[2:], (360, 230))
        self.assertLessEqual({"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE"},
                             atoms(webcam, "_NET_WM_STATE"))
        main = one_window(MAIN_TITLE)
        if self.wm:
            self.assertEqual(cardinals(webcam, "_NET_FRAME_EXTENTS"), [0, 0, 0, 0])
            self.assertNotEqual(active_window(), webcam)
            subprocess.run(["xdotool", "windowactivate", "--sync", str(main)], check=True,
                           timeout=TIMEOUT)
            wait_for(lambda: active_window() == main, what="the main window to be active")
            self.assertTrue(stacked_above(webcam, main))
        self.assertEqual(self.view(), {"config": {"deviceId": "abc", "mirrored": True},
                                       "search": "?deviceId=abc&mirrored=true",
                                       "deviceId": "abc", "mirrored": "true", "broke": None})

        # A second opening changes nothing in the window or its page.
        self.driver.js("window.__same_document = true; return true", "webcam-overlay")
        where = geometry(webcam)
        self.assertEqual(self.invoke("open_webcam_overlay", {"deviceId": "xyz", "mirrored": False}),
                         {"ok": dict(status, created=False)})
        self.assertEqual([w for w in titled(WEBCAM_TITLE) if viewable(w)], [webcam])
        self.assertEqual(geometry(webcam), where)
        self.assertEqual(self.driver.js("return [window.__same_document, window.__TRELVANIX_WEBCAM_CONFIG__]",
                                        "webcam-overlay"), [True, {"deviceId": "abc", "mirrored": True}])

        # Always on top off leaves the window in place; showing it sets it again.
        # (Without a window manager nobody keeps the state of a mapped window.)
        self.assertEqual(self.invoke("set_webcam_overlay_always_on_top", {"enabled": False}), {"ok": False})
        if self.wm:
            wait_for(lambda: "_NET_WM_STATE_ABOVE" not in atoms(webcam, "_NET_WM_STATE"),
                     what="always on top to go off")
        self.assertEqual(geometry(webcam), where)
        self.assertEqual(self.invoke("show_webcam_overlay"), {"ok": None})
        if self.wm:
            wait_for(lambda: "_NET_WM_STATE_ABOVE" in atoms(webcam, "_NET_WM_STATE"),
                     what="always on top to come back")
        self.assertEqual(self.invoke("set_webcam_overlay_always_on_top", {"enabled": True}), {"ok": True})
        self.assertEqual(self.invoke("is_webcam_overlay_open"), {"ok": True})

        closed_answers = [
            ("close_webcam_overlay", None, {"ok": False}),
            ("show_webcam_overlay", None, {"err": "A webcam flutuante não está aberta."}),
            ("set_webcam_overlay_always_on_top", {"enabled": True},
             {"err": "A janela flutuante da webcam não está aberta."}),
            ("is_webcam_overlay_open", None, {"ok": False}),
        ]
        self.close_webcam()
        self.assertEqual(titled(WEBCAM_TITLE), [])
        for cmd, args, expected in closed_answers:
            with self.subTest(after="close command", cmd=cmd):
                self.assertEqual(self.invoke(cmd, args), expected)

        # Closed by the user (the window manager's close), and then opened anew.
        self.assertEqual(self.open_webcam({"mirrored": False}), {"ok": status})
        request_close(one_window(WEBCAM_TITLE))
        wait_for(lambda: self.invoke("is_webcam_overlay_open") == {"ok": False},
                 what="the user's close")
        for cmd, args, expected in closed_answers:
            with self.subTest(after="user close", cmd=cmd):
                self.assertEqual(self.invoke(cmd, args), expected)

    def test_device_ids_arrive_unchanged_and_run_no_code(self):
        cases = [
            None,
            "",
            'aspas " e barra \\ invertida',
            '"; window.__broke = "quote"; "',
            '\\"; window.__broke = "backslash"; //',
            "</script><script>window.__broke = 'tag'</script>",
            "linha\u2028window.__broke = 'u2028'; '\u2029",
            "nova\nlinha\r\twindow.__broke = 'newline'; //",
            "controle \x00\x01\x1f\x7f\x85\x9f fim",
            "'/' ünïcödé 📷 \ufeff",
            "${window.__broke = 'template'}`",
        ]
        for index, device in enumerate(cases):
            mirrored = index % 2 == 0
            args = {"mirrored": mirrored} if device is None else {"deviceId": device,
                                                                  "mirrored": mirrored}
            with self.subTest(device=device):
                self.assertEqual(self.open_webcam(args)["ok"]["created"], True)
                seen = self.view()
                self.assertEqual(seen["config"], {"deviceId": device or "", "mirrored": mirrored})
                self.assertEqual(seen["broke"], None)
                self.assertEqual(seen["mirrored"], "true" if mirrored else "false")
                # An empty device is left out of the query.
                self.assertEqual(seen["deviceId"], device or None)
                self.close_webcam()

    def test_the_page_gets_the_camera_without_a_prompt_and_the_microphone_asks(self):
        self.open_webcam({"mirrored": False})
        self.assertEqual(self.driver.request(mock_devices="webcam-overlay")["ok"], True)
        video = ("try { const s = await navigator.mediaDevices.getUserMedia({video: true});"
                 " const kinds = s.getTracks().map(t => t.kind); s.getTracks().forEach(t => t.stop());"
                 " return kinds; } catch (e) { return e.name; }")
        self.assertEqual(self.driver.js(video, "webcam-overlay"), ["video"])
        self.assertEqual(windows_named("Permiss.*"), [])
        for constraints in ["{audio: true}", "{video: true, audio: true}"]:
            with self.subTest(constraints=constraints):
                self.driver.js("window.__media = navigator.mediaDevices.getUserMedia(%s)"
                               "  .then(() => 'allowed', e => e.name); return true" % constraints,
                               "webcam-overlay")
                dialog = wait_for(lambda: windows_named("Permiss.*"), what="the permission dialog")[0]
                request_close(dialog)  # the user dismisses it
                self.assertEqual(self.driver.js("return await window.__media", "webcam-overlay"),
                                 "NotAllowedError")
        # Asked again, the camera alone is still given at once.
        self.assertEqual(self.driver.js(video, "webcam-overlay"), ["video"])
        self.assertEqual(windows_named("Permiss.*"), [])


BOX_COLOUR = (240, 220, 10)
# The presentation's way of measuring: a box drawn at a known place over a black
# stage, and its crop as fractions of the window's outer size.
DRAW_BOX = """
const stage = document.createElement('div');
stage.style.cssText = 'position:fixed;inset:0;background:#000;z-index:2147483646';
const box = document.createElement('div');
box.style.cssText = 'position:fixed;left:%dpx;top:%dpx;width:%dpx;height:%dpx;' +
                    'background:rgb(%d,%d,%d);z-index:2147483647';
document.body.append(stage, box);
await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
const r = box.getBoundingClientRect();
return {outer: [outerWidth, outerHeight], ratio: devicePixelRatio,
        rect: [r.left, r.top, r.width, r.height],
        crop: {x: r.left / outerWidth, y: r.top / outerHeight,
               width: r.width / outerWidth, height: r.height / outerHeight}};
"""
# The preview as the page receives it, reduced to where the box colour is.
PREVIEW_SUMMARY = """
const bridge = await import(%s);
const p = await bridge.invoke('capture_source_preview', {sourceKind: 'window', sourceId: %s});
const [R, G, B] = %s;
let box = null, inside = 0, other = 0;
for (let y = 0; y < p.height; y++) {
  for (let x = 0; x < p.width; x++) {
    const o = (y * p.width + x) * 4, [r, g, b] = [p.rgba[o], p.rgba[o + 1], p.rgba[o + 2]];
    if (Math.abs(r - R) <= 24 && Math.abs(g - G) <= 24 && Math.abs(b - B) <= 24) {
      inside++;
      box = box ? [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)]
                : [x, y, x, y];
    } else if (r > 24 || g > 24 || b > 24) {
      other++;
    }
  }
}
return {width: p.width, height: p.height, box, inside, other};
"""


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
@unittest.skipUnless(os.path.exists(WEBPAGE), "page tool not built")
class ProgramWindowSource(PageTest):

    def park_pointer_off(self, area):
        """The pointer is drawn into captures: a screen corner outside the window."""
        x, y, w, h = area
        display = x11_windows.TestDisplay()
        try:
            for cx, cy in [(0, 1079), (1919, 1079), (0, 0), (1919, 0)]:
                if not (x - 30 <= cx < x + w + 30 and y - 30 <= cy < y + h + 30):
                    display.warp_pointer(cx, cy)
                    return
        finally:
            display.close()

    def test_the_main_window_is_answered_and_a_crop_measured_on_its_page_selects_its_box(self):
        main = one_window(MAIN_TITLE)
        self.park_pointer_off(geometry(main))
        source = self.ok(self.invoke("get_app_window_capture_source"))
        self.assertEqual(source, {"id": "window:%d" % main, "kind": "window",
                                  "name": "Quadro do Trelvanix",
                                  "detail": "Área interna da apresentação",
                                  "x": 0, "y": 0, "width": 0, "height": 0, "primary": False})
        self.assertEqual(self.driver.request(handle="main")["ok"], main)

        left, top, width, height = 203, 151, 300, 200
        page = self.driver.js(DRAW_BOX % (left, top, width, height, *BOX_COLOUR))
        ratio = page["ratio"]
        self.assertEqual(page["rect"], [left, top, width, height])

        # The picture of the answered window has the page's outer size.
        probe = self.ok(self.invoke("probe_capture_source", {"sourceKind": "window",
                                                             "sourceId": source["id"]}))
        outer = [round(side * ratio) for side in page["outer"]]
        self.assertEqual([probe["width"], probe["height"]], outer)
        self.assertEqual(list(geometry(main)[2:]), outer)

        # The preview shows the box where the page drew it, after the preview's own
        # nearest-neighbour fit: column c shows the picture's column c * W // w.
        summary_script = PREVIEW_SUMMARY % (json.dumps(self.module), json.dumps(source["id"]),
                                            json.dumps(BOX_COLOUR))
        summary = wait_for(lambda: (lambda s: s if s["inside"] else None)(self.driver.js(summary_script)),
                           what="the box in the preview")
        pw, ph = summary["width"], summary["height"]
        cols = [c for c in range(pw) if left * ratio <= c * outer[0] // pw < (left + width) * ratio]
        rows = [r for r in range(ph) if top * ratio <= r * outer[1] // ph < (top + height) * ratio]
        self.assertEqual(summary, {"width": pw, "height": ph,
                                   "box": [cols[0], rows[0], cols[-1], rows[-1]],
                                   "inside": len(cols) * len(rows), "other": 0})

        # A recording of the window with the page's crop holds the box and nothing else.
        recording = self.driver.js(
            "const bridge = await import(%s);"
            "await bridge.invoke('start_recording', {sourceKind: 'window', sourceId: %s,"
            "  includeMicrophone: false, includeSystemAudio: false, qualityProfile: '720-30',"
            "  crop: %s});"
            "await new Promise(done => setTimeout(done, 1500));"
            "return await bridge.invoke('stop_recording');"
            % (json.dumps(self.module), json.dumps(source["id"]), json.dumps(page["crop"])))
        size = (round(width * ratio) & ~1, round(height * ratio) & ~1)
        self.assertEqual((recording["width"], recording["height"]), size)
        self.assertGreaterEqual(recording["framesWritten"], 1)
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", recording["outputPath"],
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             capture_output=True, check=True, timeout=TIMEOUT).stdout
        frame_bytes = size[0] * size[1] * 3
        self.assertEqual(len(raw) % frame_bytes, 0)
        self.assertGreaterEqual(len(raw) // frame_bytes, 1)
        # Every pixel of every frame, edges included: a crop one pixel off would
        # bring a line of the black stage in.
        for channel, want in enumerate(BOX_COLOUR):
            values = raw[channel::3]
            self.assertLessEqual(max(abs(min(values) - want), abs(max(values) - want)), 40,
                                 "channel %d spans %d..%d" % (channel, min(values), max(values)))


if __name__ == "__main__":
    unittest.main()
