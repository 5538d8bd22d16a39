"""Helpers of the style tests: window sizes, resolved colours, a PNG reader for
screenshots, the compositing manager, and the window pages' markup."""

import glob
import json
import os
import shutil
import struct
import subprocess
import time
import zlib

import harness

# Every token of both palettes, as the page's palettes give them.
DARK = {
    "--bg": "#071019", "--bg-secondary": "#0a1520", "--surface": "#0e1b27",
    "--surface-2": "#122330", "--surface-3": "#172a39",
    "--surface-translucent": "rgba(13, 27, 39, .94)", "--surface-hover": "rgba(255, 255, 255, .055)",
    "--surface-active": "rgba(255, 204, 0, .11)", "--text": "#f5f8fa", "--text-secondary": "#bcc9d2",
    "--text-muted": "#7d8f9c", "--border": "rgba(255, 255, 255, .085)",
    "--border-strong": "rgba(255, 255, 255, .15)", "--accent": "#ffcc00", "--accent-hover": "#ffd633",
    "--accent-text": "#111820", "--accent-soft": "rgba(255, 204, 0, .11)", "--success": "#43d39b",
    "--success-soft": "rgba(67, 211, 155, .12)", "--danger": "#ff5e69",
    "--danger-soft": "rgba(255, 94, 105, .12)", "--warning": "#ffb64b",
    "--input-bg": "rgba(3, 11, 18, .55)", "--overlay": "rgba(0, 0, 0, .46)",
    "--presentation-bg": "#020406", "--presentation-text": "#ffffff", "--presentation-muted": "#87949d",
    "--presentation-controls": "rgba(8, 15, 20, .88)",
    "--presentation-control-border": "rgba(255, 255, 255, .14)",
    "--presentation-control-text": "#e9eef2",
}
LIGHT = {
    "--bg": "#eef3f6", "--bg-secondary": "#f5f7f9", "--surface": "#ffffff", "--surface-2": "#f6f8fa",
    "--surface-3": "#edf2f5", "--surface-translucent": "rgba(255, 255, 255, .95)",
    "--surface-hover": "rgba(18, 42, 58, .055)", "--surface-active": "rgba(220, 168, 0, .12)",
    "--text": "#162430", "--text-secondary": "#536775", "--text-muted": "#84939e",
    "--border": "rgba(22, 46, 62, .1)", "--border-strong": "rgba(22, 46, 62, .18)",
    "--accent": "#e8b700", "--accent-hover": "#f1c000", "--accent-text": "#111820",
    "--accent-soft": "rgba(232, 183, 0, .12)", "--success": "#169864",
    "--success-soft": "rgba(22, 152, 100, .1)", "--danger": "#d94752",
    "--danger-soft": "rgba(217, 71, 82, .1)", "--warning": "#d88917", "--input-bg": "#f5f7f9",
    "--overlay": "rgba(31, 44, 53, .28)", "--presentation-bg": "#f7f9fb",
    "--presentation-text": "#263846", "--presentation-muted": "#6d7f8b",
    "--presentation-controls": "rgba(255, 255, 255, .94)",
    "--presentation-control-border": "rgba(22, 46, 62, .14)",
    "--presentation-control-text": "#263846",
}
SHADOWS = {
    "dark": {"--shadow": "0 22px 60px rgba(0, 0, 0, .36)", "--shadow-soft": "0 10px 32px rgba(0, 0, 0, .2)"},
    "light": {"--shadow": "0 20px 48px rgba(33, 54, 67, .16)",
              "--shadow-soft": "0 8px 24px rgba(33, 54, 67, .09)"},
}

# Resolves colours and shadows the way the engine computes them, so that a
# token and a literal compare equal whatever form the style sheet keeps.
RESOLVE = """
const [items, property, root] = arguments;
const host = root ? document.querySelector(root) : document.body;
const probe = document.createElement('div');
host.appendChild(probe);
const out = {};
for (const [key, value] of Object.entries(items)) {
  probe.style.setProperty(property, value);
  out[key] = getComputedStyle(probe).getPropertyValue(property);
}
probe.remove();
return out;
"""


