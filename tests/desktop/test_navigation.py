"""The program's windows keep their pages, in the real web engine: a script that
sends the main page elsewhere and a link dropped on the window while a
recording runs, which stays under the page's control, a document that comes
without an answer, a page that opens a window, and a page's confirmation as the
program's own dialog."""

import http.server
import json
import os
import signal
import subprocess
import tempfile
import threading
import unittest

from test_shell import (HAVE_DISPLAY, TIMEOUT, PageDriver, bridge_module, geometry, request_close,
                        wait_for, windows_named)

MAIN = "trelvanix://localhost/index.html"
DRAG_SOURCE = os.path.join(os.path.dirname(__file__), "..", "tools", "drag_source.py")

CALL = """
const bridge = await import(%s);
try { return {ok: await bridge.invoke(%s, %s)}; } catch (e) { return {err: e}; }
"""


class _Outside(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        _Outside.requests.append(self.path)
        body = b"<!doctype html><title>outside</title><p>outside</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def web_processes(parent):
    """The web engine's page processes among the descendants of `parent`."""
    found, todo = [], [parent]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                with open("/proc/%d/comm" % child) as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
            todo.append(child)
    return found


class DragSource:
    """tests/tools/drag_source.py: a window offering a link to drag, and what
    its side of the drag saw."""

    def __init__(self, test, url):
        # python3-gi is Debian's, beside /usr/bin/python3.
        self.process = subprocess.Popen(["/usr/bin/python3", DRAG_SOURCE, url],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.stop)
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        self.xid = self.wait("ready", "the drag source's window")["ready"]

    def _read(self):
        with self.process.stdout:
            for line in self.process.stdout:
                self.events.append(json.loads(line))

    def stop(self):
        self.process.stdin.close()  # the end of its input ends it
        try:
            self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def seen(self, key):
        return next((e for e in self.events if key in e), None)

    def wait(self, key, what):
        def seen():
            event = self.seen(key)
            if event is None and self.process.poll() is not None:
                raise AssertionError("the drag source ended (%s) before %s: %r"
                                     % (self.process.returncode, what, self.events))
            return event
        return wait_for(seen, what=what)

    def drag_to(self, x, y):
        """Presses on the source, drags past GTK's threshold, and lets go over
        (x, y) once the window there answered, as a person's hand would."""
        sx, sy, sw, sh = geometry(self.xid)
        pointer = lambda *args: subprocess.run(["xdotool"] + [str(a) for a in args], check=True)
        pointer("mousemove", sx + sw // 2, sy + sh // 2)
        pointer("mousedown", 1)
        try:
            pointer("mousemove", sx + sw // 2 + 30, sy + sh // 2 + 30)
            self.wait("begin", "the drag to start")
            nudge = [0]

            def answered():
                # Each move is a new position for the window under the pointer to answer.
                nudge[0] ^= 1
                pointer("mousemove", x + nudge[0], y)
                action = [e["action"] for e in self.events if "action" in e]
                return action and action[-1] != 0
            try:
                wait_for(answered, what="the window under the pointer to take the drag")
            except AssertionError as e:
                raise AssertionError("%s; the source saw %r" % (e, self.events)) from None
        finally:
            pointer("mouseup", 1)
        return self.wait("end", "the drag to end")


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
class TheWindowsKeepTheirPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Outside)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.origin = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        # What the program says of the navigations it refuses.
        self.said = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(self.said.close)
        self.driver = PageDriver(self, stderr=self.said)
        self.driver.wait_loaded("main", MAIN)
        self.event_module = bridge_module("event")
        self.driver.js("window.__first_document = true; return true")

    def call(self, name, args=None):
        return self.driver.js(CALL % (json.dumps(self.event_module), json.dumps(name),
                                      json.dumps(args or {})))

    def start_recording(self):
        monitor = self.call("list_monitors")["ok"][0]
        started = self.call("start_recording", {
            "sourceKind": "monitor", "sourceId": monitor["id"], "includeMicrophone": False,
            "includeSystemAudio": False, "qualityProfile": "720-30", "crop": None})
        self.assertIn("ok", started, started)
        self.addCleanup(lambda: self.call("stop_recording"))
        wait_for(lambda: self.call("get_recording_status")["ok"]["phase"] == "recording",
                 what="the recording to run")

    def assert_page_kept_and_recording_controllable(self):
        self.assertTrue(self.driver.js(
            "return window.__first_document === true && location.href === %s" % json.dumps(MAIN)))
        self.assertEqual(self.call("get_recording_status")["ok"]["phase"], "recording")
        self.assertIn("ok", self.call("pause_recording"))
        self.assertIn("ok", self.call("resume_recording"))
        stopped = self.call("stop_recording")
        self.assertIn("ok", stopped, stopped)
        self.assertTrue(stopped["ok"]["outputPath"], stopped)

    def test_a_script_sends_the_page_nowhere_while_a_recording_runs(self):
        self.start_recording()
        path = "/by-script"
        # Refused as it is asked, before any request: the window keeps the page it shows.
        self.driver.js("location.href = %s; return true" % json.dumps(self.origin + path))
        refusal = "refused a navigation to " + self.origin + path

        def said():
            self.said.seek(0)
            return refusal in self.said.read()
        wait_for(said, what="the program to refuse the navigation")
        self.assertNotIn(path, _Outside.requests)
        self.assert_page_kept_and_recording_controllable()

    def test_a_link_dropped_on_the_window_goes_nowhere_while_a_recording_runs(self):
        self.start_recording()
        path = "/dropped"
        # What the page would see of a drag that reached it.
        self.driver.js("window.__drags = [];"
                       "for (const type of ['dragenter', 'dragover', 'drop'])"
                       "  document.addEventListener(type, () => window.__drags.push(type), true);"
                       "return true")
        source = DragSource(self, self.origin + path)
        main = windows_named("Trelvanix 2.0")
        self.assertEqual(len(main), 1, main)
        x, y, width, height = geometry(main[0])
        source.drag_to(x + width // 2, y + height // 2)
        # The drop reached the main window, which took it: it asked for the
        # link, and the drag did not fail.
        asked = source.seen("data")
        self.assertEqual(asked and asked["to"], main[0], source.events)
        self.assertIsNone(source.seen("failed"), source.events)
        # The window took it, not its page: a view that takes a drag lets its
        # page see each move before it answers, and the page saw none.
        self.assertEqual(self.driver.js("return window.__drags"), [])
        self.assertNotIn(path, _Outside.requests)
        self.assert_page_kept_and_recording_controllable()

    def test_a_page_without_an_answer_of_its_own_gives_way_to_the_windows_page(self):
        # about:blank commits with no answer to refuse: the window's page comes back.
        self.driver.js("location.href = 'about:blank'; return true")
        state = ("return [window.__first_document === undefined, location.href,"
                 " document.readyState, !!window.__TRELVANIX_INTERNALS__]")
        wait_for(lambda: self.driver.request(js=state).get("ok") == [True, MAIN, "complete", True],
                 what="the main page back after about:blank (now %r)" % self.driver.request(js=state))
        self.assertEqual(self.call("ping")["ok"]["name"], "Trelvanix")
        # A reload shows the program's own page again.
        self.driver.js("window.__first_document = false; setTimeout(() => location.reload(), 0);"
                       " return true")
        wait_for(lambda: self.driver.request(js=state).get("ok") == [True, MAIN, "complete", True],
                 what="the reloaded page")

    def test_a_page_whose_web_process_dies_is_loaded_again(self):
        # What a crash does to the window: its web process ends from outside.
        pages = web_processes(self.driver.process.pid)
        self.assertTrue(pages, "no web process")
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        state = ("return [window.__first_document === undefined, location.href,"
                 " document.readyState, !!window.__TRELVANIX_INTERNALS__]")
        wait_for(lambda: self.driver.request(js=state).get("ok") == [True, MAIN, "complete", True],
                 what="the main page loaded again (now %r)" % self.driver.request(js=state))
        self.assertEqual(self.call("ping")["ok"]["name"], "Trelvanix")

    def test_a_page_opens_no_window(self):
        opened = self.driver.js(
            "return [window.open(%s) === null, window.open('index.html') === null]"
            % json.dumps(self.origin + "/popup"))
        self.assertEqual(opened, [True, True])
        self.assertNotIn("/popup", _Outside.requests)
        self.assertEqual(self.driver.request(exists="main")["ok"], True)

    def test_a_pages_question_is_the_programs_own_dialog(self):
        # The page is held by its question, and the answer to the call that
        # asks it may come only once the question is answered: asked aside.
        asked = []
        asker = threading.Thread(target=lambda: asked.append(self.driver.request(js=(
            "window.__answer = 'pending';"
            "setTimeout(() => { window.__answer = window.confirm('Excluir?'); }, 0);"
            " return true"))))
        asker.start()
        wait_for(lambda: windows_named("Trelvanix"), what="the dialog titled Trelvanix")
        self.assertEqual(windows_named("JavaScript.*"), [])
        # Closed from its title bar: the question is answered "no". The page is
        # held until then, so nothing asks it before the dialog is gone.
        def closed():
            shown = windows_named("Trelvanix")
            for xid in shown:
                request_close(xid)  # again, should one come before the dialog was ready
            return not shown
        wait_for(closed, what="the dialog to close")
        asker.join(2 * TIMEOUT)
        self.assertEqual(asked and asked[0].get("ok"), True, asked)
        wait_for(lambda: self.driver.request(js="return window.__answer === false").get("ok"),
                 what="the question answered 'no'")


if __name__ == "__main__":
    unittest.main()
