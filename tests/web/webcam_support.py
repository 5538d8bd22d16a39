"""Helpers of the webcam page tests: the engine's fake cameras, a page prelude
that runs before a page's own scripts, the webcam window, X11 and video checks."""

import json
import os
import re
import subprocess
import sys
import tempfile

import harness
from harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from x11_windows import request_close  # noqa: E402,F401 (the webcam tests close windows)

PRELUDE_KEY = "trelvanix.test.prelude"
OVERLAY_PRELUDE_KEY = "trelvanix.test.overlay-prelude"
STOPPED_KEY = "trelvanix.test.tracks-stopped"

# Runs the JavaScript held in the window's sessionStorage under PRELUDE_KEY at
# document start, before the page's scripts: a case replaces engine functions
# (the camera list, the camera request) there. A webcam window the program
# opens has a storage of its own: it runs what localStorage holds under
# OVERLAY_PRELUDE_KEY instead (set_overlay_prelude).
_PRELUDE = """
(() => {
  let code = null;
  try { code = window.sessionStorage.getItem(%s); } catch (e) { return; }
  if (!code && location.pathname.endsWith('/overlay.html')) {
    try { code = window.localStorage.getItem(%s); } catch (e) { return; }
  }
  if (!code) return;
  try { (new Function(code))(); } catch (e) { window.__trelvanixPreludeError = String(e); }
})();
""" % (json.dumps(PRELUDE_KEY), json.dumps(OVERLAY_PRELUDE_KEY))

_script_path = None


def automation_script():
    """The harness's scripted bridge with the prelude in front, as one file."""
    global _script_path
    if _script_path is None:
        folder = tempfile.mkdtemp(prefix="trelvanix-webcam-script-")
        _script_path = os.path.join(folder, "automation.js")
        with open(harness.BRIDGE_SCRIPT, encoding="utf-8") as f:
            bridge = f.read()
        with open(_script_path, "w", encoding="utf-8") as f:
            f.write(_PRELUDE + "\n" + bridge)
    return _script_path


def _page_policy_with_eval():
    """The program's page policy, plus the run-time code the prelude needs."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                          "platform", "shell", "desktop_app.hpp")
    with open(header, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"kPagePolicy\s*=\s*((?:\s*\"[^\"]*\")+)", text)
    if not found:
        raise AssertionError("the page policy was not found in " + header)
    policy = "".join(re.findall(r"\"([^\"]*)\"", found.group(1)))
    if "script-src 'self'" not in policy:
        raise AssertionError("unexpected page policy: " + policy)
    return policy.replace("script-src 'self'", "script-src 'self' 'unsafe-eval'", 1)


def session_env(cameras=True):
    """The program's environment: the engine's fake cameras (or no camera at
    all, as on a machine without one) and the prelude."""
    env = {"TRELVANIX_AUTOMATION_SCRIPT": automation_script(),
           "TRELVANIX_AUTOMATION_PAGE_POLICY": _page_policy_with_eval()}
    if cameras:
        env["TRELVANIX_MOCK_CAMERAS"] = "1"
    return env


def set_overlay_prelude(session, code):
    """What the next webcam windows run before their page (None: nothing)."""
    if code is None:
        session.js("localStorage.removeItem(arguments[0]);", OVERLAY_PRELUDE_KEY)
    else:
        session.js("localStorage.setItem(arguments[0], arguments[1]);", OVERLAY_PRELUDE_KEY, code)


_loads = [0]


def load(session, case=None, prelude=None):
    """Reloads the current window's page with a scripted bridge case (None:
    the real bridge) and a prelude (None: none). The storage a reload reads
    may lag behind the write: the page is loaded again until the new
    prelude's mark shows."""
    _loads[0] += 1
    mark = _loads[0]
    code = "window.__trelvanixPreludeMark = %d;\n" % mark + (prelude or "")
    for _ in range(5):
        # The case first, the marked prelude last: a fresh mark means a fresh case.
        if case is None:
            session.js("sessionStorage.removeItem(arguments[0]);", harness.CASE_KEY)
        else:
            session.js("sessionStorage.setItem(arguments[0], arguments[1]);", harness.CASE_KEY,
                       json.dumps(case))
        session.js("sessionStorage.setItem(arguments[0], arguments[1]);", PRELUDE_KEY, code)
        session.reload()
        try:
            wait_for(lambda: session.js("return window.__trelvanixPreludeMark === arguments[0];", mark),
                     "the page with prelude %d" % mark, timeout=10)
            return
        except AssertionError:
            continue
    raise AssertionError("the page never loaded with its prelude %d" % mark)


