"""Capture modes and source lists on a scripted native side."""

import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from recording_support import (WINDOWS, args_of, calls_named, choose, disabled, hidden,
                               mode, open_main, options, press, reject, resolve, source_box)


@skip_unless_runnable
class SourceLists(PageTest):

    def test_first_start_lists_the_monitors_and_chooses_the_primary(self):
        open_main(self.s)
        self.assertEqual(options(self.s, "#source-select"), [
            ["monitor:101", "Monitor principal · 960 × 1080", False],
            ["monitor:102", "Monitor 2 · 960 × 1080", False]])
        self.assertEqual(source_box(self.s), ("Monitor principal", "Tela inteira"))
        self.assertEqual(self.s.status(), ("Pronto para gravar",
                                           "Confira as opções antes de começar.", "Pronto"))
        self.assertEqual(self.s.text("#mode-subheading"),
                         "Escolha o monitor. Não é necessário manter uma pré-visualização aberta.")

    def test_lists_are_kept_per_mode_and_each_visit_chooses_the_first_entry(self):
        open_main(self.s)
        choose(self.s, "#source-select", "monitor:102")
        wait_for(lambda: source_box(self.s)[0] == "Monitor 2", "the second monitor chosen")
        mode(self.s, "Janela")
        wait_for(lambda: source_box(self.s) == ("Editor <b>de</b> texto", "Janela específica"),
                 "the first window")
        # Titles are text, never markup; an empty detail lists the name alone.
        self.assertEqual([o[1] for o in options(self.s, "#source-select")],
                         ["Editor <b>de</b> texto · 800 × 600", "Terminal"])
        self.assertEqual(self.s.text("#source-selection-title"), "Escolha a janela para gravar")
        mode(self.s, "Tela")
        wait_for(lambda: source_box(self.s) == ("Monitor principal", "Tela inteira"),
                 "the primary monitor again")
        self.assertEqual(len(calls_named(self.s, "list_monitors")), 1)
        self.assertEqual(self.s.status()[0], "Pronto para gravar")
        # Região keeps a list of its own: its first visit asks again.
        mode(self.s, "Região")
        wait_for(lambda: len(calls_named(self.s, "list_monitors")) == 2, "the Região list")
        # Atualizar asks again although a list is cached.
        mode(self.s, "Janela")
        press(self.s, "#refresh-sources")
        wait_for(lambda: len(calls_named(self.s, "list_windows")) == 2, "a forced list")

    def test_janela_on_a_wayland_desktop_says_which_windows_it_lists(self):
        windows = "Somente a janela selecionada será enviada para o vídeo."
        wayland = ("Neste desktop Wayland, a lista mostra só as janelas de programas X11. "
                   "Para gravar as outras janelas, use Tela ou Área.")
        for session, text in (("x11", windows), ("wayland", wayland)):
            with self.subTest(session):
                open_main(self.s, {"ping": resolve({
                    "name": "Trelvanix", "version": "2.0.0", "phase": "native-webcam-overlay",
                    "session": session})})
                mode(self.s, "Janela")
                wait_for(lambda: source_box(self.s)[0] == "Editor <b>de</b> texto",
                         "the first window")
                self.assertEqual(self.s.text("#source-selection-description"), text)
                # Only Janela: a monitor is recorded whole on either desktop.
                mode(self.s, "Tela")
                wait_for(lambda: source_box(self.s)[0] == "Monitor principal", "the monitor")
                self.assertEqual(self.s.text("#source-selection-description"),
                                 "Tudo que aparecer no monitor selecionado será incluído.")

    def test_empty_and_failed_lists(self):
        cases = [
            ("Janela", {"list_windows": resolve([])}, "Nenhuma janela encontrada",
             ("Nenhuma fonte", "Janela específica"), None),
            ("Tela", {"list_monitors": reject("Não foi possível enumerar os monitores.")},
             "Nenhum monitor encontrado", ("Nenhuma fonte", "Tela inteira"),
             ("Não foi possível carregar a fonte", "Não foi possível enumerar os monitores.",
              "Erro")),
        ]
        for key, answers, empty_text, box, message in cases:
            with self.subTest(key):
                open_main(self.s, answers)
                mode(self.s, key)
                wait_for(lambda: options(self.s, "#source-select") == [["", empty_text, True]],
                         "the empty text")
                self.assertTrue(disabled(self.s, "#source-select"))
                wait_for(lambda: source_box(self.s) == box, "the empty source box")
                if message:
                    self.assertEqual(self.s.status(), message)
                # An empty list is not cached: the next visit asks again.
                command = "list_windows" if key == "Janela" else "list_monitors"
                before = len(calls_named(self.s, command))
                mode(self.s, "Apresentação")
                mode(self.s, key)
                wait_for(lambda: len(calls_named(self.s, command)) == before + 1, "a new list")
                press(self.s, "#record-button")
                wait_for(lambda: self.s.status()[0] == "Nenhuma fonte selecionada",
                         "the refusal")
                self.assertEqual(self.s.status(), (
                    "Nenhuma fonte selecionada",
                    "Escolha um monitor ou janela antes de iniciar a gravação.", "Fonte ausente"))
                self.assertEqual(calls_named(self.s, "start_recording"), [])

    def test_validation_refusals_of_the_other_modes(self):
        open_main(self.s)
        mode(self.s, "Apresentação")
        wait_for(lambda: source_box(self.s) == ("Nenhum arquivo", "Arquivo de apresentação"),
                 "the presentation box")
        self.assertTrue(hidden(self.s, "#change-source-button"))
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Escolha uma apresentação", "the refusal")
        self.assertEqual(self.s.status()[2], "Aguardando arquivo")
        mode(self.s, "Região")
        wait_for(lambda: source_box(self.s) == ("Monitor principal", "Área personalizada"),
                 "the region box")
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Selecione a área da tela", "the refusal")
        self.assertEqual(self.s.status()[1:],
                         ("Clique em “Selecionar área na tela” antes de gravar.",
                          "Área não definida"))
        open_main(self.s, {"list_monitors": resolve([])})
        mode(self.s, "Região")
        wait_for(lambda: options(self.s, "#region-monitor-select")
                 == [["", "Nenhum monitor encontrado", True]], "the empty monitor list")
        press(self.s, "#record-button")
        wait_for(lambda: self.s.status()[0] == "Nenhum monitor disponível", "the refusal")
        self.assertEqual(calls_named(self.s, "start_recording"), [])

    def test_a_late_list_is_applied_only_to_its_own_mode(self):
        open_main(self.s, {"list_windows": resolve(WINDOWS, delay=1500)})
        mode(self.s, "Janela")
        mode(self.s, "Tela")
        wait_for(lambda: calls_named(self.s, "list_windows")[0]["outcome"], "the late window list")
        self.assertEqual(options(self.s, "#source-select")[0][0], "monitor:101")
        self.assertEqual(source_box(self.s), ("Monitor principal", "Tela inteira"))
        press(self.s, "#record-button")
        wait_for(lambda: calls_named(self.s, "start_recording"), "the start")
        self.assertEqual(args_of(self.s, "start_recording")[0]["sourceKind"], "monitor")
        self.assertEqual(args_of(self.s, "start_recording")[0]["sourceId"], "monitor:101")
        # Back in Janela the cached list serves at once.
        press(self.s, "#stop-button")
        wait_for(lambda: calls_named(self.s, "stop_recording"), "the stop")
        mode(self.s, "Janela")
        wait_for(lambda: source_box(self.s)[0] == "Editor <b>de</b> texto", "the cached windows")
        self.assertEqual(len(calls_named(self.s, "list_windows")), 1)

    def test_leaving_region_hides_the_outline(self):
        open_main(self.s)
        hidden = len(calls_named(self.s, "hide_region_outline"))
        # Calls reach the bridge in order: once the hide of a later mode has
        # come, a hide that Região sent would have come before it.
        for key in ("Janela", "Tela", "Região", "Apresentação"):
            mode(self.s, key)
            wait_for(lambda: self.s.js("return document.querySelector("
                                       "'.mode-button.active').dataset.source;") == key,
                     "the mode %s" % key)
            if key != "Região":
                hidden += 1
                wait_for(lambda: len(calls_named(self.s, "hide_region_outline")) >= hidden,
                         "the outline hidden %d times" % hidden)
            self.assertEqual(len(calls_named(self.s, "hide_region_outline")), hidden, key)


if __name__ == "__main__":
    unittest.main()
