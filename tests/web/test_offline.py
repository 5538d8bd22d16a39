"""Nothing leaves the machine: a server on this machine receives nothing from
what the program's pages try (navigations, links, forms, new windows, frames,
scripts, styles, pictures, fetches, fonts, media, sockets), and a refused
navigation leaves the page as it was."""

import http.server
import threading
import unittest

from harness import PageTest, skip_unless_runnable, wait_for


class _Listener(http.server.BaseHTTPRequestHandler):
    """Answers anything and keeps what it was asked."""

    heard = []

    def _answer(self):
        _Listener.heard.append("%s %s" % (self.command, self.path))
        body = b"<!doctype html><title>outside</title>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_HEAD = do_OPTIONS = do_PUT = _answer

    def log_message(self, *args):
        pass


# Each load of the page's own, refused by the engine before it is requested:
# the page is told so by a policy violation naming the address.
LOADS = """
const [origin, done] = [arguments[0], arguments[arguments.length - 1]];
const seen = new Set();
document.addEventListener('securitypolicyviolation', (e) => seen.add(e.blockedURI));
const outcome = {};
const settle = (name, promise) => promise.then(() => 'loaded', () => 'refused')
  .then((how) => { outcome[name] = how; });
const element = (name, tag, attribute, parent, extra) => new Promise((resolve, reject) => {
  const node = document.createElement(tag);
  Object.assign(node, extra || {});
  node.onload = resolve;
  node.onerror = reject;
  node[attribute] = origin + '/' + name;
  parent.append(node);
});
const tries = [
  settle('fetch', fetch(origin + '/fetch')),
  settle('fetch-no-cors', fetch(origin + '/fetch-no-cors', {mode: 'no-cors', method: 'POST'})),
  settle('xhr', new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.onload = resolve;
    xhr.onerror = reject;
    try { xhr.open('GET', origin + '/xhr'); xhr.send(); } catch (e) { reject(e); }
  })),
  settle('image', element('image', 'img', 'src', document.body)),
  settle('script', element('script', 'script', 'src', document.head)),
  settle('module', element('module', 'script', 'src', document.head, {type: 'module'})),
  settle('style', element('style', 'link', 'href', document.head, {rel: 'stylesheet'})),
  settle('font', new FontFace('Fora', 'url(' + origin + '/font)').load()),
  settle('media', element('media', 'video', 'src', document.body, {preload: 'auto'})),
  settle('worker', new Promise((resolve, reject) => {
    try { new Worker(origin + '/worker'); resolve(); } catch (e) { reject(e); }
  })),
  settle('socket', new Promise((resolve, reject) => {
    try {
      const socket = new WebSocket(origin.replace('http:', 'ws:') + '/socket');
      socket.onopen = resolve;
      socket.onerror = reject;
    } catch (e) { reject(e); }
  })),
  settle('events', new Promise((resolve, reject) => {
    try {
      const source = new EventSource(origin + '/events');
      source.onopen = resolve;
      source.onerror = () => { source.close(); reject(); };
    } catch (e) { reject(e); }
  })),
];
// A frame's refusal shows only as the violation.
const frame = document.createElement('iframe');
frame.src = origin + '/frame';
document.body.append(frame);
const beacon = navigator.sendBeacon(origin + '/beacon', 'x');
Promise.all(tries).then(async () => {
  // The violations are told as events, which may come after the refusals.
  const told = () => Object.keys(outcome).every((name) => name === 'worker'
    || [...seen].some((uri) => uri.endsWith('/' + name))) && seen.has(origin);
  for (let i = 0; i < 600 && !told(); i++) await new Promise((r) => setTimeout(r, 50));
  done({outcome, beacon, seen: [...seen].sort()});
});
"""