# ---- the main page ----

WEBCAM_TEXTS = """
const text = (id) => { const e = document.getElementById(id); return e ? e.textContent.trim() : null; };
const box = document.getElementById('webcam-status-box');
return {
  label: text('quick-webcam-label'),
  box: box && box.querySelector('span') ? box.querySelector('span').textContent.trim() : null,
  permission: text('camera-permission-status'),
  pressed: document.getElementById('webcam-quick-toggle').getAttribute('aria-pressed'),
  checked: document.getElementById('webcam-toggle').getAttribute('aria-checked'),
  active: ['quick-webcam', 'quick-webcam-dot', 'webcam-status-box']
      .map((id) => document.getElementById(id).classList.contains('active')),
  disabled: ['webcam-toggle', 'webcam-quick-toggle', 'quick-webcam']
      .map((id) => document.getElementById(id).disabled),
};
"""

OFF = {"label": "Desligada", "box": "Webcam desligada", "pressed": "false", "checked": "false",
       "active": [False] * 3, "disabled": [False] * 3}
ON = {"label": "Ativa · sempre acima", "box": "Webcam ativa · janela independente",
      "pressed": "true", "checked": "true", "active": [True] * 3, "disabled": [False] * 3}
BUSY_TEXTS = {"label": "Processando…", "box": "Inicializando webcam…", "disabled": [True] * 3}


def webcam_texts(session):
    return session.js(WEBCAM_TEXTS)


def wait_webcam(session, expected, what=None):
    """Waits until the webcam controls show every field of `expected`."""
    def matches():
        seen = webcam_texts(session)
        return all(seen.get(k) == v for k, v in expected.items()) and seen
    return wait_for(matches, what or "the webcam controls to show %r (now %r)"
                    % (expected, webcam_texts(session)))


def camera_options(session):
    return session.js("return Array.from(document.getElementById('camera-select').options)"
                      ".map((o) => [o.value, o.textContent]);")


def choose_camera(session, value):
    session.js("const s = document.getElementById('camera-select'); s.value = arguments[0];"
               "s.dispatchEvent(new Event('change', {bubbles: true}));", value)


def set_mirror(session, on):
    session.js("const c = document.getElementById('mirror-webcam'); c.checked = arguments[0];"
               "c.dispatchEvent(new Event('change', {bubbles: true}));", on)


def invoke(session, cmd, args=None):
    """A call through the shell's bridge of the current page; answers
    {"ok": value} or {"err": text}."""
    return session.js_async(
        "try { return {ok: await window.__TRELVANIX_INTERNALS__.invoke(arguments[0], arguments[1])}; }"
        " catch (e) { return {err: String(e && e.message || e)}; }", cmd, args or {})


def click_mode(session, mode):
    session.js("document.querySelector('.mode-button[data-source=\"' + arguments[0] + '\"]').click();",
               mode)


def modes_built(session):
    """Whether the capture mode switch is there (another part of the page)."""
    click_mode(session, "Apresentação")
    try:
        wait_for(lambda: session.js(
            "return !document.getElementById('presentation-mode-panel').hidden;"),
            "the Apresentação panel", timeout=5)
        return True
    except AssertionError:
        return False


# ---- the webcam window ----

def titles(session):
    """The page titles of the program's windows; a window closing meanwhile is
    left out. Ends on the main window."""
    driver = session.driver
    found = []
    for handle in driver.window_handles:
        try:
            driver.switch_to.window(handle)
            found.append(driver.title)
        except Exception:  # closed between the listing and the switch
            pass
    session.main()
    return found


def webcam_open(session):
    return harness.WEBCAM_TITLE in titles(session)


def wait_webcam_closed(session):
    return wait_for(lambda: not webcam_open(session), "the webcam window to close")


def close_webcam(session):
    """Closes the webcam window, if any, from the main page's bridge."""
    session.main()
    invoke(session, "close_webcam_overlay")
    wait_webcam_closed(session)
    session.main()


