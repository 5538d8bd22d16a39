"""Region selection: the main page's side on a scripted native side, and the
selector page's own logic (loaded in the main window with a scripted bridge)."""

import json
import time
import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from recording_support import (args_of, calls_named, choose, disabled, ensure_selector_layout,
                               hidden, mode, open_main, press, region_box, reject, resolve,
                               select_area, source_box)

# The selector's own lifetime; the main page waits a little longer.
SELECTOR_LIFETIME = 20


@skip_unless_runnable
class RegionOnTheMainPage(PageTest):

    def test_no_monitor_and_outside_the_shell(self):
        open_main(self.s, {"list_monitors": resolve([])})
        mode(self.s, "Região")
        wait_for(lambda: disabled(self.s, "#region-monitor-select"), "the empty monitor list")
        before = len(self.s.call_names())
        press(self.s, "#select-region-button")
        wait_for(lambda: self.s.status()[0] == "Nenhum monitor selecionado", "the refusal")
        self.assertEqual(self.s.status()[1:], ("Escolha o monitor antes de selecionar a área.",
                                               "Fonte ausente"))
        self.assertEqual(len(self.s.call_names()), before)

        self.s.load_case({"bridge": "absent"})
        wait_for(lambda: self.s.text("#record-title") == "Pronto para gravar", "the page")
        # Without the shell there is no monitor to draw on either.
        mode(self.s, "Região")
        press(self.s, "#select-region-button")
        wait_for(lambda: self.s.status()[0] == "Nenhum monitor selecionado", "the refusal")
        self.assertFalse(disabled(self.s, "#select-region-button"))

    def test_opening_accepting_refusing_and_clearing(self):
        open_main(self.s, {"open_region_selector": [reject("O monitor selecionado não foi encontrado."),
                                                    resolve(True)],
                           "show_region_outline": [resolve(True),
                                                   reject("O contorno da área está indisponível.")]})
        mode(self.s, "Região")
        wait_for(lambda: not hidden(self.s, "#region-mode-panel"), "the region panel")
        press(self.s, "#select-region-button")
        wait_for(lambda: self.s.status()[0] == "Seleção de área indisponível", "the failure")
        self.assertEqual(self.s.status()[1:], ("O monitor selecionado não foi encontrado.", "Área"))
        self.assertEqual(region_box(self.s), ["!", False, "Não foi possível abrir a seleção de área",
                                              "O monitor selecionado não foi encontrado."])
        self.assertFalse(disabled(self.s, "#select-region-button"))

        choose(self.s, "#region-monitor-select", "monitor:102")
        press(self.s, "#select-region-button")
        wait_for(lambda: len(calls_named(self.s, "open_region_selector")) == 2, "the opening")
        self.assertEqual(args_of(self.s, "open_region_selector")[1], {"sourceId": "monitor:102"})
        self.assertEqual(region_box(self.s), ["…", False, "Selecione a área",
                                              "Arraste na tela e pressione Esc para cancelar."])
        self.assertTrue(disabled(self.s, "#select-region-button"))
        # The monitor stays fixed while its selector is open.
        self.assertTrue(disabled(self.s, "#region-monitor-select"))
        choose(self.s, "#region-monitor-select", "monitor:101")
        self.assertEqual(self.s.js("return document.querySelector('#region-monitor-select').value;"),
                         "monitor:102")

        # Unusable payloads only enable the button again.
        for payload in ({"x": 0, "y": 0, "width": 0, "height": 0.5}, {"x": 0, "y": 0, "width": 0.5},
                        None):
            self.s.js("document.querySelector('#select-region-button').disabled = true;")
            self.s.emit("trelvanix-region-selected", payload)
            wait_for(lambda: not disabled(self.s, "#select-region-button"), "the button")
            self.assertEqual(source_box(self.s), ("Monitor 2", "Área personalizada"))
        self.assertEqual(calls_named(self.s, "show_region_outline"), [])

        crop = {"x": 0.25, "y": 0.5, "width": 0.5, "height": 0.333}
        self.s.emit("trelvanix-region-selected", crop)
        wait_for(lambda: source_box(self.s) == ("Área definida", "50% × 33% do monitor"),
                 "the accepted area")
        self.assertEqual(region_box(self.s)[1:], [True, "Área selecionada", "50% × 33% do monitor"])
        self.assertFalse(hidden(self.s, "#clear-region-button"))
        wait_for(lambda: calls_named(self.s, "show_region_outline"), "the outline")
        self.assertEqual(args_of(self.s, "show_region_outline"),
                         [{"sourceId": "monitor:102", "crop": crop}])

        # A refused outline keeps the area.
        self.s.emit("trelvanix-region-selected", {"x": 0, "y": 0, "width": 0.125, "height": 1})
        wait_for(lambda: self.s.status()[0] == "Área selecionada, mas sem contorno", "the warning")
        self.assertEqual(self.s.status()[1:], ("O contorno da área está indisponível.", "Atenção"))
        self.assertEqual(source_box(self.s), ("Área definida", "13% × 100% do monitor"))

        press(self.s, "#clear-region-button")
        wait_for(lambda: self.s.status()[0] == "Área desmarcada", "the cleared area")
        self.assertEqual(self.s.status()[1:], (
            "Você pode selecionar outra área ou escolher outro modo de gravação.", "Pronto"))
        self.assertEqual(region_box(self.s), ["＋", False, "Nenhuma área selecionada",
                                              "Clique no botão acima para definir a área."])
        self.assertTrue(hidden(self.s, "#clear-region-button"))
        self.assertEqual(source_box(self.s), ("Monitor 2", "Área personalizada"))
        self.assertEqual(self.s.call_names()[-1], "hide_region_outline")

    def test_a_cancel_keeps_the_area_chosen_before_and_shows_it(self):
        open_main(self.s)
        crop = {"x": 0.1, "y": 0.2, "width": 0.3, "height": 0.4}
        select_area(self.s, crop, monitor="monitor:102")
        press(self.s, "#select-region-button")
        wait_for(lambda: len(calls_named(self.s, "open_region_selector")) == 2, "the opening")
        self.s.emit("trelvanix-region-cancelled", None)
        wait_for(lambda: not disabled(self.s, "#select-region-button"), "the button")
        self.assertEqual(source_box(self.s), ("Área definida", "30% × 40% do monitor"))
        self.assertEqual(region_box(self.s)[1:], [True, "Área selecionada", "30% × 40% do monitor"])
        self.assertFalse(disabled(self.s, "#region-monitor-select"))
        press(self.s, "#record-button")
        wait_for(lambda: calls_named(self.s, "start_recording"), "the start")
        self.assertEqual(args_of(self.s, "start_recording")[0]["crop"], crop)
        self.assertEqual(args_of(self.s, "start_recording")[0]["sourceId"], "monitor:102")

    def test_the_area_stays_with_its_monitor(self):
        open_main(self.s)
        crop = {"x": 0.5, "y": 0.5, "width": 0.25, "height": 0.25}
        select_area(self.s, crop, monitor="monitor:102")
        # Leaving for Apresentação and coming back keeps monitor and area.
        mode(self.s, "Apresentação")
        mode(self.s, "Região")
        wait_for(lambda: not hidden(self.s, "#region-mode-panel"), "the region panel")
        self.assertEqual(self.s.js("return document.querySelector('#region-monitor-select').value;"),
                         "monitor:102")
        self.assertEqual(source_box(self.s), ("Área definida", "25% × 25% do monitor"))
        press(self.s, '.mode-button[data-source="Região"]')
        time.sleep(0.3)
        self.assertEqual(self.s.js("return document.querySelector('#region-monitor-select').value;"),
                         "monitor:102")

        # Tela drops the area, and the region panel no longer shows it.
        mode(self.s, "Tela")
        wait_for(lambda: source_box(self.s) == ("Monitor principal", "Tela inteira"), "Tela")
        mode(self.s, "Região")
        wait_for(lambda: not hidden(self.s, "#region-mode-panel"), "the region panel")
        self.assertEqual(source_box(self.s), ("Monitor 2", "Área personalizada"))
        self.assertEqual(region_box(self.s), ["＋", False, "Nenhuma área selecionada",
                                              "Clique no botão acima para começar."])
        self.assertTrue(hidden(self.s, "#clear-region-button"))

        # A change of monitor drops an area too.
        select_area(self.s, crop)
        choose(self.s, "#region-monitor-select", "monitor:101")
        wait_for(lambda: source_box(self.s) == ("Monitor principal", "Área personalizada"),
                 "the other monitor")
        self.assertEqual(region_box(self.s)[2], "Nenhuma área selecionada")

    def test_a_selection_outside_region_is_ignored(self):
        open_main(self.s)
        mode(self.s, "Região")
        press(self.s, "#select-region-button")
        wait_for(lambda: calls_named(self.s, "open_region_selector"), "the opening")
        mode(self.s, "Janela")
        wait_for(lambda: source_box(self.s)[1] == "Janela específica", "Janela")
        self.s.emit("trelvanix-region-selected", {"x": 0, "y": 0, "width": 0.5, "height": 0.5})
        time.sleep(0.3)
        self.assertEqual(source_box(self.s), ("Editor <b>de</b> texto", "Janela específica"))
        self.assertEqual(calls_named(self.s, "show_region_outline"), [])
        press(self.s, "#record-button")
        wait_for(lambda: calls_named(self.s, "start_recording"), "the start")
        start = args_of(self.s, "start_recording")[0]
        self.assertEqual((start["sourceKind"], start["sourceId"], start["crop"]),
                         ("window", "window:7001", None))
        self.assertFalse(disabled(self.s, "#select-region-button"))

    def test_the_button_comes_back_after_the_selector_lifetime(self):
        open_main(self.s)
        mode(self.s, "Região")
        press(self.s, "#select-region-button")
        wait_for(lambda: calls_named(self.s, "open_region_selector"), "the opening")
        opened = time.monotonic()
        self.assertTrue(disabled(self.s, "#select-region-button"))
        wait_for(lambda: not disabled(self.s, "#select-region-button"),
                 "the button after the selector's lifetime", timeout=SELECTOR_LIFETIME + 60)
        self.assertGreaterEqual(time.monotonic() - opened, SELECTOR_LIFETIME - 1)
        self.assertFalse(disabled(self.s, "#region-monitor-select"))
        self.assertEqual(region_box(self.s)[2], "Nenhuma área selecionada")


