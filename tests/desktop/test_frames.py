"""Frames inside the program's pages, in the real web engine: a frame from the
network is refused before it is asked for; a data: frame and an about:blank
frame that it writes are refused as a page of another origin is, for every command and the built-in
operations, while the page around them keeps its bridge. The content policy of
the served pages keeps such frames out in the first place without taking from
the pages what they need."""

import http.server
import json
import threading
import unittest

from test_shell import HAVE_DISPLAY, PageDriver, bridge_module, isolated_environment, wait_for

COMMANDS = [
    "ping", "list_windows", "list_monitors", "stop_recording", "pause_recording",
    "start_recording", "resume_recording", "discard_recording", "save_recording_as",
    "show_webcam_overlay", "open_webcam_overlay", "show_region_outline", "hide_region_outline",
    "get_recording_status", "probe_capture_source", "close_webcam_overlay",
    "open_region_selector", "add_annotation_stroke", "update_recording_crop",
    "is_webcam_overlay_open", "prepare_capture_source", "capture_source_preview",
    "record_selected_source", "get_video_save_settings", "clear_annotation_strokes",
    "create_encoder_test_video", "open_default_video_folder", "region_selection_cancelled",
    "region_selection_completed", "list_interrupted_recordings", "choose_default_video_folder",
    "get_microphone_system_status", "set_microphone_system_volume",
    "get_app_window_capture_source", "open_windows_privacy_settings",
    "set_webcam_overlay_always_on_top",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
    "plugin:window|set_always_on_top",
    "plugin:window|start_dragging", "plugin:window|close", "plugin:window|set_size",
]
REFUSED = {name: "Command %s not allowed by ACL" % name for name in COMMANDS}
PAGES = [("main", "index.html"), ("webcam-overlay", "overlay.html"),
         ("region-selector", "region-selector.html")]

# What a hostile frame tries, in its own window `w`: every name through the
# handler its world sees, the relay's handler, the top document and the relay's event.
PROBE = """async (w, names) => {
  const report = {internals: typeof w.__TRELVANIX_INTERNALS__, answers: {}};
  const handlers = (w.webkit && w.webkit.messageHandlers) || {};
  report.pageHandler = typeof handlers.trelvanixPage;
  try { w.top.document.title; report.topDocument = 'reachable'; }
  catch (e) { report.topDocument = e.name; }
  w.document.dispatchEvent(new w.CustomEvent('trelvanix:call', {detail: '1\\n{"cmd":"ping"}'}));
  const handler = handlers.trelvanix;
  if (!handler) { report.handler = 'missing'; return report; }
  for (const name of names) {
    const args = name === 'plugin:event|listen' ? {event: 'trelvanix-region-selected', handler: 1}
        : name === 'plugin:window|set_always_on_top' ? {value: true} : {};
    try {
      const answer = JSON.parse(await handler.postMessage(JSON.stringify({cmd: name, args})));
      report.answers[name] = 'err' in answer ? answer.err : {resolved: answer.ok};
    } catch (e) { report.answers[name] = 'threw ' + e; }
  }
  return report;
}"""

# The foreign frame: probes itself, then writes an about:blank frame of its own
# that probes itself too; both report to the top page.
FRAME_PAGE = """<!doctype html><title>foreign</title><body><script>
const probe = %(probe)s;
const names = %(names)s;
probe(window, names).then((report) => {
  top.postMessage({kind: 'foreign', report}, '*');
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  const d = blank.contentDocument;
  d.open();
  d.write('<script>(' + probe + ')(window, ' + JSON.stringify(names) + ')' +
          '.then(r => top.postMessage({kind: "blank", report: r}, "*"));<\\/script>');
  d.close();
});
</script></body>"""

# The data: frame: probes itself, then writes an about:blank frame of its own
# (of the data: frame's opaque origin) that probes itself too.
DATA_PAGE = """<!doctype html><body><script>
const probe = %(probe)s;
const names = %(names)s;
probe(window, names).then((report) => {
  parent.postMessage({kind: 'data', report}, '*');
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  const d = blank.contentDocument;
  d.open();
  d.write('<script>(' + probe + ')(window, ' + JSON.stringify(names) + ')' +
          '.then(r => top.postMessage({kind: "blank", report: r}, "*"));<\\/script>');
  d.close();
});
</script></body>"""

# In the program's page: adds the frames and collects what they report, or
# the policy's refusals when the policy keeps them out, waiting (30 s at
# most) until every expected report and refusal is in, then a little more
# for any that should not come.
ADD_FRAMES = """
const expected = %(kinds)s;
const reports = {}, blocked = [];
window.addEventListener('message', (e) => { if (e.data && e.data.kind) reports[e.data.kind] = e.data.report; });
document.addEventListener('securitypolicyviolation', (e) => blocked.push([e.effectiveDirective, e.blockedURI.split(':')[0]]));
for (const src of [%(foreign)s, 'data:text/html,' + encodeURIComponent(%(data)s)]) {
  const frame = document.createElement('iframe');
  frame.src = src;
  document.body.appendChild(frame);
}
const until = Date.now() + 30000;
while (Date.now() < until && (expected.some(k => !(k in reports)) || blocked.length < %(blocks)d)) {
  await new Promise(r => setTimeout(r, 50));
}
await new Promise(r => setTimeout(r, 200));
return {reports, blocked};
"""