# Navigations the page asks for, each refused before it is requested: by the
# program as it is asked, or by the page's policy (a frame's address is
# reported as its origin alone).
NAVIGATIONS = [
    ("script", "location.href = arguments[0] + '/away';", "/away"),
    ("unreachable host", "location.assign('http://trelvanix-unreachable.invalid/');",
     "http://trelvanix-unreachable.invalid/"),
    ("link", "const a = document.createElement('a'); a.href = arguments[0] + '/link';"
     " document.body.append(a); a.click(); a.remove();", "/link"),
    ("replace", "location.replace(arguments[0] + '/replaced');", "/replaced"),
    ("own frame sent away", "const f = document.createElement('iframe'); f.id = 'own-frame';"
     " f.src = 'about:blank'; document.body.append(f);"
     " f.contentWindow.location.href = arguments[0] + '/frame-away';", ""),
]


@skip_unless_runnable
class NothingLeavesTheMachine(PageTest):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Listener)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.origin = "http://127.0.0.1:%d" % cls.server.server_address[1]
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.shutdown()
        cls.server.server_close()

    def wait_refused(self, what, address):
        """The program's word that it refused, or the page's policy violation
        naming the address: either comes before any request."""
        url = address if address.startswith("http://trelvanix") else self.origin + address

        def refused():
            said = "refused a %s %s" % (what, url)
            return (any(line.endswith(said) for line in self.s.driver_log().splitlines())
                    or url in self.s.js("return window.__violations;"))
        wait_for(refused, lambda: "the program to refuse %s %s (log ends: %s)"
                 % (what, url, self.s.driver_log()[-1500:]))

    def test_the_pages_own_loads_reach_nothing(self):
        result = self.s.driver.execute_async_script(LOADS, self.origin)
        for name, how in result["outcome"].items():
            with self.subTest(name):
                self.assertEqual(how, "refused", result)
                # A worker of another origin is refused as it is made, by the engine.
                if name != "worker":
                    self.assertTrue(any(uri.endswith(self.origin[4:] + "/" + name)
                                        for uri in result["seen"]), result)
        # A frame's address is reported as its origin alone.
        self.assertIn(self.origin, result["seen"], result)
        self.assertIn(self.origin + "/beacon", result["seen"], result)
        self.assertEqual(_Listener.heard, [])

    def test_a_refused_navigation_leaves_the_page_as_it_was(self):
        s = self.s
        home = s.js("return location.href;")
        # What a reload would lose: a mark on the window and a typed value.
        s.js("window.__kept = 'sim'; document.body.dataset.kept = 'sim'; window.__violations = [];"
             "document.addEventListener('securitypolicyviolation',"
             " (e) => window.__violations.push(e.blockedURI));")
        for name, script, address in NAVIGATIONS:
            with self.subTest(name):
                s.js(script, self.origin)
                self.wait_refused("navigation to", address)
        # No page opens a window, asked by a script or from a person's click.
        self.assertEqual(s.js("return window.open(arguments[0] + '/popup');", self.origin), None)
        s.js("const b = document.createElement('button'); b.id = 'opens'; b.textContent = 'abrir';"
             "b.style = 'position: fixed; left: 0; top: 0; z-index: 99999';"
             "b.onclick = () => { window.__opened = window.open(arguments[0] + '/clicked'); };"
             "document.body.append(b);", self.origin)
        s.click("#opens")
        self.assertEqual(s.js("document.getElementById('opens').remove();"
                              " return ['__opened' in window, window.__opened];"),
                         [True, None])
        # A form the page sends: refused by the page's own policy, before any request.
        violated = s.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "document.addEventListener('securitypolicyviolation', (e) => done(e.blockedURI),"
            " {once: true});"
            "const form = document.createElement('form'); form.method = 'post';"
            "form.action = arguments[0] + '/form'; document.body.append(form); form.submit();",
            self.origin)
        self.assertIn("/form", violated)
        state = s.js("return [window.__kept, document.body.dataset.kept,"
                     " location.href, document.readyState,"
                     " performance.getEntriesByType('navigation').length];")
        self.assertEqual(state, ["sim", "sim", home, "complete", 1])
        self.assertEqual(s.driver.window_handles, [s.driver.current_window_handle])
        self.assertEqual(_Listener.heard, [])


if __name__ == "__main__":
    unittest.main()