def resolve(session, items, prop="color", root=None):
    """{key: css value} -> {key: the computed value of `prop` set to it}."""
    return session.js(RESOLVE, items, prop, root)


def set_inner_size(session, width, height):
    """Sizes the current window so that its page's viewport is width x height."""
    driver = session.driver
    target = [width, height]
    inner = session.js("return [innerWidth, innerHeight];")
    for _ in range(4):
        if inner == target:
            return
        outer = driver.get_window_size()
        driver.set_window_size(outer["width"] + width - inner[0], outer["height"] + height - inner[1])
        try:
            harness.wait_for(lambda: session.js("return [innerWidth, innerHeight];") == target,
                             "the viewport %dx%d" % (width, height), timeout=5)
            # Drawn at the new size before anyone measures: two frames, or
            # none when the engine holds frames back from a window it counts
            # as hidden while the window manager settles it (measuring lays
            # the page out anyway; screenshots wait for their own pixels).
            session.js_async("""
                await Promise.race([
                  (async () => { for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame); })(),
                  new Promise((r) => setTimeout(r, 2000))]);""")
            return
        except AssertionError:
            inner = session.js("return [innerWidth, innerHeight];")
    raise AssertionError("the viewport stays %s instead of %dx%d" % (inner, width, height))


def settle_frames(session, frames=3):
    """Waits until the page has drawn a few frames (transitions end on their own)."""
    session.js_async("for (let i = 0; i < %d; i++) await new Promise(requestAnimationFrame);" % frames)


STILL = ("void document.documentElement.offsetWidth;"
         "return document.getAnimations().every((a) => a.playState !== 'running'"
         " || a.effect.getTiming().iterations === Infinity);")


def wait_still(session):
    """Waits until every transition of the page has ended (endless animations aside)."""
    harness.wait_for(lambda: session.js(STILL), "the page's transitions to end")


DRAWER_AT_REST = """
const drawer = document.getElementById('settings-drawer');
const style = getComputedStyle(drawer);
const open = drawer.classList.contains('open');
const x = new DOMMatrix(style.transform).m41;
const done = open ? style.visibility === 'visible' && Math.abs(x) < 0.01
                  : style.visibility === 'hidden' && Math.abs(x - drawer.offsetWidth * 1.05) < 0.5;
const backdrop = getComputedStyle(document.getElementById('drawer-backdrop'));
return done && backdrop.opacity === (open ? '1' : '0');
"""


def wait_drawer(session):
    """Waits until the drawer has slid fully in or out and its backdrop faded."""
    harness.wait_for(lambda: session.js(DRAWER_AT_REST), "the drawer to come to rest")
    session.js_async("for (let i = 0; i < 2; i++) await new Promise(requestAnimationFrame);")


def set_text_scale(session, value):
    session.js("const e = document.getElementById('text-size-select'); e.value = arguments[0];"
               "e.dispatchEvent(new Event('change', {bubbles: true}));", value)
    harness.wait_for(lambda: session.js("return document.documentElement.dataset.textScale;") == value,
                     "the text scale %s" % value, timeout=10)


# ---- PNG ----

