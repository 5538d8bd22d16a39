"""The main window's stored display preferences in the program's own web
engine: theme and text scale, kept in local storage across restarts."""

import glob
import os
import unittest

import harness
from harness import PageTest

THEME = "trelvanix.theme"
SCALE = "trelvanix.textScale"

# A sheet of the test's own: pixel, clamp(), rem and nested sizes.
TEST_SHEET = """
const style = document.createElement('style');
style.id = 'scale-probe';
style.textContent = `.p13 { font-size: 13px; } .pclamp { font-size: clamp(1rem, 2vw, 2rem); }
  .prem { font-size: 1.2rem; } .pem { font-size: 0.9em; }
  @media all { .pmedia { font-size: 10px; } }
  .pwhole { color: red; }`;
document.head.appendChild(style);
"""
PROBE_SIZES = """
const rules = document.getElementById('scale-probe').sheet.cssRules;
return [rules[0].style.fontSize, rules[1].style.fontSize, rules[2].style.fontSize,
        rules[3].style.fontSize, rules[4].cssRules[0].style.fontSize, rules[5].style.fontSize];
"""
CLAMP = "clamp(1rem, 2vw, 2rem)"


def sizes(s):
    """The probe rules' sizes; pixel sizes as numbers (the engine reads
    "14.30px" back as "14.3px")."""
    return [float(v[:-2]) if v.endswith("px") else v for v in s.js(PROBE_SIZES)]


def theme_state(s):
    return s.js("return [document.documentElement.dataset.theme, localStorage.getItem(arguments[0]),"
                " document.getElementById('theme-icon').textContent,"
                " document.getElementById('theme-button').title];", THEME)


def glyph(theme):
    return ["\u2600", "Usar modo claro"] if theme == "dark" else ["\u263e", "Usar modo escuro"]


def reload_with(s, values):
    """Stores the preferences (None removes one) and reloads the page."""
    s.js("for (const [k, v] of Object.entries(arguments[0])) {"
         " if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); }", values)
    s.reload()
    # The theme is on the document before the first frame; the button shows it
    # once the start-up has applied it (its markup title is "Alternar tema").
    s.wait("return document.documentElement.dataset.theme !== undefined &&"
           " (document.getElementById('theme-button')?.title ?? '').startsWith('Usar modo')",
           "the theme applied")


@harness.skip_unless_runnable
class Theme(PageTest):

    def test_theme_stored_and_followed(self):
        s = self.s
        # Adwaita reports a light preference; an unknown value counts as absent.
        for stored, expected in [(None, "light"), ("dark", "dark"), ("light", "light"),
                                 ("blue", "light"), ("", "light"), ("Dark", "light")]:
            with self.subTest(stored=stored):
                reload_with(s, {THEME: stored})
                self.assertEqual(theme_state(s), [expected, expected] + glyph(expected))
        # Every application stores; the button switches and names the other theme.
        for expected in ["dark", "light", "dark"]:
            s.click("#theme-button")
            self.assertEqual(theme_state(s), [expected, expected] + glyph(expected))

    def test_toggle_without_theme_gives_dark(self):
        s = self.s
        reload_with(s, {THEME: "light"})
        s.js("delete document.documentElement.dataset.theme;")
        s.click("#theme-button")
        self.assertEqual(theme_state(s), ["dark", "dark"] + glyph("dark"))