class _Frames(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        _Frames.requests.append(self.path)
        body = (FRAME_PAGE % {"probe": PROBE, "names": json.dumps(COMMANDS)}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(HAVE_DISPLAY, "needs an X display (DISPLAY)")
class FramesInThePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Frames)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.origin = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        # The webcam page with no camera tells the main page so, which closes
        # the webcam window it took over at its start: the page gets a camera.
        env = isolated_environment(self)
        env["TRELVANIX_MOCK_CAMERAS"] = "1"
        self.driver = PageDriver(self, env)
        self.driver.wait_loaded("main", "trelvanix://localhost/index.html")
        self.event_module = bridge_module("event")
        for label, page in PAGES[1:]:
            self.assertEqual(self.driver.request(open={"label": label, "page": page})["ok"], True)
        for label, page in PAGES:
            self.driver.wait_loaded(label, "trelvanix://localhost/" + page)

    def add_frames(self, label, kinds, blocks=0):
        path = "/frame-%s-%s" % (self.id().rsplit(".", 1)[-1], label)
        script = ADD_FRAMES % {
            "kinds": json.dumps(kinds), "blocks": blocks,
            "foreign": json.dumps(self.origin + path),
            "data": json.dumps(DATA_PAGE % {"probe": PROBE, "names": json.dumps(COMMANDS)})}
        return path, self.driver.js(script, label)

    def own_page_calls(self, label):
        return self.driver.js(
            "const bridge = await import(%s);"
            "return [(await bridge.invoke('ping', {})).name,"
            "        await bridge.invoke('plugin:window|set_always_on_top', {value: false})];"
            % json.dumps(self.event_module), label)

    def test_the_policy_keeps_foreign_and_data_frames_out(self):
        for label, _ in PAGES:
            with self.subTest(page=label):
                served = self.driver.js(
                    "return (await fetch('/')).headers.get('content-security-policy')", label)
                self.assertIn("frame-src 'self' blob:", served)
                path, seen = self.add_frames(label, [], blocks=2)
                self.assertEqual(seen["reports"], {})
                self.assertEqual(sorted(seen["blocked"]), [["frame-src", "data"], ["frame-src", "http"]])
                self.assertNotIn(path, _Frames.requests)
                self.assertEqual(self.own_page_calls(label), ["Trelvanix", None])

    def test_what_the_pages_need_is_left_to_them(self):
        allowed = self.driver.js("""
          const outcome = async (f) => { try { return await f(); } catch (e) { return 'failed: ' + e; } };
          const worker = (url, options) => new Promise((resolve) => {
            const w = new Worker(url, options);
            w.onmessage = (e) => resolve(e.data);
            w.onerror = () => resolve('failed');
          });
          const code = URL.createObjectURL(new Blob(['postMessage(6 * 7)'], {type: 'text/javascript'}));
          const picture = (src) => new Promise((resolve) => {
            const i = new Image(); i.onload = () => resolve(i.width); i.onerror = () => resolve('failed'); i.src = src;
          });
          const pixel = document.createElement('canvas');
          pixel.width = 3; pixel.height = 1;
          const box = document.createElement('div');
          box.setAttribute('style', 'width: 17px');
          document.body.appendChild(box);
          const sheet = document.createElement('style');
          sheet.textContent = '.probe-x { height: 5px }';
          document.head.appendChild(sheet);
          box.className = 'probe-x';
          box.style.marginLeft = '3px';
          const wasm = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]);
          return {
            blobWorker: await worker(code, {type: 'module'}),
            wasm: await outcome(async () => (await WebAssembly.instantiate(wasm)).instance instanceof WebAssembly.Instance),
            dataImage: await picture(pixel.toDataURL()),
            blobImage: await picture(URL.createObjectURL(await new Promise(r => pixel.toBlob(r)))),
            style: [box.getBoundingClientRect().width, box.getBoundingClientRect().height, getComputedStyle(box).marginLeft],
            blobFetch: await outcome(async () => (await fetch(code)).ok),
            ownFetch: await outcome(async () => (await fetch('/')).ok),
          };
        """)
        self.assertEqual(allowed, {"blobWorker": 42, "wasm": True, "dataImage": 3, "blobImage": 3,
                                   "style": [17, 5, "3px"], "blobFetch": True, "ownFetch": True})

    def test_a_call_nested_too_deep_is_refused_and_the_page_goes_on(self):
        # Straight to the relay, as the page's bridge would send it, past the
        # page's own JSON.stringify.
        answer = self.driver.js("""
          const depth = 150000;
          const text = '{"cmd":"ping","args":{"a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
          const reply = new Promise((resolve) => document.addEventListener('trelvanix:call:reply',
              (e) => { if (e.detail.startsWith('777\\n')) resolve(e.detail.slice(4)); }));
          document.dispatchEvent(new CustomEvent('trelvanix:call', {detail: '777\\n' + text}));
          return JSON.parse(await reply);
        """)
        self.assertEqual(answer, {"err": 'invalid IPC message: expected {"cmd": name}'})
        self.assertEqual(self.own_page_calls("main"), ["Trelvanix", None])

    def test_frames_behind_the_policy_are_refused_as_another_origin(self):
        # Without the policy the data: frame and the one it writes load: what
        # refuses them is the shell. The frame from the network is refused
        # before it is asked for.
        self.assertEqual(self.driver.request(page_policy="")["ok"], True)
        for label, page in PAGES:
            self.driver.js("window.__old = true; setTimeout(() => location.reload(), 0); return true", label)
        for label, page in PAGES:
            wait_for(lambda: self.driver.request(
                js="return !window.__old && document.readyState === 'complete'", window=label).get("ok"),
                what=page + " reloaded")
        for label, _ in PAGES:
            with self.subTest(page=label):
                self.assertIsNone(self.driver.js(
                    "return (await fetch('/')).headers.get('content-security-policy')", label))
                path, seen = self.add_frames(label, ["blank", "data"])
                self.assertNotIn(path, _Frames.requests)
                self.assertEqual(sorted(seen["reports"]), ["blank", "data"], seen)
                for kind, report in seen["reports"].items():
                    with self.subTest(frame=kind):
                        self.assertEqual(report["internals"], "undefined")
                        self.assertEqual(report["pageHandler"], "undefined")
                        self.assertEqual(report["topDocument"], "SecurityError")
                        self.assertEqual(report["answers"], REFUSED)
                # The page around them still calls and still listens.
                self.assertEqual(self.own_page_calls(label), ["Trelvanix", None])

    def test_a_frame_of_the_programs_own_origin_cannot_call(self):
        # Without the policy, a frame of the program's own origin runs scripts
        # that reach the page's bridge and its relay's event; every way is refused.
        self.assertEqual(self.driver.request(page_policy="")["ok"], True)
        self.driver.js("window.__old = true; setTimeout(() => location.reload(), 0); return true")
        wait_for(lambda: self.driver.request(
            js="return !window.__old && document.readyState === 'complete'").get("ok"),
            what="the main page reloaded")
        tries = self.driver.js(SAME_ORIGIN_FRAME % {
            "names": json.dumps(["ping", "plugin:event|listen"]), "code": json.dumps(FRAME_CALLS)})
        for way, answers in tries.items():
            with self.subTest(way=way):
                self.assertEqual(answers, {"ping": "Command ping not allowed by ACL",
                                           "plugin:event|listen":
                                               "Command plugin:event|listen not allowed by ACL"})
        # With the frame gone the page calls again.
        self.driver.js("document.getElementById('own-origin-frame').remove(); return true")
        self.assertEqual(self.own_page_calls("main"), ["Trelvanix", None])


# A srcdoc frame shares the page's origin: it calls through the page's bridge,
# through the relay's event on the page's document, and on its own document.
FRAME_CALLS = r"""
const args = (name) => name === 'plugin:event|listen' ? {event: 'x', handler: 1} : {};
const through = async (target, name, id) => {
  const reply = new Promise((resolve) => target.addEventListener('trelvanix:call:reply', (e) => {
    if (e.detail.startsWith(id + '\n')) resolve(JSON.parse(e.detail.slice(id.length + 1)));
  }));
  target.dispatchEvent(new CustomEvent('trelvanix:call',
      {detail: id + '\n' + JSON.stringify({cmd: name, args: args(name)})}));
  const none = new Promise((resolve) => setTimeout(() => resolve({err: 'no answer'}), 20000));
  const answer = await Promise.race([reply, none]);
  return 'err' in answer ? answer.err : 'resolved';
};
const out = {bridge: {}, pageEvent: {}, ownEvent: {}};
let n = 9000;
for (const name of names) {
  try { await parent.__TRELVANIX_INTERNALS__.invoke(name, args(name)); out.bridge[name] = 'resolved'; }
  catch (e) { out.bridge[name] = e; }
  out.pageEvent[name] = await through(parent.document, name, String(n++));
  out.ownEvent[name] = await through(document, name, String(n++));
}
return out;
"""

SAME_ORIGIN_FRAME = """
const names = %(names)s;
const frame = document.createElement('iframe');
frame.id = 'own-origin-frame';
frame.srcdoc = '<!doctype html><title>same</title><p>frame</p>';
const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, {once: true}));
document.body.appendChild(frame);
await loaded;
// Made in the frame's own realm, so the calls are the frame's.
const calls = frame.contentWindow.eval('(async (names) => {' + %(code)s + '})');
return await calls(names);
"""

if __name__ == "__main__":
    unittest.main()
