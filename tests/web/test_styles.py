"""The pages' looks in the program's own web engine: palettes, state hooks,
layout at the window sizes and breakpoints, the embedded font, the meter, the
text scale, the drawer at its tightest, and screenshots of every window."""

import time
import unittest

import harness
from harness import PageTest, skip_unless_runnable, wait_for
from styles_support import (DARK, LIGHT, SHADOWS, SELECTOR_MARKUP, WEBCAM_MARKUP, Compositor,
                            ensure_markup, hex_rgb, invoke, near, painted_screen, read_png, resolve,
                            set_inner_size,
                            set_text_scale, wait_drawer, wait_still, window_geometry)

# Facts about the layout of one document (the page itself or a probe frame).
MEASURE = """
const doc = arguments[0] ? document.getElementById('style-probe-frame').contentDocument : document;
const win = doc.defaultView;
const q = (s) => doc.querySelector(s);
const rect = (s) => q(s).getBoundingClientRect();
const shown = (s) => { const e = q(s); return !!e && e.getClientRects().length > 0
    && win.getComputedStyle(e).visibility !== 'hidden'; };
const dock = rect('.recording-dock');
const timer = rect('#timer');
const buttons = ['#pause-button', '#record-button', '#stop-button'].map(rect);
const save = ['#discard-recording-button', '#save-recording-button'].map(rect);
const scrollable = [];
for (const e of doc.querySelectorAll('*')) {
  const style = win.getComputedStyle(e);
  if (['auto', 'scroll'].includes(style.overflowY) || ['auto', 'scroll'].includes(style.overflowX)) {
    scrollable.push(e.id || e.className || e.tagName);
  }
}
const root = doc.documentElement;
return {
  viewport: [win.innerWidth, win.innerHeight],
  topbar: Math.round(rect('.topbar').height),
  sidebar: Math.round(rect('.mode-sidebar').width),
  dock_width: Math.round(dock.width),
  dock_bottom: Math.round(win.innerHeight - dock.bottom),
  dock_min_height: win.getComputedStyle(q('.recording-dock')).minHeight,
  drawer_width: Math.round(rect('.settings-drawer').width),
  pill: shown('.topbar-center'),
  brand_subtitle: shown('.brand small'),
  hints: shown('.mode-copy small'),
  mode_texts: shown('.mode-copy'),
  source_status: shown('.source-status'),
  top_labels: shown('#settings-button > span'),
  subheading: shown('#mode-subheading'),
  change_source: shown('#change-source-button'),
  dock_subtitle: shown('#record-subtitle'),
  quick_caption: shown('.quick-setting small'),
  dock_buttons_below_timer: buttons.every((b) => b.top >= timer.bottom),
  dock_button_widths: buttons.map((b) => Math.round(b.width)),
  save_stacked: Math.abs(save[0].left - save[1].left) < 1 && save[1].top > save[0].bottom,
  scrollable,
  page_overflows: root.scrollHeight > win.innerHeight || root.scrollWidth > win.innerWidth
      || doc.body.scrollHeight > win.innerHeight,
};
"""

# A frame of the given size holding the main window's current markup and its
# style sheet (no script): the breakpoints below the window's minimum size.
PROBE_FRAME = """
const [width, height] = arguments;
document.getElementById('style-probe-frame')?.remove();
const sheet = document.querySelector('link[rel=stylesheet]').href;
const frame = document.createElement('iframe');
frame.id = 'style-probe-frame';
frame.style.cssText = `position:fixed;left:0;top:0;border:0;z-index:99999;width:${width}px;height:${height}px`;
const theme = document.documentElement.dataset.theme || 'dark';
frame.srcdoc = `<!doctype html><html lang="pt-BR" data-theme="${theme}"><head><meta charset="utf-8">
<link rel="stylesheet" href="${sheet}"></head><body><div id="app">${document.getElementById('app').innerHTML}</div></body></html>`;
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
await frame.contentDocument.fonts.ready;
return [frame.contentWindow.innerWidth, frame.contentWindow.innerHeight];
"""

# size -> what the layout must show there. Keys left out are not checked.
FULL = dict(topbar=68, sidebar=220, dock_bottom=10, pill=True, brand_subtitle=True, hints=True,
            mode_texts=True, source_status=True, top_labels=True, subheading=True, change_source=True,
            dock_subtitle=True, quick_caption=True, dock_buttons_below_timer=False, save_stacked=False)
LAYOUTS = [
    ((1440, 900), dict(FULL, dock_width=980, dock_min_height="70px", drawer_width=350)),
    ((1040, 720), dict(FULL, topbar=58, sidebar=190, dock_width=980, dock_bottom=7, brand_subtitle=False,
                       hints=False, dock_min_height="62px", drawer_width=350)),
    ((1440, 721), dict(FULL)),
    ((1440, 720), dict(FULL, topbar=58, dock_bottom=7, brand_subtitle=False)),
    ((1051, 900), dict(FULL, sidebar=220, hints=True)),
    ((1050, 900), dict(FULL, sidebar=190, hints=False)),
    ((821, 900), dict(FULL, sidebar=190, hints=False, dock_width=791)),
    ((820, 900), dict(FULL, sidebar=72, pill=False, hints=False, mode_texts=False, source_status=False,
                      top_labels=False, dock_width=804, dock_buttons_below_timer=True)),
    ((561, 900), dict(FULL, sidebar=72, pill=False, hints=False, mode_texts=False, source_status=False,
                      top_labels=False, dock_width=545, dock_buttons_below_timer=True)),
    ((560, 900), dict(FULL, topbar=54, sidebar=72, pill=False, hints=False, mode_texts=False,
                      source_status=False, top_labels=False, brand_subtitle=False, subheading=False,
                      change_source=False, dock_subtitle=False, quick_caption=False, dock_width=550,
                      dock_bottom=5, dock_buttons_below_timer=True)),
    ((560, 720), dict(topbar=54, dock_bottom=5, brand_subtitle=False)),
    ((521, 900), dict(save_stacked=False)),
    ((520, 900), dict(save_stacked=True, topbar=54)),
]