OVERLAY_VIEW = """
const v = document.getElementById('overlay-video');
const status = document.getElementById('camera-status');
const stream = window.__TRELVANIX_WEBCAM_STREAM__;
const track = stream ? stream.getVideoTracks()[0] : null;
const query = new URLSearchParams(location.search);
return {
  search: location.search, deviceId: query.get('deviceId'), mirrored: query.get('mirrored'),
  width: v ? v.videoWidth : -1, paused: v ? v.paused : null,
  classes: v ? Array.from(v.classList) : null,
  statusHidden: status ? status.hidden : null,
  status: status ? Array.from(status.children).map((c) => c.tagName.toLowerCase() + ':' + c.textContent) : null,
  track: track ? {state: track.readyState, deviceId: track.getSettings().deviceId, label: track.label} : null,
};
"""


def overlay_view(session):
    return session.js(OVERLAY_VIEW)


def wait_playing(session):
    """The webcam page shows a playing picture; answers its view."""
    def playing():
        view = overlay_view(session)
        return view["width"] > 0 and not view["paused"] and view["statusHidden"] and \
            "ready" in view["classes"] and view
    return wait_for(playing, "a playing picture in the webcam window")


MARK_TRACKS = """
const stream = window.__TRELVANIX_WEBCAM_STREAM__;
for (const track of stream.getTracks()) {
  const stop = track.stop.bind(track);
  track.stop = () => {
    localStorage.setItem(arguments[0], String((Number(localStorage.getItem(arguments[0])) || 0) + 1));
    stop();
  };
}
localStorage.removeItem(arguments[0]);
return stream.getTracks().length;
"""


def mark_tracks(session):
    """Counts in local storage every track of the webcam page that stops."""
    return session.js(MARK_TRACKS, STOPPED_KEY)


def stopped_tracks(session):
    return int(session.js("return localStorage.getItem(arguments[0]) || '0';", STOPPED_KEY))


# ---- X11 ----

def window_ids(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                           capture_output=True, text=True, timeout=harness.TIMEOUT)
    return [int(w) for w in found.stdout.split()]




def geometry(window):
    """(x, y, width, height) of an X11 window on the root."""
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                         check=True, timeout=harness.TIMEOUT).stdout
    value = lambda name: int(re.search(name + r":\s+(-?\d+)", out).group(1))  # noqa: E731
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
            value("Height"))


def allow_camera(session, settled):
    """Waits until the page expression `settled` is true, answering the shell's
    camera question with "Permitir" should it come (a session driven by
    automation may be given the camera without one)."""
    def done():
        if session.js("return " + settled + ";"):
            return True
        if window_ids("Permissão solicitada"):
            approve_permission()
        return False
    wait_for(done, "the camera request to be answered")


def approve_permission():
    """Answers the shell's camera question with "Permitir" (its right button)."""
    dialog = wait_for(lambda: window_ids("Permissão solicitada"), "the permission dialog")[0]
    x, y, width, height = geometry(dialog)
    subprocess.run(["xdotool", "windowactivate", "--sync", str(dialog)], timeout=harness.TIMEOUT,
                   capture_output=True)
    # The buttons sit at the bottom right, "Permitir" last.
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + width - 30), str(y + height - 22),
                    "click", "1"], check=True, timeout=harness.TIMEOUT)
    wait_for(lambda: not window_ids("Permissão solicitada"), "the permission dialog to go")


def grab(x, y, width, height):
    """RGB bytes of a screen area, row by row."""
    out = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                          "-depth", "8", "rgb:-"], capture_output=True, check=True,
                         timeout=harness.TIMEOUT).stdout
    return out


def save_screen(name, x, y, width, height):
    os.makedirs(harness.ARTEFACTS, exist_ok=True)
    path = os.path.join(harness.ARTEFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                    "+repage", path], check=True, timeout=harness.TIMEOUT, capture_output=True)
    return path


def video_frame(path, at_seconds, width, height):
    """RGB bytes of the recording's frame at a time, scaled to width x height."""
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", "%.3f" % at_seconds, "-i", path, "-frames:v", "1",
         "-vf", "scale=%d:%d:flags=area" % (width, height), "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-"], capture_output=True, check=True, timeout=harness.TIMEOUT).stdout


def mean_difference(a, b):
    assert len(a) == len(b), (len(a), len(b))
    return sum(abs(p - q) for p, q in zip(a, b)) / max(1, len(a))


class Compositor:
    """xcompmgr for the transparent corners of the webcam window."""

    def __init__(self):
        self.process = None

    def start(self):
        try:
            self.process = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        except OSError:
            self.process = None
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=harness.TIMEOUT)
        self.process = None