def read_png(path):
    """(width, height, rows of (r, g, b, a) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line

    def pixel(x, y):
        row = rows[y]
        px = row[x * channels:(x + 1) * channels]
        return tuple(px) + ((255,) if channels == 3 else ())

    return width, height, pixel


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def near(a, b, tolerance):
    return all(abs(x - y) <= tolerance for x, y in zip(a[:3], b[:3]))


def screen_pixels(name):
    """The whole screen now, as (width, height, pixel): read as raw PPM, which
    takes no decoding (a PNG of the screen takes seconds to decode here, and
    a window may close meanwhile); the PNG beside it is for people."""
    os.makedirs(harness.ARTEFACTS, exist_ok=True)
    path = os.path.join(harness.ARTEFACTS, name + ".ppm")
    subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:" + path], check=True,
                   timeout=harness.TIMEOUT, capture_output=True)
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum; then one blank
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height, start = int(fields[1]), int(fields[2]), pos + 1

    def pixel(x, y):
        i = start + (y * width + x) * 3
        return tuple(data[i:i + 3]) + (255,)

    return width, height, pixel


def screen_grid(width, height):
    return [(x, y) for x in range(2, width, max(1, width // 16))
            for y in range(2, height, max(1, height // 9))]


def painted_screen(name, what, ready=lambda width, height, pixel: True, points=screen_grid,
                   repaint=None):
    """The whole screen as the compositor shows it once the state under test
    is painted: screenshots are taken until `ready` holds and two in a row
    agree at `points` (a stale frame is followed by a fresh one). While
    `ready` fails, `repaint()` (when given) has the page paint its state
    once more, for a compositor that missed the first paint."""
    deadline = time.monotonic() + harness.TIMEOUT
    previous = None
    first = True
    while True:
        if not first and previous is None and repaint is not None:
            repaint()
        first = False
        width, height, pixel = screen_pixels(name)
        samples = [pixel(x, y) for x, y in points(width, height)]
        if ready(width, height, pixel):
            if samples == previous:
                ppm = os.path.join(harness.ARTEFACTS, name + ".ppm")
                subprocess.run(["convert", ppm, os.path.join(harness.ARTEFACTS, name + ".png")],
                               check=True, timeout=harness.TIMEOUT, capture_output=True)
                os.remove(ppm)
                return width, height, pixel
            previous = samples
        else:
            previous = None
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for the screen to show %s"
                                 % (harness.TIMEOUT, what))


# ---- the compositing manager ----

class Compositor:
    """xcompmgr on the test's display, so that transparent windows show what
    lies behind them; does nothing when it is not installed."""

    def __init__(self):
        self.process = None

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        path = shutil.which("xcompmgr")
        if not path or not os.environ.get("DISPLAY"):
            return self
        self.process = subprocess.Popen([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The composite overlay needs a moment before windows are redirected.
        time.sleep(0.5)
        if self.process.poll() is not None:
            self.process = None
        return self

    def stop(self):
        if self.running:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def window_geometry(title):
    """(x, y, width, height) of the visible X window with this title, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout.split()
    if not out:
        return None
    info = subprocess.run(["xwininfo", "-id", out[-1]], capture_output=True, text=True).stdout
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def bridge_module():
    """The built bridge module that exports invoke, as pages import it."""
    for path in glob.glob(os.path.join(harness.BUILD, "web", "dist", "assets", "event-*.js")):
        with open(path, encoding="utf-8") as f:
            if "as invoke" in f.read():
                return "/assets/" + os.path.basename(path)
    raise AssertionError("no bridge module in the page build")


def invoke(session, cmd, args=None):
    """A native call through the current page's own bridge: its answer, or
    AssertionError with the refusal."""
    return session.js_async("const bridge = await import(%s); return await bridge.invoke(%s, %s);"
                            % (json.dumps(bridge_module()), json.dumps(cmd), json.dumps(args or {})))


# The window pages' markup as their scripts build it; written only where the
# page's script has not built it (yet), so that the sheet has its elements.
WEBCAM_MARKUP = """
<div class="camera-shell">
  <video id="overlay-video" class="mirrored" autoplay muted playsinline></video>
  <div id="camera-status" class="camera-status"><div class="camera-status-spinner"></div>
    <strong>Iniciando webcam</strong><span>Aguarde enquanto o Trelvanix acessa a câmera.</span></div>
  <div class="drag-bar"><span class="drag-title">Trelvanix Webcam</span>
    <div class="overlay-actions"><button id="overlay-close" type="button" title="Fechar webcam"
      aria-label="Fechar webcam">×</button></div></div>
</div>"""

SELECTOR_MARKUP = """
<div class="region-selector-shell">
  <div class="region-selector-instructions"><strong>Selecione a área</strong>
    <span>Arraste para definir a área de gravação. Pressione Esc para cancelar.</span>
    <button id="cancel-region-selection" type="button">Cancelar</button></div>
  <div class="region-selector-overlay" id="region-overlay"></div>
</div>"""


def ensure_markup(session, root, shell, markup):
    session.js("const root = document.querySelector(arguments[0]);"
               "if (root && !root.querySelector(arguments[1])) root.innerHTML = arguments[2];",
               root, shell, markup)