TOP_DOT = "document.querySelector('.app-status-dot')"
DOCK_DOT = "document.getElementById('record-indicator')"
DOTS = """
const look = (e) => { const s = getComputedStyle(e); return {
  fill: s.backgroundColor, ring: s.boxShadow, animation: s.animationName,
  duration: s.animationDuration, iterations: s.animationIterationCount,
  pulsing: e.getAnimations().some((a) => a.animationName === 'recordPulse' && a.playState === 'running'),
}; };
return {top: look(%s), dock: look(%s)};
""" % (TOP_DOT, DOCK_DOT)

# (data-backend, data-state) -> top dot (fill, ring colour), dock dot (fill, ring), pulsing
DOT_CASES = [
    (None, None, ("success", "success-soft"), ("text-muted", "#788c9612"), False),
    ("browser", "idle", ("success", "success-soft"), ("text-muted", "#788c9612"), False),
    ("connected", "saved", ("success", "success-soft"), ("text-muted", "#788c9612"), False),
    ("error", "idle", ("danger", "danger-soft"), ("text-muted", "#788c9612"), False),
    ("connected", "recording", ("danger", "danger-soft"), ("danger", "danger-soft"), True),
    ("error", "recording", ("danger", "danger-soft"), ("danger", "danger-soft"), True),
    ("connected", "paused", ("warning", "success-soft"), ("warning", "#788c9612"), False),
    ("error", "paused", ("warning", "danger-soft"), ("warning", "#788c9612"), False),
]

SET_HOOKS = """
const [backend, state] = arguments;
if (backend === null) delete document.body.dataset.backend; else document.body.dataset.backend = backend;
if (state === null) delete document.body.dataset.state; else document.body.dataset.state = state;
"""

# Elements whose own rule gives them a display mode, hidden by the attribute.
HIDDEN_CASES = [".quick-settings", ".topbar-center", ".mode-button.active", ".recording-dock",
                ".settings-panel.active", ".source-selection-card", ".presentation-stage",
                ".region-selection-status", ".recording-save-actions", ".microphone-meter"]


def token(name):
    return name if name.startswith("#") else "var(--%s)" % name


# Disabled looks that differ from the page-wide rule, and that rule itself.
DISABLED_CASES = [
    ("#pause-button", "0.42", "not-allowed"),
    ("#change-source-button", "0.42", "not-allowed"),
    ("#select-region-button", "0.5", "wait"),
    ("#save-recording-button", "0.55", "wait"),
    ("#discard-recording-button", "0.55", "wait"),
    ('[data-presentation-action="next"]', "0.38", "not-allowed"),
    ("#source-select", "0.5", "not-allowed"),
    ("#microphone-system-volume", "0.55", "wait"),
]

STACKING = [(".recording-save-modal", "900"), (".settings-drawer", "510"), (".drawer-backdrop", "500"),
            (".recording-dock", "300"), (".topbar", "50"), (".presentation-floating-controls", "20"),
            (".presentation-webcam-layer", "7")]

SHOW_PANEL = """
for (const id of ['standard-mode-panel', 'region-mode-panel', 'presentation-mode-panel'])
  document.getElementById(id).hidden = id !== arguments[0];
"""