@harness.skip_unless_runnable
class Storage(unittest.TestCase):
    """Preferences on the program's own origin survive a restart; the system's
    dark preference applies to an empty store."""

    def test_preferences_survive_restart_and_system_dark(self):
        s = harness.Session().start()
        try:
            s.click("#theme-button")  # light (the system's) to dark
            self.assertEqual(theme_state(s)[:2], ["dark", "dark"])
            s.click("#quick-quality")
            s.choose("#text-size-select", "1.3")
            s.restart()
            self.assertEqual(theme_state(s), ["dark", "dark"] + glyph("dark"))
            self.assertEqual(s.js("return [localStorage.getItem(arguments[0]),"
                                  " document.getElementById('text-size-select').value,"
                                  " document.documentElement.dataset.textScale];", SCALE),
                             ["1.3", "1.3", "1.3"])
            # Kept by the web engine in the profile's data folder, on the
            # program's own origin.
            stores = glob.glob(os.path.join(s.profile.data, "*", "localstorage",
                                            "trelvanix_localhost_*.localstorage"))
            self.assertTrue(stores, "no local storage file for trelvanix://localhost")
            # An empty store follows a dark system preference, and stores it.
            s.js("localStorage.clear();")
            s.restart(env={"GTK_THEME": "Adwaita:dark"})
            self.assertEqual(theme_state(s), ["dark", "dark"] + glyph("dark"))
            s.js("localStorage.setItem(arguments[0], 'light');", THEME)
            s.reload()
            s.wait("return document.documentElement.dataset.theme === 'light'", "the stored theme")
        finally:
            s.stop()


@harness.skip_unless_runnable
class TextScale(PageTest):

    def setUp(self):
        super().setUp()
        self.addCleanup(reload_with, self.s, {SCALE: None})

    def test_stored_scale_clamped(self):
        s = self.s
        for stored, expected in [("2", "1.4"), ("0.5", "1"), ("abc", "1.1"), ("0", "1.1"),
                                 ("", "1.1"), (None, "1.1"), ("1.2", "1.2"), ("1.4", "1.4"),
                                 ("1", "1")]:
            with self.subTest(stored=stored):
                reload_with(s, {SCALE: stored})
                s.wait("return document.documentElement.dataset.textScale !== undefined",
                       "the text scale")
                self.assertEqual(s.js("return [document.documentElement.dataset.textScale,"
                                      " document.getElementById('text-size-select').value,"
                                      " localStorage.getItem(arguments[0])];", SCALE),
                                 [expected, expected, stored])

    def choose(self, value):
        self.s.choose("#text-size-select", value)

    def test_rules_scaled_from_their_base(self):
        s = self.s
        reload_with(s, {SCALE: None})
        s.js(TEST_SHEET)
        s.click("#quick-quality")
        for value, size, media in [("1", 13, 10), ("1.1", 14.3, 11), ("1.2", 15.6, 12),
                                   ("1", 13, 10), ("1.4", 18.2, 14)]:
            with self.subTest(value=value):
                self.choose(value)
                self.assertEqual(sizes(s), [size, CLAMP, "1.2rem", "0.9em", media, ""])
        self.choose("1.2")
        self.assertEqual(s.status(), ("Tamanho do texto atualizado", "Escala de 120% aplicada.",
                                      "Acessibilidade"))
        self.assertEqual(s.js("return localStorage.getItem(arguments[0])", SCALE), "1.2")
        # Twenty changes in a row never compound.
        for i in range(20):
            self.choose(["1.3", "1.1", "1.4", "1"][i % 4])
        self.choose("1.2")
        self.assertEqual(sizes(s)[0], 15.6)
        # A rule object made again from the rule's own text keeps its base size.
        s.js("const sheet = document.getElementById('scale-probe').sheet;"
             "const text = sheet.cssRules[0].cssText; sheet.deleteRule(0); sheet.insertRule(text, 0);")
        self.choose("1.1")
        self.assertEqual(sizes(s)[0], 14.3)
        s.click("#close-settings")

    def test_scale_values(self):
        for value, expected in [("2", 1.4), ("0.5", 1), ("abc", 1.1), ("0", 1.1), ("", 1.1),
                                (None, 1.1), ("1.25", 1.25), (1.3, 1.3)]:
            with self.subTest(value=value):
                self.assertEqual(self.s.source_function("main/text_scale.js", "text_scale_value",
                                                        value), expected)


if __name__ == "__main__":
    unittest.main()
