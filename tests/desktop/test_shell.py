"""The desktop application on a real X display: the program's window and its
end, and real pages in the real web engine driven through trelvanix-webpage."""

import glob
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from x11_windows import request_close  # noqa: F401 (the other shell tests take it from here)

BUILD = os.environ.get("TRELVANIX_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PROGRAM = os.path.join(BUILD, "trelvanix")
WEBPAGE = os.path.join(BUILD, "trelvanix-webpage")
HAVE_DISPLAY = bool(os.environ.get("DISPLAY"))
LOG_LINE = "janela principal destruída; encerrando processo"
# Generous: the CI machine may be small and loaded.
TIMEOUT = 60


def wait_for(predicate, timeout=TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def windows_named(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                         capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def geometry(xid):
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def monitors():
    out = subprocess.run(["xrandr", "--listactivemonitors"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines()[1:]:
        # " 0: +*LEFT 960/254x1080/286+0+0  LEFT"
        spec = line.split()[2]
        size, x, y = spec.split("+")
        w, h = (int(part.split("/")[0]) for part in size.split("x"))
        found.append((int(x), int(y), w, h))
    return found


def accent_pixels(x, y, width, height):
    """How many pixels of the on-screen part of the box are the pages' yellow."""
    left, top = max(0, x), max(0, y)
    right, bottom = min(1920, x + width), min(1080, y + height)
    if right <= left or bottom <= top:
        return 0
    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
         "%dx%d" % (right - left, bottom - top), "-i", "%s+%d,%d" % (os.environ["DISPLAY"], left, top),
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3)
               if raw[i] > 220 and 170 < raw[i + 1] < 230 and raw[i + 2] < 90)


def pixel(x, y):
    """The colour on screen at (x, y) as (r, g, b)."""
    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1x1", "-i",
         "%s+%d,%d" % (os.environ["DISPLAY"], x, y), "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return tuple(raw[:3])




def isolated_environment(test):
    """A data and home folder of the test's own, removed afterwards."""
    folder = tempfile.mkdtemp(prefix="trelvanix-shell-")
    test.addCleanup(shutil.rmtree, folder, True)
    env = dict(os.environ)
    env["HOME"] = folder
    env["XDG_DATA_HOME"] = os.path.join(folder, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    env["XDG_CACHE_HOME"] = os.path.join(folder, "cache")
    return env


def runtime_log(env):
    path = os.path.join(env["XDG_DATA_HOME"], "Trelvanix", "trelvanix-runtime.log")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class WithoutDisplay(unittest.TestCase):
    def test_start_up_fails_with_101_and_says_why(self):
        env = isolated_environment(self)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 101)
        self.assertTrue(done.stderr.startswith("erro ao executar o Trelvanix: "), done.stderr)
        self.assertIn("DISPLAY", done.stderr)
        self.assertEqual(runtime_log(env), "")


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
class ProgramWindow(unittest.TestCase):
    def start(self):
        env = isolated_environment(self)
        process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait()))
        xid = wait_for(lambda: windows_named("Trelvanix 2.0"), what="the main window")[0]
        return process, env, xid

    def test_one_centred_window_with_the_served_main_page_and_a_clean_end(self):
        process, env, xid = self.start()
        # A window manager takes the window over while it maps; then there is one.
        wait_for(lambda: len(windows_named("Trelvanix 2.0")) == 1, what="exactly one main window")
        x, y, width, height = geometry(xid)
        screens = monitors() + [(0, 0, 1920, 1080)]
        if any(mw >= 1440 and mh >= 900 for (_, _, mw, mh) in monitors()) or not monitors():
            self.assertEqual((width, height), (1440, 900))
        else:
            # A window manager may fit the window to a smaller monitor, never below its minimum.
            self.assertGreaterEqual(width, 1040)
            self.assertEqual(height, 900)
        # Centred on a monitor (or the whole screen); a window wider or taller
        # than its monitor starts at the monitor's edge instead.
        def centred_on(mx, my, mw, mh):
            want_x = mx + (mw - width) // 2 if width <= mw else mx
            want_y = my + (mh - height) // 2 if height <= mh else my
            return abs(x - want_x) <= 40 and abs(y - want_y) <= 40
        self.assertTrue(any(centred_on(*m) for m in screens), ((x, y), screens))
        hints = subprocess.run(["xprop", "-id", str(xid), "WM_NORMAL_HINTS"],
                               capture_output=True, text=True).stdout
        self.assertIn("minimum size: 1040 by 720", hints)
        # The main page's own style sheet paints the window: the page was
        # served. Its accent yellow (logo, chosen mode, record button) is in
        # both themes and on no page of the engine's own.
        wait_for(lambda: accent_pixels(x, y, width, height) > 500, what="the main page's accent")

        request_close(xid)
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        self.assertRegex(runtime_log(env), r"^\[\d+\] " + LOG_LINE + "\n$")
        # The web storage lives in the data folder, for the next run.
        self.assertTrue(glob.glob(os.path.join(env["XDG_DATA_HOME"], "*.*.*", "storage")))


class PageDriver:
    """trelvanix-webpage: the application as the program builds it, with pages
    scripted from here."""

    def __init__(self, test, env=None, stderr=subprocess.DEVNULL):
        self.env = env or isolated_environment(test)
        self.process = subprocess.Popen([WEBPAGE], env=self.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr,
                                        text=True, bufsize=1)
        test.addCleanup(self.stop)
        first = json.loads(self.process.stdout.readline())
        assert first == {"ready": True}, first
        self.next_id = 0

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            if not pipe.closed:
                pipe.close()

    def request(self, **fields):
        self.next_id += 1
        fields["id"] = self.next_id
        self.process.stdin.write(json.dumps(fields) + "\n")
        self.process.stdin.flush()
        # The tool answers every request within its own 60 s page limit.
        ready, _, _ = select.select([self.process.stdout], [], [], 2 * TIMEOUT)
        if not ready:
            raise AssertionError("trelvanix-webpage gave no answer to %r" % fields)
        answer = json.loads(self.process.stdout.readline())
        assert answer["id"] == self.next_id, answer
        return answer

    def js(self, body, window="main"):
        answer = self.request(js=body, window=window)
        if "err" in answer:
            raise AssertionError("page script failed: " + answer["err"])
        return answer["ok"]

    def wait_loaded(self, window, url):
        wait_for(lambda: self.request(js="return location.href === %s && document.readyState === 'complete'"
                                      % json.dumps(url), window=window).get("ok"),
                 what=url + " in " + window)


def bridge_module(name):
    """The built bridge module that exports its functions by name."""
    for path in glob.glob(os.path.join(BUILD, "web", "dist", "assets", name + "-*.js")):
        with open(path, encoding="utf-8") as f:
            if "as invoke" in f.read() or name == "window":
                return "/assets/" + os.path.basename(path)
    raise AssertionError("no bridge module " + name)


# A page script: calls through the page's own bridge module, answering how the
# promise settled.
SETTLE = """
const bridge = await import(%s);
try { return {resolved: await (%s)}; } catch (e) { return {rejected: e}; }
"""


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
class Pages(unittest.TestCase):
    # The webcam page with no camera tells the main page so, which closes a
    # webcam window it has taken over: a test that keeps that window open
    # gives it a camera.
    fake_cameras_from_the_start = {"test_the_device_list_is_given_while_the_camera_is_asked_for",
                                   "test_window_operations_of_a_page_go_through_the_grants"}

    def setUp(self):
        env = None
        if self._testMethodName in self.fake_cameras_from_the_start:
            # The main page lists the cameras as it starts: switched on later, the
            # fake ones can end the page's process.
            env = isolated_environment(self)
            env["TRELVANIX_MOCK_CAMERAS"] = "1"
        self.driver = PageDriver(self, env)
        self.driver.wait_loaded("main", "trelvanix://localhost/index.html")
        self.event_module = bridge_module("event")

    def settle(self, call, window="main", module=None):
        return self.driver.js(SETTLE % (json.dumps(module or self.event_module), call), window)

    def test_the_main_window_shows_the_served_main_page(self):
        # The page marks the backend once its first call has been answered.
        wait_for(lambda: self.driver.js("return document.body.dataset.backend || ''"),
                 what="the backend check")
        page = self.driver.js("return [document.title, document.body.dataset.backend, "
                              "window.isTrelvanix, typeof window.__TRELVANIX_INTERNALS__, "
                              "typeof window.__TRELVANIX__, window.isSecureContext]")
        self.assertEqual(page, ["Trelvanix 2.0", "connected", True, "object", "undefined", True])

    def test_calls_are_answered_and_refusals_reject_with_their_text(self):
        cases = [
            ("bridge.invoke('ping', {})",
             {"resolved": {"name": "Trelvanix", "version": "2.0.0", "phase": "native-webcam-overlay",
                           "session": "x11", "privacyPanels": []}}),
            ("bridge.invoke('ping')", {"resolved": {"name": "Trelvanix", "version": "2.0.0",
                                                    "phase": "native-webcam-overlay",
                                                    "session": "x11", "privacyPanels": []}}),
            ("bridge.invoke('Ping', {})", {"rejected": "Command Ping not found"}),
            ("bridge.invoke('ping ', {})", {"rejected": "Command ping  not found"}),
            ("bridge.invoke('get_cursor_position', {})", {"rejected": "Command get_cursor_position not found"}),
            ("bridge.invoke('discard_recording', {})",
             {"rejected": "invalid args `sourcePath` for command `discard_recording`: "
                          "command discard_recording missing required key sourcePath"}),
            ("bridge.invoke('discard_recording', new Uint8Array([1, 2]))",
             {"rejected": "invalid args `sourcePath` for command `discard_recording`: command "
                          "discard_recording expected a value for key sourcePath but the IPC call "
                          "used a bytes payload"}),
            ("bridge.invoke('plugin:window|hide', {})",
             {"rejected": "Command plugin:window|hide not allowed by ACL"}),
            ("bridge.invoke('plugin:window|destroy', {})",
             {"rejected": "Command plugin:window|destroy not allowed by ACL"}),
            ("bridge.invoke('plugin:nothing|at_all', {})",
             {"rejected": "Command plugin:nothing|at_all not allowed by ACL"}),
            ("bridge.invoke('plugin:window|set_always_on_top', {label: 'main', value: false})",
             {"resolved": None}),
        ]
        for call, expected in cases:
            with self.subTest(call=call):
                self.assertEqual(self.settle(call), expected)

    def test_calls_in_flight_together_each_get_their_own_answer(self):
        answers = self.driver.js(
            "const bridge = await import(%s);"
            "return await Promise.all(['ping', 'Ping', 'discard_recording', 'ping'].map("
            "  n => bridge.invoke(n, {}).then(v => v.name, e => e)));" % json.dumps(self.event_module))
        self.assertEqual(answers, ["Trelvanix", "Command Ping not found",
                                   "invalid args `sourcePath` for command `discard_recording`: "
                                   "command discard_recording missing required key sourcePath",
                                   "Trelvanix"])

    def test_an_event_reaches_its_listener_with_the_payload(self):
        self.driver.js(
            "const bridge = await import(%s);"
            "window.__seen = [];"
            "await bridge.listen('trelvanix-region-selected', e => window.__seen.push(e));"
            "await bridge.listen('trelvanix-region-cancelled', e => window.__seen.push(e));"
            % json.dumps(self.event_module))
        crop = {"x": 0.25, "y": 0, "width": 0.5, "height": 1}
        self.assertEqual(self.driver.request(emit="trelvanix-region-selected", payload=crop)["ok"], True)
        self.assertEqual(self.driver.request(emit="trelvanix-region-cancelled", payload=None)["ok"], True)
        self.assertEqual(self.driver.request(emit="some-other-event", payload=1)["ok"], True)
        seen = wait_for(lambda: (lambda s: s if len(s) >= 2 else None)(self.driver.js("return window.__seen")),
                        what="both events")
        self.assertEqual([(e["event"], e["payload"]) for e in seen],
                         [("trelvanix-region-selected", crop), ("trelvanix-region-cancelled", None)])

    def test_the_page_asset_answers_in_the_web_engine(self):
        region = next(os.path.basename(p) for p in glob.glob(os.path.join(BUILD, "web", "dist", "assets", "region-*.js")))
        answers = self.driver.js("""
          const ask = async (path) => {
            const r = await fetch(path);
            const text = await r.text();
            return [r.status, r.headers.get('content-type'), [...r.headers.keys()].sort(), text.slice(0, 15)];
          };
          return {
            root: await ask('/'),
            overlay: await ask('/overlay?deviceId=x#y'),
            assets: await ask('/assets/'),
            missing: await ask('/assets/missing-AbCdEfGh.js'),
            escaped: await ask('/assets%%2F%s'),
            style: await ask(document.querySelector('link[rel=stylesheet]').getAttribute('href')),
            badModule: await import('/assets/missing-AbCdEfGh.js').then(() => 'loaded', () => 'failed'),
          };
        """ % region)
        headers = ["access-control-allow-origin", "content-security-policy", "content-type"]
        self.assertEqual(answers["root"][:3], [200, "text/html", headers])
        self.assertEqual(answers["root"][3], "<!doctype html>")
        self.assertEqual(answers["overlay"][:2], [200, "text/html"])
        self.assertEqual(answers["assets"][:2], [200, "text/html"])
        self.assertEqual(answers["missing"][:2], [200, "text/html"])
        self.assertEqual(answers["escaped"][:3], [200, "text/javascript", headers])
        self.assertEqual(answers["style"][:2], [200, "text/css"])
        self.assertEqual(answers["badModule"], "failed")
        overlay_title = self.driver.js("return (await (await fetch('/overlay')).text()).includes('<title>Webcam Trelvanix</title>')")
        self.assertTrue(overlay_title)

    def test_window_operations_of_a_page_go_through_the_grants(self):
        self.assertEqual(self.driver.request(open={"label": "webcam-overlay", "page": "overlay.html"})["ok"], True)
        self.driver.wait_loaded("webcam-overlay", "trelvanix://localhost/overlay.html")
        window_module = bridge_module("window")
        own = lambda call: self.settle(call, "webcam-overlay", window_module)
        self.assertEqual(own("bridge.getCurrentWindow().label"), {"resolved": "webcam-overlay"})
        self.assertEqual(own("bridge.getCurrentWindow().setAlwaysOnTop(true)"), {"resolved": None})
        self.assertEqual(own("bridge.getCurrentWindow().startDragging()"), {"resolved": None})
        self.assertEqual(self.settle("bridge.invoke('plugin:window|minimize', {})", "webcam-overlay"),
                         {"rejected": "Command plugin:window|minimize not allowed by ACL"})
        # The page goes away with its window: the close is sent after this script's own answer.
        self.driver.js("const bridge = await import(%s);"
                       "setTimeout(() => bridge.getCurrentWindow().close(), 0); return true"
                       % json.dumps(window_module), "webcam-overlay")
        wait_for(lambda: self.driver.request(exists="webcam-overlay")["ok"] is False,
                 what="the webcam window to close")
        # The page's own window.close() closes its window as well.
        self.driver.request(open={"label": "region-selector", "page": "region-selector.html"})
        self.driver.wait_loaded("region-selector", "trelvanix://localhost/region-selector.html")
        self.driver.js("setTimeout(() => window.close(), 0); return true", "region-selector")
        wait_for(lambda: self.driver.request(exists="region-selector")["ok"] is False,
                 what="the selector window to close")
        # Closing other windows leaves the program running.
        self.assertEqual(self.driver.js("return document.title"), "Trelvanix 2.0")

    def test_a_window_without_grants_and_a_foreign_page_are_refused(self):
        self.driver.request(open={"label": "Main", "page": "region-selector.html"})
        self.driver.wait_loaded("Main", "trelvanix://localhost/region-selector.html")
        self.assertEqual(self.settle("bridge.listen('trelvanix-region-selected', () => {})", "Main"),
                         {"rejected": "Command plugin:event|listen not allowed by ACL"})
        self.assertEqual(self.settle("bridge.invoke('ping', {})", "Main")["resolved"]["name"], "Trelvanix")

        page = "data:text/html,%3Ctitle%3Eoutside%3C/title%3E"
        self.driver.request(open={"label": "main-outside", "page": page})
        wait_for(lambda: self.driver.request(js="return document.title === 'outside'",
                                             window="main-outside").get("ok"),
                 what="the outside page")
        for name in ["ping", "plugin:event|listen"]:
            answer = self.driver.js(
                "try { await window.__TRELVANIX_INTERNALS__.invoke(%s, {}); return 'resolved'; }"
                " catch (e) { return e; }" % json.dumps(name), "main-outside")
            self.assertEqual(answer, "Command %s not allowed by ACL" % name)

    def test_the_device_list_is_given_while_the_camera_is_asked_for(self):
        # A window with no answer of its own (the main window grants its camera).
        self.driver.request(open={"label": "asker", "page": "region-selector.html"})
        self.driver.wait_loaded("asker", "trelvanix://localhost/region-selector.html")
        self.assertEqual(self.driver.request(mock_devices="asker")["ok"], True)
        kinds = self.driver.js(
            "return (await navigator.mediaDevices.enumerateDevices()).map(d => d.kind)", "asker")
        self.assertIn("videoinput", kinds)
        self.driver.js("window.__camera = navigator.mediaDevices.getUserMedia({video: true})"
                       "  .then(() => 'allowed', e => e.name); return true", "asker")
        dialog = wait_for(lambda: windows_named("Permiss.*"), what="the permission dialog")[0]
        request_close(dialog)  # the user dismisses it: the camera stays off
        self.assertEqual(self.driver.js("return await window.__camera", "asker"), "NotAllowedError")

    def test_local_storage_survives_a_restart(self):
        self.driver.js("localStorage.setItem('trelvanix.theme', 'dark'); return true")
        self.driver.process.stdin.close()  # end of input: a normal exit
        self.assertEqual(self.driver.process.wait(timeout=TIMEOUT), 0)
        again = PageDriver(self, self.driver.env)
        again.wait_loaded("main", "trelvanix://localhost/index.html")
        self.assertEqual(again.js("return localStorage.getItem('trelvanix.theme')"), "dark")

    def test_destroying_main_ends_the_process_even_with_a_busy_thread(self):
        for label, page in [("webcam-overlay", "overlay.html"), ("region-selector", "region-selector.html")]:
            self.assertEqual(self.driver.request(open={"label": label, "page": page})["ok"], True)
        self.assertEqual(self.driver.request(hold_thread=True)["ok"], True)
        self.assertEqual(self.driver.request(destroy="main")["ok"], True)
        self.assertEqual(self.driver.process.wait(timeout=TIMEOUT), 0)
        self.assertRegex(runtime_log(self.driver.env), r"^\[\d+\] " + LOG_LINE + "\n$")


@unittest.skipUnless(HAVE_DISPLAY and shutil.which("xcompmgr"), "needs DISPLAY and xcompmgr")
class Transparency(unittest.TestCase):
    def test_a_transparent_window_shows_what_is_behind_it(self):
        compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (compositor.terminate(), compositor.wait()))
        driver = PageDriver(self)
        driver.wait_loaded("main", "trelvanix://localhost/index.html")
        main = windows_named("Trelvanix 2.0")[0]
        x, y, width, height = geometry(main)
        # A flat colour behind the outline, whatever the main page draws.
        driver.js("const cover = document.createElement('div');"
                  "cover.style.cssText = 'position: fixed; inset: 0; z-index: 2147483647;"
                  " background: rgb(7, 23, 37)';"
                  "document.documentElement.appendChild(cover);")
        driver.request(open={"label": "outline", "page": "region-outline.html", "transparent": True,
                             "decorations": False})
        driver.wait_loaded("outline", "trelvanix://localhost/region-outline.html")
        # The outline page is a filled line; here it keeps only a border and
        # leaves its inside transparent.
        driver.js("for (const e of [document.documentElement, document.body,"
                  " document.querySelector('.region-outline')])"
                  "  if (e) e.style.setProperty('background', 'transparent', 'important');"
                  "document.body.style.setProperty('box-shadow', 'inset 0 0 0 2px rgb(232, 183, 0)');",
                  "outline")
        outline = wait_for(lambda: windows_named("outline"), what="the outline window")[0]
        subprocess.run(["xdotool", "windowmove", str(outline), str(x + 100), str(y + 100)], check=True)
        wait_for(lambda: geometry(outline)[:2] == (x + 100, y + 100), what="the move")
        ox, oy, ow, oh = geometry(outline)
        # The page's border is drawn; its transparent inside shows the main page.
        wait_for(lambda: pixel(ox + ow // 2, oy + oh // 2) == (0x07, 0x17, 0x25), what="see-through centre")
        wait_for(lambda: pixel(ox + 1, oy + oh // 2)[0] > 200, what="the outline's border")


if __name__ == "__main__":
    unittest.main()