class ComponentChecks:
    """Component rules that decide how a control behaves on screen (run by
    MainWindowLooks, on its session)."""

    def test_stacking_order(self):
        found = self.s.js("return arguments[0].map((s) => getComputedStyle(document.querySelector(s)).zIndex);",
                          [sel for sel, _ in STACKING])
        self.assertEqual(found, [z for _, z in STACKING])
        tooltip = self.s.js("return getComputedStyle(document.querySelector("
                            "'[data-presentation-action=\"play\"]'), '::after').zIndex;")
        self.assertEqual(tooltip, "30")

    def test_disabled_looks(self):
        s = self.s
        for selector, opacity, cursor in DISABLED_CASES:
            with self.subTest(selector=selector):
                looks = s.js("""
                    const e = document.querySelector(arguments[0]); const was = e.disabled;
                    e.disabled = false; const on = getComputedStyle(e).cursor;
                    e.disabled = true; const c = getComputedStyle(e);
                    const out = [c.opacity, c.cursor, c.transform, on];
                    e.disabled = was; return out;""", selector)
                self.assertEqual(looks[:3], [opacity, cursor, "none"])
                self.assertNotIn(looks[3], ("not-allowed", "wait"))
        # The select-area button shows the crosshair while it can be used.
        self.assertEqual(s.js("return getComputedStyle(document.getElementById('select-region-button')).cursor;"),
                         "crosshair")

    def test_long_texts_are_cut_or_wrapped(self):
        s = self.s
        long_title = "Janela com um título muito longo " * 8
        long_path = "/home/usuario/Vídeos/Trelvanix/" + "subpasta-" * 30 + "gravacao.mp4"
        found = s.js("""
            const [title, path] = arguments;
            const keep = (id) => [id, document.getElementById(id).textContent];
            const saved = ['source-status-title', 'record-title', 'record-subtitle', 'quick-audio-label',
                           'default-video-folder', 'recording-save-file'].map(keep);
            const cut = {};
            for (const id of ['source-status-title', 'record-title', 'record-subtitle', 'quick-audio-label']) {
              const e = document.getElementById(id);
              const oneLine = e.getBoundingClientRect().height;
              e.textContent = title;
              const c = getComputedStyle(e);
              cut[id] = [c.textOverflow, c.whiteSpace, e.scrollWidth > e.clientWidth,
                         Math.abs(e.getBoundingClientRect().height - oneLine) < 1];
            }
            const wrap = {};
            document.querySelector('.settings-tab[data-settings-tab="storage"]').click();
            for (const id of ['default-video-folder', 'recording-save-file']) {
              const e = document.getElementById(id);
              e.textContent = path;
              wrap[id] = [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().height > 40];
            }
            for (const [id, text] of saved) document.getElementById(id).textContent = text;
            document.querySelector('.settings-tab[data-settings-tab="webcam"]').click();
            return {cut, wrap};""", long_title, long_path)
        for element, looks in found["cut"].items():
            self.assertEqual(looks, ["ellipsis", "nowrap", True, True], element)
        for element, looks in found["wrap"].items():
            self.assertEqual(looks, [True, True], element)

    def test_current_source_dot_stays_green(self):
        s = self.s
        green = resolve(s, {"c": "var(--success)"}, "background-color")["c"]
        for backend, state in (("error", "recording"), ("connected", "paused"), (None, None)):
            s.js(SET_HOOKS, backend, state)
            self.assertEqual(s.js("return getComputedStyle(document.querySelector('.source-status-dot'))"
                                  ".backgroundColor;"), green, (backend, state))

    def test_clear_button_as_wide_as_the_select_button(self):
        s = self.s
        s.js(SHOW_PANEL, "region-mode-panel")
        widths = s.js("""
            const clear = document.getElementById('clear-region-button'); const was = clear.hidden;
            clear.hidden = false;
            const out = ['select-region-button', 'clear-region-button'].map(
                (id) => document.getElementById(id).getBoundingClientRect().width);
            clear.hidden = was; return out;""")
        self.assertAlmostEqual(widths[0], widths[1], delta=0.5)

    def test_expanded_webcam_layer_covers_the_stage_whatever_its_dragged_place(self):
        s = self.s
        s.js(SHOW_PANEL, "presentation-mode-panel")
        found = s.js("""
            const layer = document.getElementById('presentation-webcam-layer');
            const stage = document.getElementById('presentation-stage');
            layer.hidden = false;
            Object.assign(layer.style, {left: '40px', top: '30px', right: 'auto', bottom: 'auto', width: '300px'});
            const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
            const s = stage.getBoundingClientRect();
            const inside = [s.left + stage.clientLeft, s.top + stage.clientTop, stage.clientWidth, stage.clientHeight];
            const dragged = box(layer);
            layer.classList.add('expanded');
            const expanded = box(layer);
            const radius = getComputedStyle(layer).borderTopLeftRadius;
            const resize = getComputedStyle(layer).resize;
            layer.classList.remove('expanded');
            const back = box(layer);
            layer.removeAttribute('style'); layer.hidden = true;
            return {inside, dragged, expanded, back, radius, resize};""")
        inside = found["inside"]
        for a, b in zip(found["expanded"], inside):
            self.assertAlmostEqual(a, b, delta=0.5)
        self.assertEqual((found["radius"], found["resize"]), ("0px", "none"))
        self.assertEqual(found["back"], found["dragged"])
        self.assertAlmostEqual(found["dragged"][0], inside[0] + 40, delta=0.5)
        self.assertAlmostEqual(found["dragged"][2], 300, delta=0.5)