SELECTOR_CASE = {"forward": False, "label": "region-selector", "answers": {
    "region_selection_completed": {"resolve": True},
    "region_selection_cancelled": {"resolve": True},
    "plugin:window|close": {"resolve": None},
}}


@skip_unless_runnable
class SelectorPage(PageTest):
    """The selector page in the main window, whose close is scripted away, so
    each case reloads it fresh."""

    def open_selector(self, theme=None, answers=None):
        s = self.s
        base = s.js("return location.origin;")
        case = dict(SELECTOR_CASE, answers=dict(SELECTOR_CASE["answers"], **(answers or {})))
        s.js("sessionStorage.setItem('trelvanix.test.case', arguments[0]);"
             "if (arguments[1] === null) localStorage.removeItem('trelvanix.theme');"
             "else localStorage.setItem('trelvanix.theme', arguments[1]);",
             json.dumps(case), theme)
        # Before the page loads: its own timer starts after this.
        self.opened = time.monotonic()
        s.driver.get(base + "/region-selector.html")
        wait_for(lambda: s.js("return !!document.getElementById('region-overlay');"),
                 "the selector page")
        ensure_selector_layout(s)

    def reports(self):
        return [c for c in self.s.call_names()
                if c in ("region_selection_completed", "region_selection_cancelled")]

    def drag(self, start, end, steps=4):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        overlay = self.s.driver.find_element(By.ID, "region-overlay")
        rect = self.s.js("const r = document.getElementById('region-overlay')"
                         ".getBoundingClientRect(); return [r.width, r.height];")
        # Offsets from the overlay's centre (WebDriver's origin for an element).
        cx, cy = rect[0] / 2, rect[1] / 2
        chain = ActionChains(self.s.driver, duration=20)
        chain.move_to_element_with_offset(overlay, int(start[0] - cx), int(start[1] - cy))
        chain.click_and_hold()
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i / steps
            y = start[1] + (end[1] - start[1]) * i / steps
            chain.move_to_element_with_offset(overlay, int(round(x - cx)), int(round(y - cy)))
        chain.release()
        chain.perform()
        return rect

    def setUp(self):
        # The main window shows the selector page from the first case on.
        self.s = self.session
        if not hasattr(type(self), "handle"):
            type(self).handle = self.s.main()
        self.s.driver.switch_to.window(type(self).handle)

    def test_markup_and_theme(self):
        for stored, theme in (("light", "light"), ("dark", "dark"), (None, "dark")):
            with self.subTest(stored=stored):
                self.open_selector(theme=stored)
                self.assertEqual(self.s.js("return document.documentElement.dataset.theme;"), theme)
        self.assertEqual(self.s.driver.title, "Selecionar área - Trelvanix")
        self.assertEqual(self.s.text(".region-selector-instructions strong"), "Selecione a área")
        self.assertEqual(self.s.text(".region-selector-instructions span"),
                         "Arraste para definir a área de gravação. Pressione Esc para cancelar.")
        self.assertEqual(self.s.text("#cancel-region-selection"), "Cancelar")
        self.assertEqual(self.s.js("return document.activeElement.id;"), "region-overlay")

    def test_a_drag_answers_fractions_of_the_monitor(self):
        self.open_selector()
        width, height = self.drag((100, 120), (300, 220))
        wait_for(lambda: self.reports(), "the report")
        self.assertEqual(self.reports(), ["region_selection_completed"])
        crop = [c for c in self.s.calls() if c["cmd"] == "region_selection_completed"][0]["args"]["crop"]
        self.assertAlmostEqual(crop["x"], 100 / width, delta=1.5 / width)
        self.assertAlmostEqual(crop["y"], 120 / height, delta=1.5 / height)
        self.assertAlmostEqual(crop["width"], 200 / width, delta=1.5 / width)
        self.assertAlmostEqual(crop["height"], 100 / height, delta=1.5 / height)
        self.assertEqual(self.s.js("return document.querySelector('.region-selection-box')"
                                   ".dataset.size;"), "200 × 100")
        wait_for(lambda: "plugin:window|close" in self.s.call_names(True), "the close")
        # Nothing more is sent: not on Escape, nor at the page's 20 s.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ActionChains(self.s.driver).send_keys(Keys.ESCAPE).perform()
        time.sleep(0.3)
        self.assertEqual(self.reports(), ["region_selection_completed"])

    def test_the_sixteen_pixel_rule(self):
        cases = [((200, 200), (215, 500), "region_selection_cancelled", None),
                 ((200, 200), (216, 216), "region_selection_completed", 16),
                 ((300, 300), (300, 300), "region_selection_cancelled", None)]
        for start, end, report, side in cases:
            with self.subTest(end=end):
                self.open_selector()
                width, _ = self.drag(start, end, steps=1 if start == end else 4)
                wait_for(lambda: self.reports(), "the report")
                self.assertEqual(self.reports(), [report])
                if side:
                    crop = [c for c in self.s.calls()
                            if c["cmd"] == report][0]["args"]["crop"]
                    self.assertAlmostEqual(crop["width"], side / width, delta=1e-9)

    def test_a_box_past_the_edge_is_cut_to_the_monitor(self):
        self.open_selector()
        # The box as drawn when the captured pointer left the sheet.
        rect = self.s.js_async(
            "const o = document.getElementById('region-overlay');"
            "const r = o.getBoundingClientRect();"
            "const fire = (type, x, y) => o.dispatchEvent(new PointerEvent(type,"
            " {bubbles: true, clientX: x, clientY: y, pointerId: 1, isPrimary: true}));"
            "fire('pointerdown', r.width - 100, r.height - 50);"
            "fire('pointermove', r.width + 300, r.height + 200);"
            "fire('pointerup', r.width + 300, r.height + 200);"
            "return [r.width, r.height];")
        wait_for(lambda: self.reports(), "the report")
        crop = [c for c in self.s.calls()
                if c["cmd"] == "region_selection_completed"][0]["args"]["crop"]
        width, height = rect
        self.assertAlmostEqual(crop["x"], (width - 100) / width, delta=1e-9)
        self.assertAlmostEqual(crop["y"], (height - 50) / height, delta=1e-9)
        self.assertAlmostEqual(crop["x"] + crop["width"], 1, delta=1e-9)
        self.assertAlmostEqual(crop["y"] + crop["height"], 1, delta=1e-9)

    def test_every_way_of_giving_up_sends_one_cancel(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        ways = {
            "Escape": lambda: ActionChains(self.s.driver).send_keys(Keys.ESCAPE).perform(),
            "Cancelar": lambda: self.s.click("#cancel-region-selection"),
            "pointer cancel": lambda: self.s.js(
                "window.dispatchEvent(new PointerEvent('pointercancel'));"),
        }
        for name, act in ways.items():
            with self.subTest(name):
                self.open_selector()
                act()
                wait_for(lambda: self.reports(), "the cancel")
                # A second way, after the first, sends nothing.
                ActionChains(self.s.driver).send_keys(Keys.ESCAPE).perform()
                self.s.js("document.getElementById('cancel-region-selection').click();")
                time.sleep(0.3)
                self.assertEqual(self.reports(), ["region_selection_cancelled"])
                self.assertIn("plugin:window|close", self.s.call_names(True))

    def test_the_page_gives_up_after_twenty_seconds(self):
        self.open_selector(answers={"plugin:window|close": {"reject": "fechar recusado"}})
        # A drag still running when the time is up is cut off.
        self.s.js("const o = document.getElementById('region-overlay');"
                  "o.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true,"
                  " clientX: 10, clientY: 10, pointerId: 1}));"
                  "o.dispatchEvent(new PointerEvent('pointermove', {bubbles: true,"
                  " clientX: 200, clientY: 200, pointerId: 1}));"
                  "window.close = () => { window.__closedByPage = true; };")
        wait_for(lambda: self.reports(), "the page's own time-out", timeout=SELECTOR_LIFETIME + 60)
        self.assertGreaterEqual(time.monotonic() - self.opened, SELECTOR_LIFETIME - 0.5)
        self.assertEqual(self.reports(), ["region_selection_cancelled"])
        wait_for(lambda: self.s.js("return window.__closedByPage === true;"),
                 "the page's own close after the bridge refused")
        self.s.js("document.getElementById('region-overlay').dispatchEvent(new PointerEvent("
                  "'pointerup', {bubbles: true, clientX: 200, clientY: 200, pointerId: 1}));")
        time.sleep(0.3)
        self.assertEqual(self.reports(), ["region_selection_cancelled"])


if __name__ == "__main__":
    unittest.main()
