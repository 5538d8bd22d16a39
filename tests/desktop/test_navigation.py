"""The program's windows keep their pages, in the real web engine: a script that
sends the main page elsewhere while a recording runs and stays under the
page's control, a document that comes without an answer, a page that opens a
window, and a page's confirmation as the program's own dialog."""

import http.server
import json
import os
import signal
import threading
import unittest

from test_shell import (HAVE_DISPLAY, TIMEOUT, PageDriver, bridge_module, request_close, wait_for,
                        windows_named)

MAIN = "trelvanix://localhost/index.html"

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
        self.driver = PageDriver(self)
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
        # The answer comes and is refused: the window keeps the page it shows.
        self.driver.js("location.href = %s; return true" % json.dumps(self.origin + path))
        wait_for(lambda: path in _Outside.requests, what="the outside server asked")
        wait_for(lambda: self.driver.request(js="return document.readyState === 'complete'")
                 .get("ok"), what="the page to settle")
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