@skip_unless_runnable
class MainWindowLooks(ComponentChecks, PageTest):
    """The main window's palettes, hooks, layout, font, text scale and components."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.session
        s.wait("return !!document.querySelector('.app-shell') && document.readyState === 'complete'",
               "the main window's markup")
        s.js_async("await document.fonts.ready;")
        cls.saved = s.js("return {theme: document.documentElement.dataset.theme,"
                         " backend: document.body.dataset.backend ?? null,"
                         " state: document.body.dataset.state ?? null};")

    def setUp(self):
        super().setUp()
        self.addCleanup(self.restore)

    def restore(self):
        s = self.s
        s.js("document.getElementById('style-probe-frame')?.remove();"
             "document.documentElement.dataset.theme = arguments[0];", self.saved["theme"])
        s.js(SET_HOOKS, self.saved["backend"], self.saved["state"])
        s.js(SHOW_PANEL, "standard-mode-panel")

    def theme(self, value):
        if value is None:
            self.s.js("delete document.documentElement.dataset.theme;")
        else:
            self.s.js("document.documentElement.dataset.theme = arguments[0];", value)
        wait_still(self.s)

    def test_palettes_without_the_attribute_dark_and_light(self):
        s = self.s
        for theme, palette in ((None, DARK), ("dark", DARK), ("light", LIGHT)):
            with self.subTest(theme=theme):
                self.theme(theme)
                name = theme or "dark"
                self.assertEqual(s.js("return getComputedStyle(document.documentElement).colorScheme;"), name)
                colours = {k: "var(%s)" % k for k in palette}
                self.assertEqual(resolve(s, colours), resolve(s, palette))
                shadows = SHADOWS[name]
                self.assertEqual(resolve(s, {k: "var(%s)" % k for k in shadows}, "box-shadow"),
                                 resolve(s, shadows, "box-shadow"))
                read = lambda: s.js("const b = getComputedStyle(document.body);"
                                    "return [b.color, b.backgroundColor, b.transitionDuration];")
                want = [resolve(s, {"c": palette["--text"]})["c"],
                        resolve(s, {"c": palette["--bg"]}, "background-color")["c"]]
                # The body's colours fade over 0.2 s.
                try:
                    wait_for(lambda: read()[:2] == want, "the body's colours", timeout=10)
                except AssertionError:
                    pass
                body = read()
                self.assertEqual(body[:2], want)
                self.assertIn("0.2s", body[2])
                # The status box symbol turns dark on the light accent only.
                # (Read while its panel is shown: the engine may keep stale
                # styles for a subtree that is not displayed.)
                s.js(SHOW_PANEL, "region-mode-panel")
                symbol = s.js("return getComputedStyle(document.querySelector("
                              "'.region-selection-status > span')).color;")
                s.js(SHOW_PANEL, "standard-mode-panel")
                expected = "#111820" if name == "light" else palette["--accent"]
                self.assertEqual(symbol, resolve(s, {"c": expected})["c"])

    def test_hidden_attribute_beats_every_display_rule(self):
        s = self.s
        for selector in HIDDEN_CASES:
            with self.subTest(selector=selector):
                shown, hidden = s.js(
                    "const e = document.querySelector(arguments[0]); const before = e.hidden;"
                    "e.hidden = false; const shown = getComputedStyle(e).display;"
                    "e.hidden = true; const hidden = getComputedStyle(e).display;"
                    "e.hidden = before; return [shown, hidden];", selector)
                self.assertNotEqual(shown, "none")
                self.assertEqual(hidden, "none")

    def test_status_dots_follow_backend_and_recording_state(self):
        s = self.s
        for theme in ("dark", "light"):
            self.theme(theme)
            for backend, state, top, dock, pulsing in DOT_CASES:
                with self.subTest(theme=theme, backend=backend, state=state):
                    s.js(SET_HOOKS, backend, state)
                    looks = s.js(DOTS)
                    expected = resolve(s, {"top": token(top[0]), "dock": token(dock[0])},
                                       "background-color")
                    rings = resolve(s, {"top": "0 0 0 4px " + token(top[1]),
                                        "dock": "0 0 0 5px " + token(dock[1])}, "box-shadow")
                    for dot in ("top", "dock"):
                        self.assertEqual(looks[dot]["fill"], expected[dot], dot)
                        self.assertEqual(looks[dot]["ring"], rings[dot], dot)
                        self.assertEqual(looks[dot]["pulsing"], pulsing, dot)
                        if pulsing:
                            self.assertEqual((looks[dot]["animation"], looks[dot]["duration"],
                                              looks[dot]["iterations"]),
                                             ("recordPulse", "1.1s", "infinite"))
                        else:
                            self.assertEqual(looks[dot]["animation"], "none")
        frames = s.js("""
            for (const sheet of document.styleSheets) for (const rule of sheet.cssRules) {
              if (rule.type === CSSRule.KEYFRAMES_RULE && rule.name === 'recordPulse')
                return Array.from(rule.cssRules, (f) => [f.keyText, f.style.opacity]);
            }
            return null;""")
        self.assertEqual(sorted((k.replace(" ", ""), float(o)) for k, o in frames),
                         [("0%,100%", 1.0), ("50%", 0.35)])

    def check_layout(self, size, facts, expected):
        for key, value in expected.items():
            self.assertEqual(facts[key], value, "%s at %dx%d" % (key, size[0], size[1]))
        # Nothing scrolls but a drawer panel taller than the drawer.
        self.assertFalse(facts["page_overflows"], size)
        self.assertEqual(sorted(set(facts["scrollable"])),
                         ["settings-panel", "settings-panel active"], size)
        if facts["dock_buttons_below_timer"]:
            widths = facts["dock_button_widths"]
            self.assertLessEqual(max(widths) - min(widths), 1, widths)

    def test_layout_at_the_window_sizes_and_every_breakpoint(self):
        s = self.s
        set_inner_size(s, 1440, 900)
        for size, expected in LAYOUTS:
            with self.subTest(size=size):
                if size in ((1440, 900), (1040, 720)):
                    s.js("document.getElementById('style-probe-frame')?.remove();")
                    set_inner_size(s, *size)
                    facts = s.js(MEASURE, False)
                else:
                    self.assertEqual(s.js_async(PROBE_FRAME, *size), list(size))
                    facts = s.js(MEASURE, True)
                self.assertEqual(facts["viewport"], list(size))
                self.check_layout(size, facts, expected)
        s.js("document.getElementById('style-probe-frame')?.remove();")
        set_inner_size(s, 1440, 900)

    def test_embedded_font_is_loaded_from_the_program(self):
        s = self.s
        result = s.js_async("""
            await document.fonts.ready;
            await document.fonts.load('600 16px "Montserrat Variable"', 'Gravação');
            const faces = Array.from(document.fonts).filter((f) => f.family.replace(/"/g, '') === 'Montserrat Variable');
            return {
              check: document.fonts.check('600 16px "Montserrat Variable"', 'Gravação'),
              faces: faces.map((f) => [f.weight, f.style, f.status]),
              family: getComputedStyle(document.body).fontFamily,
              files: Array.from(document.styleSheets).flatMap((sheet) => Array.from(sheet.cssRules))
                  .filter((r) => r.type === CSSRule.FONT_FACE_RULE)
                  .map((r) => new URL(r.style.getPropertyValue('src').match(/url\\("?([^")]+)"?\\)/)[1],
                                      location.href).href),
              origin: location.origin,
            };""")
        self.assertTrue(result["check"])
        self.assertEqual(len(result["faces"]), 5, result["faces"])
        for weight, style, _ in result["faces"]:
            self.assertEqual((weight, style), ("100 900", "normal"))
        self.assertIn("loaded", [status for _, _, status in result["faces"]])
        self.assertTrue(result["family"].startswith('"Montserrat Variable", Montserrat, "Segoe UI", Arial'),
                        result["family"])
        # Five subsets, every one from the program's own assets.
        subsets = ["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"]
        self.assertEqual(len(result["files"]), 5, result["files"])
        for subset, url in zip(subsets, result["files"]):
            self.assertTrue(url.startswith(result["origin"] + "/assets/montserrat-%s-wght-normal-" % subset)
                            and url.endswith(".woff2"), url)
        served = s.js_async("const r = await fetch(arguments[0]); return [r.status,"
                            " r.headers.get('content-type'), (await r.arrayBuffer()).byteLength];",
                            result["files"][-1])
        self.assertEqual(served[:2], [200, "application/font-woff"])
        self.assertGreater(served[2], 10000)

    def test_meter_leds_light_in_their_colours(self):
        s = self.s
        s.click("#settings-button")
        wait_drawer(s)
        s.click('.settings-tab[data-settings-tab="audio"]')
        self.addCleanup(s.js, "document.getElementById('close-settings').click();")
        self.addCleanup(s.js, "document.querySelectorAll('#microphone-meter i')"
                              ".forEach((e) => e.classList.remove('active'));")
        for theme in ("dark", "light"):
            self.theme(theme)
            for lit in (14, 10, 0):
                with self.subTest(theme=theme, lit=lit):
                    s.js("document.querySelectorAll('#microphone-meter i').forEach("
                         "(e, i) => e.classList.toggle('active', i < arguments[0]));", lit)
                    colours = resolve(s, {"success": "var(--success)", "warning": "var(--warning)",
                                          "danger": "var(--danger)", "off": "var(--border-strong)"},
                                      "background-color")
                    expected = []
                    for i in range(14):
                        if i >= lit:
                            expected.append([str(i), colours["off"], "3px"])
                        else:
                            kind = "success" if i < 10 else "warning" if i < 12 else "danger"
                            expected.append([str(i), colours[kind], "14px"])
                    read = lambda: s.js("return Array.from(document.querySelectorAll('#microphone-meter i'),"
                                        " (e) => [e.dataset.led, getComputedStyle(e).backgroundColor,"
                                        " getComputedStyle(e).height]);")
                    # The LEDs fade in 60 ms; wait for the end rather than guess it.
                    try:
                        wait_for(lambda: read() == expected, "the LEDs' colours", timeout=10)
                    except AssertionError:
                        self.assertEqual(read(), expected)

    def test_clamped_sizes_stay_under_the_text_scale(self):
        s = self.s
        set_inner_size(s, 1440, 900)
        sizes = {}
        for scale in ("1", "1.4", "1.1"):
            set_text_scale(s, scale)
            sizes[scale] = s.js("""
                const size = (sel) => getComputedStyle(document.querySelector(sel)).fontSize;
                return {heading: size('#mode-heading'), title: size('#source-selection-title'),
                        icon: size('#large-mode-icon'), icon_box: getComputedStyle(
                          document.getElementById('large-mode-icon')).width,
                        subheading: size('#mode-subheading')};""")
        # At 1440 px the clamps reach their upper bounds.
        for scale, found in sizes.items():
            self.assertEqual((found["heading"], found["title"], found["icon"], found["icon_box"]),
                             ("29px", "25px", "72px", "155px"), scale)
        self.assertEqual([sizes[k]["subheading"] for k in ("1", "1.4", "1.1")], ["9px", "12.6px", "9.9px"])

    def test_drawer_controls_stay_reachable_at_the_smallest_window_and_largest_text(self):
        s = self.s
        set_inner_size(s, 1040, 720)
        set_text_scale(s, "1.4")
        self.addCleanup(set_text_scale, s, "1.1")
        self.addCleanup(s.js, "document.getElementById('close-settings').click();")
        # A long folder path makes the storage panel taller than the drawer.
        s.js("document.getElementById('default-video-folder').textContent = arguments[0];",
             "/home/usuario/" + "/".join("pasta-de-gravacoes-%02d" % i for i in range(80)))
        # The settings buttons as on a desktop that has both panels.
        s.js("for (const id of ['camera-permission-settings', 'microphone-permission-settings'])"
             " document.getElementById(id).hidden = false;")
        s.click("#settings-button")
        wait_drawer(s)
        overflowing = []
        for tab in ("webcam", "audio", "quality", "storage"):
            s.click('.settings-tab[data-settings-tab="%s"]' % tab)
            unreachable = s.js("""
                const panel = document.querySelector('.settings-panel.active');
                const drawer = document.getElementById('settings-drawer').getBoundingClientRect();
                const bad = [];
                const controls = panel.querySelectorAll('button, select, input, label.drawer-check');
                for (const c of controls) {
                  c.scrollIntoView({block: 'nearest'});
                  const r = c.getBoundingClientRect();
                  const p = panel.getBoundingClientRect();
                  const x = r.left + r.width / 2, y = r.top + Math.min(r.height / 2, 8);
                  const hit = document.elementFromPoint(x, y);
                  if (r.bottom > Math.min(p.bottom, drawer.bottom, innerHeight) + 0.5
                      || r.top < p.top - 0.5 || !(hit === c || c.contains(hit) || hit?.contains(c)))
                    bad.push(c.id || c.className || c.tagName);
                }
                panel.scrollTop = 0;
                return {bad, taller: panel.scrollHeight > panel.clientHeight};""")
            self.assertEqual(unreachable["bad"], [], tab)
            if unreachable["taller"]:
                overflowing.append(tab)
        self.assertIn("storage", overflowing)
        # The rest of the window still does not scroll.
        self.assertEqual(s.js("return [document.scrollingElement.scrollTop,"
                              " document.querySelector('.main-layout').scrollTop];"), [0, 0])
        s.js("document.getElementById('default-video-folder').textContent = 'Carregando\u2026';")


@skip_unless_runnable
class Screenshots(PageTest):
    """Screenshots of every window, made in the real program and checked at a
    few points. The compositing manager lets the transparent windows show what
    lies behind them."""

    @classmethod
    def setUpClass(cls):
        cls.compositor = Compositor().start()
        try:
            super().setUpClass()
        except Exception:
            cls.compositor.stop()
            raise
        cls.session.wait("return !!document.querySelector('.app-shell') && document.readyState === 'complete'",
                         "the main window's markup")
        cls.session.js_async("await document.fonts.ready;")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.compositor.stop()

    def shot(self, name):
        """A screenshot of the current page once the engine has painted all of
        it at its present size: after a resize the page needs a moment, so
        shots are taken until two in a row agree."""
        inner = self.s.js("return [innerWidth, innerHeight];")
        deadline = time.monotonic() + harness.TIMEOUT
        previous = None
        while True:
            width, height, pixel = read_png(self.s.screenshot(name))
            points = [(x, y) for x in range(4, width, max(1, width // 9)) for y in range(4, height, max(1, height // 7))]
            samples = [pixel(x, y) for x, y in points] if [width, height] == inner else None
            if (samples is not None and samples == previous) or time.monotonic() > deadline:
                return width, height, pixel
            previous = samples
            time.sleep(0.3)

    def test_main_window_in_both_themes_at_full_size_and_the_smallest_with_the_drawer(self):
        s = self.s
        self.addCleanup(set_text_scale, s, "1.1")
        for theme, palette in (("dark", DARK), ("light", LIGHT)):
            with self.subTest(theme=theme):
                s.js("document.documentElement.dataset.theme = arguments[0];", theme)
                set_text_scale(s, "1.1")
                set_inner_size(s, 1440, 900)
                wait_still(s)
                width, height, pixel = self.shot("main-%s-1440x900" % theme)
                self.assertEqual((width, height), (1440, 900))
                # Bottom left lies outside the page glow: the plain background.
                self.assertTrue(near(pixel(4, height - 4), hex_rgb(palette["--bg"]), 2), pixel(4, height - 4))
                # The record button's gradient ends in the accent at its lower right.
                box = s.js("const r = document.getElementById('record-button').getBoundingClientRect();"
                           "return [r.left, r.top, r.right, r.bottom].map(Math.round);")
                corner = pixel(box[2] - 6, box[3] - 6)
                self.assertTrue(near(corner, hex_rgb(palette["--accent"]), 20), corner)

                set_inner_size(s, 1040, 720)
                set_text_scale(s, "1.4")
                s.click("#settings-button")
                wait_drawer(s)
                wait_still(s)
                width, height, pixel = self.shot("main-%s-1040x720-drawer-1.4" % theme)
                self.assertEqual((width, height), (1040, 720))
                drawer = s.js("const r = document.getElementById('settings-drawer').getBoundingClientRect();"
                              "return [r.left, r.width].map(Math.round);")
                self.assertEqual(drawer, [690, 350])
                # The active tab is filled with the accent.
                tab = s.js("const r = document.querySelector('.settings-tab.active').getBoundingClientRect();"
                           "return [r.left + r.width / 2, r.top + 4].map(Math.round);")
                self.assertTrue(near(pixel(*tab), hex_rgb(palette["--accent"]), 3), pixel(*tab))
                s.click("#close-settings")
                wait_drawer(s)
                wait_still(s)
                width, height, pixel = self.shot("main-%s-1040x720" % theme)
                # Closed, the drawer leaves no trace: the right edge looks as
                # it does without any drawer at all.
                s.js("document.getElementById('settings-drawer').style.display = 'none';")
                _, _, without = self.shot("main-%s-1040x720-no-drawer" % theme)
                s.js("document.getElementById('settings-drawer').style.display = '';")
                for y in range(80, height - 100, 40):
                    for x in (width - 1, width - 20, width - 40):
                        self.assertTrue(near(pixel(x, y), without(x, y), 1), (x, y, pixel(x, y), without(x, y)))
        set_inner_size(s, 1440, 900)

    def test_stage_in_full_screen_is_black_with_square_corners(self):
        from selenium.webdriver.common.by import By
        s = self.s
        set_inner_size(s, 1440, 900)
        s.js(SHOW_PANEL, "presentation-mode-panel")
        self.addCleanup(s.js, SHOW_PANEL, "standard-mode-panel")
        # Full screen needs a user's click: a real click on the stage asks for it.
        s.js("const stage = document.getElementById('presentation-stage');"
             "document.getElementById('presentation-floating-controls').hidden = false;"
             "stage.addEventListener('click', () => stage.requestFullscreen(), {once: true});")
        self.addCleanup(s.js, "document.getElementById('presentation-floating-controls').hidden = true;")
        s.driver.find_element(By.CSS_SELECTOR, "#presentation-empty p").click()
        wait_for(lambda: s.js("return document.fullscreenElement === document.getElementById('presentation-stage');"),
                 "the stage in full screen", timeout=20)
        self.addCleanup(lambda: s.js_async("if (document.fullscreenElement) await document.exitFullscreen();"))
        for theme in ("dark", "light"):
            with self.subTest(theme=theme):
                s.js("document.documentElement.dataset.theme = arguments[0];", theme)
                wait_still(s)
                looks = s.js("""
                    const stage = document.getElementById('presentation-stage');
                    const c = getComputedStyle(stage);
                    const bar = document.getElementById('presentation-floating-controls').getBoundingClientRect();
                    const r = stage.getBoundingClientRect();
                    return [c.backgroundColor, c.borderTopWidth, c.borderTopLeftRadius,
                            Math.round(r.bottom - bar.bottom), Math.round(r.width) === innerWidth];""")
                self.assertEqual(looks, ["rgb(0, 0, 0)", "0px", "0px", 22, True])
        s.screenshot("stage-full-screen")

    def test_webcam_window(self):
        s = self.s
        invoke(s, "open_webcam_overlay", {"deviceId": None, "mirrored": True})
        self.addCleanup(lambda: (s.main(), invoke(s, "close_webcam_overlay")))
        s.switch_to(harness.WEBCAM_TITLE)
        ensure_markup(s, "#overlay-app", ".camera-shell", WEBCAM_MARKUP)
        looks = s.js("""
            const shell = getComputedStyle(document.querySelector('.camera-shell'));
            const video = getComputedStyle(document.querySelector('.camera-shell video'));
            const bar = getComputedStyle(document.querySelector('.drag-bar'));
            const close = getComputedStyle(document.querySelector('.drag-bar button'));
            const status = document.querySelector('.camera-status');
            return {
              page: [getComputedStyle(document.documentElement).backgroundColor,
                     getComputedStyle(document.body).backgroundColor],
              shell: [shell.borderTopWidth, shell.borderTopStyle, shell.borderTopColor,
                      shell.borderTopLeftRadius, shell.backgroundColor, shell.overflow],
              video: [video.objectFit, video.display, video.transform],
              bar: [bar.height, bar.cursor, bar.color, bar.userSelect || bar.webkitUserSelect],
              close: [close.width, close.height, close.backgroundColor, close.color],
              status: status && !status.hidden ? [getComputedStyle(status).backgroundColor,
                  Math.round(status.getBoundingClientRect().width) === document.querySelector('.camera-shell').clientWidth]
                  : null,
            };""")
        self.assertEqual(looks["page"], ["rgba(0, 0, 0, 0)"] * 2)
        self.assertEqual(looks["shell"], ["3px", "solid", "rgb(255, 204, 0)", "14px", "rgb(7, 19, 31)", "hidden"])
        self.assertEqual(looks["video"][:2], ["cover", "block"])
        self.assertEqual(looks["video"][2], "matrix(-1, 0, 0, 1, 0, 0)")
        self.assertEqual(looks["bar"][:3], ["34px", "move", "rgb(232, 240, 247)"])
        self.assertEqual(looks["close"], ["24px", "24px", "rgb(165, 31, 42)", "rgb(255, 255, 255)"])
        if looks["status"] is not None:
            self.assertEqual(looks["status"], ["rgb(7, 19, 31)", True])
        s.screenshot("webcam-page")
        if not self.compositor.running:
            self.skipTest("no compositing manager: the corners cannot show through")
        where = wait_for(lambda: window_geometry(harness.WEBCAM_TITLE), "the webcam window on screen")
        x, y, w, h = where
        width, height, pixel = painted_screen(
            "webcam-window", "the webcam window's border",
            lambda width, height, pixel: near(pixel(x + w // 2, y + 1), (255, 204, 0), 40),
            # The frame, not the picture inside it, which may move.
            lambda width, height: [(x + w // 2, y + 1), (x, y), (x + w - 1, y), (x, y + h - 1),
                                   (x + w - 1, y + h - 1)])
        # The border runs along the top edge; the very corner shows through.
        self.assertTrue(near(pixel(x + w // 2, y + 1), (255, 204, 0), 40), pixel(x + w // 2, y + 1))
        for cx, cy in ((x, y), (x + w - 1, y), (x, y + h - 1), (x + w - 1, y + h - 1)):
            corner = pixel(cx, cy)
            self.assertFalse(near(corner, (255, 204, 0), 60), corner)
            self.assertFalse(near(corner, (7, 19, 31), 1), corner)

    def test_region_selector(self):
        s = self.s
        monitor = invoke(s, "list_monitors")[0]
        set_inner_size(s, 1440, 900)
        s.js("document.documentElement.dataset.theme = 'dark';")
        wait_still(s)
        before = (painted_screen("region-before", "the main window at rest")[2]
                  if self.compositor.running else None)
        invoke(s, "open_region_selector", {"sourceId": monitor["id"]})
        self.addCleanup(self.close_selector)
        s.switch_to(harness.SELECTOR_TITLE)
        ensure_markup(s, "#selector-root", ".region-selector-shell", SELECTOR_MARKUP)
        geometry = s.js("""
            const overlay = document.getElementById('region-overlay');
            let box = overlay.querySelector('.region-selection-box');
            if (!box) { box = document.createElement('div'); box.className = 'region-selection-box';
                        overlay.appendChild(box); }
            Object.assign(box.style, {left: '300px', top: '200px', width: '240px', height: '150px'});
            box.dataset.size = '240 × 150';
            const pill = document.querySelector('.region-selector-instructions').getBoundingClientRect();
            const shell = getComputedStyle(document.querySelector('.region-selector-shell'));
            const cursor = (theme) => { document.documentElement.dataset.theme = theme;
                                        return getComputedStyle(overlay).cursor; };
            const cursors = [cursor('dark'), cursor('light')];
            document.documentElement.dataset.theme = 'dark';
            return {box: [300, 200, 540, 350], pill: [pill.top, pill.left + pill.width / 2, innerWidth / 2],
                    shell: shell.backgroundColor, cursors,
                    page: getComputedStyle(document.body).backgroundColor};""")
        self.assertEqual(geometry["shell"], "rgba(0, 0, 0, 0.45)")
        self.assertEqual(geometry["page"], "rgba(0, 0, 0, 0)")
        self.assertAlmostEqual(geometry["pill"][0], 18, delta=0.5)
        self.assertAlmostEqual(geometry["pill"][1], geometry["pill"][2], delta=1)
        dark_cursor, light_cursor = geometry["cursors"]
        self.assertNotEqual(dark_cursor, light_cursor)
        for cursor in geometry["cursors"]:
            self.assertTrue(cursor.startswith('url("data:image/svg+xml') and cursor.endswith("12 12, crosshair"),
                            cursor)
        # The page's own snapshot of a transparent window is blank: look at the screen.
        where = wait_for(lambda: window_geometry(harness.SELECTOR_TITLE), "the selector on screen")
        s.js_async("for (let i = 0; i < 3; i++) await new Promise(requestAnimationFrame);")
        left, top, right, bottom = (v + o for v, o in zip(geometry["box"], where[:2] * 2))
        yellow = lambda p: near(p, (255, 204, 0), 30)
        # The page has drawn the box; the compositor may still show an older frame.
        width, height, pixel = painted_screen(
            "region-selector", "the selection box with its size label",
            lambda width, height, pixel: any(yellow(pixel(right - 10, y))
                                             for y in range(bottom, min(height, bottom + 60))),
            # The box moved away and back, two frames each: the sheet is damaged anew.
            repaint=lambda: s.js_async("""
                const box = document.querySelector('.region-selection-box');
                const frames = async () => { for (let i = 0; i < 2; i++)
                                               await new Promise(requestAnimationFrame); };
                box.style.left = '301px'; await frames();
                box.style.left = '300px'; await frames();"""))
        # The size label hangs under the box: its right edge on the box's,
        # its lower edge 30 px below the box's.
        label_rows = [y for y in range(bottom, min(height, bottom + 60)) if yellow(pixel(right - 10, y))]
        self.assertTrue(label_rows, "no size label under the box")
        self.assertIn(max(label_rows), (bottom + 29, bottom + 28))
        middle = (min(label_rows) + max(label_rows)) // 2
        label_columns = [x for x in range(right - 120, min(width, right + 20)) if yellow(pixel(x, middle))]
        self.assertIn(max(label_columns), (right - 1, right - 2))
        if before is None:
            self.skipTest("no compositing manager: the sheet cannot show through")
        under = before
        # A point under the dimmed sheet, away from the pill and the box.
        for x, y in ((where[0] + 20, where[1] + where[3] - 20), (where[0] + where[2] // 2, where[1] + where[3] // 2)):
            seen, behind = pixel(x, y), under(x, y)
            self.assertTrue(all(abs(a - round(b * 0.55)) <= 4 for a, b in zip(seen[:3], behind[:3])),
                            (x, y, seen, behind))

    def close_selector(self):
        s = self.s
        s.main()
        try:
            invoke(s, "region_selection_cancelled")
        except AssertionError:
            pass


if __name__ == "__main__":
    unittest.main()
