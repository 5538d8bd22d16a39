"""The presentation player in the program's own web engine: files chosen in
#presentation-file (WebDriver's file upload), on a scripted native side."""

import os
import tempfile
import time
import unittest

from harness import PageTest, skip_unless_runnable, wait_for
from presentation_support import action, choose_file, counter, make_files, stage_state
from recording_support import mode, open_main

# The slide box and the table cells may be off by rounding of the scaled slide.
EDGE = 1.5


def open_stage(s):
    open_main(s)
    mode(s, "Apresentação")
    wait_for(lambda: not s.js("return document.getElementById('presentation-mode-panel').hidden;"),
             "the presentation panel")
    # Every Worker the page makes, and whether it answers.
    s.js("""
        window.__workers = [];
        const Base = window.Worker;
        window.Worker = class extends Base {
          constructor(url, options) {
            super(url, options);
            const entry = {url: String(url), type: options && options.type, messages: 0};
            window.__workers.push(entry);
            this.addEventListener('message', () => { entry.messages += 1; });
            this.entry = entry;
          }
          terminate() { this.entry.terminated = true; super.terminate(); }
        };""")


def opened(s, path, title="Apresentação pronta"):
    s.js("document.getElementById('record-title').textContent = '';")
    choose_file(s, path)
    name = os.path.basename(path)
    return wait_for(lambda: s.status() if s.status()[:2] == (title, name) or
                    s.status()[0] in ("Não foi possível abrir o arquivo", title) else None,
                    "the status after opening %s (now %r)" % (name, s.status()))


def pdf_canvas(s):
    return s.js("""
        const c = document.getElementById('pdf-canvas');
        const stage = document.getElementById('presentation-stage');
        const band = c.getContext('2d').getImageData(Math.floor(c.width / 2), 2, 1, 1).data;
        return {bw: c.width, bh: c.height, cw: parseFloat(c.style.width), ch: parseFloat(c.style.height),
                sw: stage.clientWidth, sh: stage.clientHeight, ratio: window.devicePixelRatio || 1,
                band: Array.from(band)};""")


def expected_canvas(width, height, box):
    fit = min(box["sw"] / width, box["sh"] / height)
    scale = max(fit, 0.1)
    ratio = max(box["ratio"], 1)
    return (int(width * scale * ratio), int(height * scale * ratio), int(width * scale),
            int(height * scale))


@skip_unless_runnable
class PresentationPlayer(PageTest):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="trelvanix-presentation-")
        cls.files = make_files(cls.folder)
        super().setUpClass()

    def setUp(self):
        super().setUp()
        open_stage(self.s)

    # ---- PDF ----

    def test_pdf_pages_counter_ends_and_worker(self):
        s = self.s
        self.assertEqual(opened(s, self.files["pdf"]), ("Apresentação pronta", "Aula.PDF", "Pronto"))
        self.assertEqual(counter(s), "1 / 3")
        self.assertEqual(stage_state(s), {"shown": ["pdf-canvas"], "empty": False, "controls": True,
                                          "play": "▶"})
        self.assertEqual(s.text("#source-status-title"), "Aula.PDF")
        # pdf.js runs in a real worker: the built module from the embedded
        # assets, which answered; no fallback onto the page's thread.
        workers = s.js("return window.__workers;")
        self.assertEqual(len(workers), 1, workers)
        self.assertRegex(workers[0]["url"], r"^/assets/pdf\.worker\.min-[\w-]{8}\.mjs$")
        self.assertEqual(workers[0]["type"], "module")
        self.assertGreater(workers[0]["messages"], 0)
        self.assertFalse([l for l in s.console() if "fake worker" in l["text"]])

        pages = [(612, 792), (792, 612), (600, 800)]
        box = pdf_canvas(s)
        self.assertEqual((box["bw"], box["bh"], box["cw"], box["ch"]), expected_canvas(*pages[0], box))
        # The page's own top band (0.1 0.2 0.5) is drawn.
        for got, want in zip(box["band"][:3], (25.5, 51, 127.5)):
            self.assertLessEqual(abs(got - want), 2, box["band"])

        steps = [("next", "2 / 3", 1), ("next", "3 / 3", 2), ("next", "3 / 3", 2),
                 ("previous", "2 / 3", 1), ("previous", "1 / 3", 0), ("previous", "1 / 3", 0)]
        for control, text, page_index in steps:
            with self.subTest(control=control, expected=text):
                action(s, control)
                wait_for(lambda: counter(s) == text and pdf_canvas(s)["cw"] ==
                         expected_canvas(*pages[page_index], pdf_canvas(s))[2],
                         "%s after %s (now %s)" % (text, control, counter(s)))

        # Steps faster than a page draws: the canvas and the counter end on the
        # page asked for last, and no render is refused for a busy canvas.
        s.js("for (const a of ['next', 'next', 'previous', 'next', 'previous'])"
             " document.querySelector('[data-presentation-action=\"' + a + '\"]').click();")
        wait_for(lambda: counter(s) == "2 / 3", "the counter after a burst of steps")
        time.sleep(0.5)
        box = pdf_canvas(s)
        self.assertEqual(counter(s), "2 / 3")
        self.assertEqual((box["cw"], box["ch"]), expected_canvas(*pages[1], box)[2:])
        self.assertFalse([l for l in s.console("error") if "PDF" in l["text"]])

        # The fit on a given stage: page 3 is 600 x 800; on 900 x 700 at scale
        # 0.875, on 40 x 50 at the floor 0.1, not at the fit 0.0625.
        action(s, "next")
        wait_for(lambda: counter(s) == "3 / 3", "page 3")
        for stage, display in (((900, 700), (525, 700)), ((40, 50), (60, 80))):
            with self.subTest(stage=stage):
                s.js("const st = document.getElementById('presentation-stage');"
                     "st.style.cssText = `box-sizing: content-box; flex: none; padding: 0;"
                     " width: ${arguments[0]}px; height: ${arguments[1]}px;`;", *stage)
                self.assertEqual(s.js("const st = document.getElementById('presentation-stage');"
                                      "return [st.clientWidth, st.clientHeight];"), list(stage))
                action(s, "next")  # the last page, drawn again
                ratio = pdf_canvas(s)["ratio"]
                expected = (int(display[0] * ratio), int(display[1] * ratio)) + display
                wait_for(lambda: (pdf_canvas(s)["bw"], pdf_canvas(s)["bh"], pdf_canvas(s)["cw"],
                                  pdf_canvas(s)["ch"]) == expected,
                         "the canvas %r (now %r)" % (expected, pdf_canvas(s)))
        s.js("document.getElementById('presentation-stage').style.cssText = '';")

    def test_the_stage_is_never_left_empty_while_files_open_and_pages_turn(self):
        """Looked at in every frame the engine paints: once the empty state
        goes, the stage shows a drawn page or slide (a PDF canvas with the
        page's pixels, the deck's slide or its error), through the first page,
        page turns of pages of other sizes, full screen in and out, and a deck
        opened after it."""
        s = self.s
        s.js("""
            window.__stageProbe = {frames: 0, faults: [], running: true};
            const probe = window.__stageProbe;
            const look = () => {
              if (!probe.running) return;
              probe.frames += 1;
              const q = (id) => document.getElementById(id);
              const shown = [...document.querySelectorAll('#presentation-stage .presentation-media')]
                .filter((e) => !e.hidden).map((e) => e.id);
              let fault = null;
              if (!q('presentation-empty').hidden) {
                fault = null;
              } else if (shown.length !== 1) {
                fault = 'shown: ' + shown.join(',');
              } else if (shown[0] === 'pdf-canvas') {
                const c = q('pdf-canvas');
                const pixel = c.width && c.height
                  ? c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data : [0, 0, 0, 0];
                if (pixel[3] === 0) fault = 'an empty canvas ' + c.width + 'x' + c.height;
              } else if (shown[0] === 'pptx-host' &&
                         !q('pptx-host').querySelector('.pptxv-stage-wrap > svg, .pptxv-error')) {
                fault = 'a deck with no slide';
              }
              if (fault && probe.faults.length < 20) probe.faults.push(probe.frames + ': ' + fault);
              requestAnimationFrame(look);
            };
            requestAnimationFrame(look);""")
        pages = [(612, 792), (792, 612), (600, 800)]
        opened(s, self.files["pdf"])
        for control, text in (("next", "2 / 3"), ("next", "3 / 3"), ("previous", "2 / 3"),
                              ("previous", "1 / 3"), ("next", "2 / 3")):
            action(s, control)
            wait_for(lambda: counter(s) == text, "%s after %s" % (text, control))
        for enter in (True, False):
            action(s, "fullscreen", user=True)
            wait_for(lambda: s.js("return !!document.fullscreenElement;") == enter, "full screen")
            # Drawn again for the new size of the stage.
            wait_for(lambda: pdf_canvas(s)["cw"] == expected_canvas(*pages[1], pdf_canvas(s))[2],
                     "the page fitted again")
        opened(s, self.files["pptx"])
        wait_for(lambda: counter(s) == "1 / 4", "the deck loaded")
        for text in ("2 / 4", "3 / 4"):
            action(s, "next")
            wait_for(lambda: counter(s) == text, text)
        probe = s.js("window.__stageProbe.running = false; return window.__stageProbe;")
        self.assertGreater(probe["frames"], 0)
        self.assertEqual(probe["faults"], [], "of %d frames" % probe["frames"])

    def test_play_advances_every_five_seconds_and_stops_at_the_last_page(self):
        s = self.s
        opened(s, self.files["pdf"])
        # The page's own timer: the instant play started it and the instant of
        # each of its turns, on the page's clock, with the play face each turn
        # leaves. A redraw comes later than its turn on a loaded machine.
        s.js("""
            window.__play = {started: null, turns: []};
            const base = window.setInterval;
            window.setInterval = (fn, ms, ...rest) => {
              window.__play.started = performance.now();
              return base((...a) => {
                const at = performance.now();
                fn(...a);
                window.__play.turns.push({at, face: document.querySelector(
                  '[data-presentation-action="play"]').textContent});
              }, ms, ...rest);
            };
            try {
              document.querySelector('[data-presentation-action="play"]').click();
            } finally {
              window.setInterval = base;
            }""")
        play = lambda: s.js("return window.__play;")
        self.assertIsNotNone(play()["started"], "play started no timer")
        self.assertEqual(stage_state(s)["play"], "Ⅱ")
        wait_for(lambda: counter(s) == "2 / 3", "the first advance", timeout=30, interval=0.02)
        wait_for(lambda: counter(s) == "3 / 3", "the second advance", timeout=30, interval=0.02)
        # The turn that finds the last page stops the play (a slow redraw of
        # the last page may show it only after that turn: the faces each turn
        # left tell that the play ran until then).
        wait_for(lambda: stage_state(s)["play"] == "▶", "the end of the auto-advance", timeout=30,
                 interval=0.02)
        started, turns = play()["started"], play()["turns"]
        self.assertEqual([t["face"] for t in turns], ["Ⅱ", "Ⅱ", "▶"], turns)
        # Turn k comes k times 5 s after play at the earliest (a late turn may
        # bring the next one closer); 1 ms for the page clock's resolution.
        for k, turn in enumerate(turns, 1):
            self.assertGreaterEqual(turn["at"] - started, 5000 * k - 1, (k, started, turns))
        self.assertEqual(counter(s), "3 / 3")
        # A step while it runs stops it.
        action(s, "previous")
        action(s, "play")
        self.assertEqual(stage_state(s)["play"], "Ⅱ")
        action(s, "previous")
        self.assertEqual(stage_state(s)["play"], "▶")
        wait_for(lambda: counter(s) == "1 / 3", "the step back")

    # ---- PowerPoint ----

    def slide_geometry(self):
        return self.s.js("""
            const stage = document.getElementById('presentation-stage').getBoundingClientRect();
            const svg = document.querySelector('#pptx-host svg');
            const r = svg.getBoundingClientRect();
            const cells = [...svg.querySelectorAll('td')].map((td) => {
              const range = document.createRange(); range.selectNodeContents(td);
              const t = range.getBoundingClientRect(), c = td.getBoundingClientRect();
              return {text: td.textContent, inside: t.width === 0 ||
                (t.left >= c.left - 1 && t.right <= c.right + 1 && t.top >= c.top - 1 &&
                 t.bottom <= c.bottom + 1), inSlide: c.left >= r.left - 1 && c.right <= r.right + 1 &&
                 c.top >= r.top - 1 && c.bottom <= r.bottom + 1};
            });
            const spans = [...svg.querySelectorAll('foreignObject p')].map((p) => ({
              text: p.textContent, align: getComputedStyle(p.lastElementChild).textAlign}));
            return {stage: [stage.left, stage.top, stage.right, stage.bottom],
                    slide: [r.left, r.top, r.right, r.bottom], cells, spans};""")

    def test_pptx_slides_alignment_and_screenshots(self):
        s = self.s
        opened(s, self.files["pptx"])
        self.assertEqual(stage_state(s)["shown"], ["pptx-host"])
        wait_for(lambda: counter(s) == "1 / 4", "the deck loaded (now %s)" % counter(s))
        geometry = self.slide_geometry()
        texts = {p["text"]: p["align"] for p in geometry["spans"]}
        self.assertEqual(texts["Resultados do trimestre"], "center")
        self.assertEqual(texts["Fonte: relatório interno"], "right")
        # Symbol- and Wingdings-font bullets come out as real bullet glyphs.
        self.assertEqual(texts["•Receita cresceu 12%"], "left")
        self.assertIn("•Custos estáveis", texts)
        self.assertIn("▪Novos clientes", texts)
        self.assertEqual(len(geometry["cells"]), 9)
        for cell in geometry["cells"]:
            self.assertTrue(cell["inside"] and cell["inSlide"], cell)

        # A wide window, so the fitted slide leaves room beside it.
        size = s.driver.get_window_size()
        s.driver.set_window_size(1440, 760)
        self.addCleanup(s.driver.set_window_size, size["width"], size["height"])
        wait_for(lambda: self.slide_geometry()["stage"][2] - self.slide_geometry()["stage"][0] -
                 (self.slide_geometry()["slide"][2] - self.slide_geometry()["slide"][0]) > 100,
                 "room beside the slide")
        for alignment in ("left", "right", "center"):
            with self.subTest(alignment=alignment):
                action(s, "align-" + alignment)
                time.sleep(0.3)
                g = self.slide_geometry()
                stage, slide = g["stage"], g["slide"]
                if alignment == "left":
                    self.assertLessEqual(abs(slide[0] - stage[0]), 2 + EDGE, g)
                elif alignment == "right":
                    self.assertLessEqual(abs(slide[2] - stage[2]), 2 + EDGE, g)
                else:
                    self.assertLessEqual(abs((slide[0] + slide[2]) - (stage[0] + stage[2])), 2 * EDGE)
                s.screenshot("presentation-pptx-%s" % alignment)

        for control, text in (("next", "2 / 4"), ("next", "3 / 4"), ("next", "4 / 4"),
                              ("next", "4 / 4"), ("previous", "3 / 4")):
            action(s, control)
            self.assertEqual(counter(s), text)
        action(s, "next")
        # The last slide is written to attack the page: its text, a font name
        # that breaks out of a style, a javascript: link. All of it stays text.
        danger = s.js("""
            const host = document.getElementById('pptx-host');
            const all = [...host.querySelectorAll('*')];
            return {pwned: window.__pwned || null,
                    handlers: all.flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on'))
                                                  .map((a) => e.localName + '@' + a.name)),
                    elements: [...host.querySelectorAll('script, img, iframe, a, object, embed, style')]
                              .map((e) => e.localName),
                    links: all.filter((e) => /javascript:/i.test(e.getAttribute('href') || '')).length,
                    text: host.textContent};""")
        self.assertIsNone(danger["pwned"])
        self.assertEqual(danger["handlers"], [])
        self.assertEqual(danger["elements"], [])
        self.assertEqual(danger["links"], 0)
        self.assertIn("<script>window.__pwned=3</script>", danger["text"])
        self.assertIn('"><img src=x onerror=', danger["text"])

    def test_pptx_play_and_a_deck_the_viewer_cannot_read(self):
        s = self.s
        opened(s, self.files["pptx"])
        wait_for(lambda: counter(s) == "1 / 4", "the deck loaded")
        action(s, "next")
        action(s, "next")
        action(s, "play")
        wait_for(lambda: counter(s) == "4 / 4", "the auto-advance to the last slide", timeout=30)
        wait_for(lambda: stage_state(s)["play"] == "▶", "the end of the auto-advance", timeout=30)
        self.assertEqual(counter(s), "4 / 4")

        broken = os.path.join(self.folder, "quebrado.pptx")
        with open(broken, "wb") as f:
            f.write(b"PK\x03\x04" + b"\x00" * 60)
        opened(s, broken, title="Falha ao abrir PowerPoint")
        # The open itself succeeds; the viewer reports the deck afterwards.
        wait_for(lambda: s.status()[0] == "Falha ao abrir PowerPoint", "the viewer's failure")
        title, text, word = s.status()
        self.assertEqual(word, "Erro")
        self.assertTrue(text)
        # The viewer and its own error display stay; a recording can start.
        self.assertIn("Falha ao abrir PowerPoint", s.text("#pptx-host"))
        self.assertEqual(stage_state(s)["shown"], ["pptx-host"])
        self.assertFalse(s.js("return document.querySelector('[data-presentation-action=\"record\"]').disabled;"))

    # ---- video ----

    def video(self):
        return self.s.js("const v = document.getElementById('presentation-video');"
                         "return {t: v.currentTime, d: v.duration, paused: v.paused, src: v.src,"
                         " hasSrc: v.hasAttribute('src'), controls: v.controls, muted: v.muted,"
                         " error: v.error && v.error.code, ready: v.readyState, network: v.networkState};")

    def test_video_steps_play_and_release(self):
        s = self.s
        self.assertEqual(opened(s, self.files["video"]), ("Apresentação pronta", "clip.mp4", "Pronto"))
        self.assertEqual(stage_state(s)["shown"], ["presentation-video"])
        wait_for(lambda: counter(s) == "00:00:00 / 00:00:25", "the video's duration (now %s)" % counter(s))
        v = self.video()
        self.assertTrue(v["src"].startswith("blob:"))
        self.assertTrue(v["paused"])
        self.assertFalse(v["controls"])
        self.assertFalse(v["muted"])
        action(s, "previous")
        self.assertEqual(self.video()["t"], 0)
        action(s, "next")
        wait_for(lambda: abs(self.video()["t"] - 10) < 0.01, "10 s in")
        action(s, "play", user=True)
        wait_for(lambda: not self.video()["paused"] and self.video()["t"] > 10.2,
                 lambda: "playback (now %r)" % self.video())
        self.assertEqual(stage_state(s)["play"], "Ⅱ")
        action(s, "next")
        action(s, "next")
        wait_for(lambda: self.video()["t"] >= 24.9, "the end of the video")
        self.assertLessEqual(self.video()["t"], 25.0)
        wait_for(lambda: counter(s) == "00:00:25 / 00:00:25", "the counter at the end")
        wait_for(lambda: self.video()["paused"], "the video ended")
        action(s, "previous")
        wait_for(lambda: 14 <= self.video()["t"] <= 16, "10 s back from the end")
        # Ended, the video counts as paused: play starts it again, then pauses it.
        self.assertTrue(self.video()["paused"])
        action(s, "play", user=True)
        wait_for(lambda: not self.video()["paused"], "playback from 15 s")
        self.assertEqual(stage_state(s)["play"], "Ⅱ")
        action(s, "play", user=True)
        wait_for(lambda: self.video()["paused"], "the pause")
        self.assertEqual(stage_state(s)["play"], "▶")

        # The same file again: a new object URL, the old one revoked.
        first_url = self.video()["src"]
        opened(s, self.files["video"])
        wait_for(lambda: counter(s) == "00:00:00 / 00:00:25", "the video opened again")
        second_url = self.video()["src"]
        self.assertNotEqual(first_url, second_url)
        revoked = s.js_async("try { await fetch(arguments[0]); return false; } catch { return true; }",
                             first_url)
        self.assertTrue(revoked)

        # Another kind closes the video: no source, its URL revoked.
        opened(s, self.files["pdf"])
        self.assertFalse(self.video()["hasSrc"])
        revoked = s.js_async("try { await fetch(arguments[0]); return false; } catch { return true; }",
                             second_url)
        self.assertTrue(revoked)

    def test_a_video_closed_while_it_loads(self):
        # Closed before it knows its length: another file takes the stage at
        # once, the closed video lets go of its source (and its URL) when it
        # has loaded, and the page keeps answering throughout.
        s = self.s
        for round_ in range(3):
            with self.subTest(round=round_):
                opened(s, self.files["video"])
                first_url = self.video()["src"]
                self.assertEqual(opened(s, self.files["pdf"]),
                                 ("Apresentação pronta", "Aula.PDF", "Pronto"))
                self.assertEqual(s.js("return document.querySelectorAll('video.presentation-media').length;"), 1)
                self.assertFalse(self.video()["hasSrc"])
                self.assertEqual(stage_state(s)["shown"], ["pdf-canvas"])
                wait_for(lambda: s.js_async(
                    "try { await fetch(arguments[0]); return false; } catch { return true; }",
                    first_url), "the closed video's URL revoked")
        opened(s, self.files["video"])
        wait_for(lambda: counter(s) == "00:00:00 / 00:00:25",
                 lambda: "a video opened after them (now %r, %r, %r)" % (counter(s), s.status(), self.video()))

    def test_a_video_the_engine_fails_to_read_is_tried_again(self):
        # A busy engine now and then calls a sound file unsupported; here the
        # first URL handed to the video is dead before the engine reads it.
        s = self.s
        s.js("""const create = URL.createObjectURL; window.__created = 0;
                URL.createObjectURL = (blob) => {
                  const url = create.call(URL, blob);
                  if (window.__created++ === 0) URL.revokeObjectURL(url);
                  return url;
                };""")
        opened(s, self.files["video"])
        wait_for(lambda: counter(s) == "00:00:00 / 00:00:25",
                 lambda: "the video on its second try (now %r)" % counter(s))
        s.wait_console("O vídeo não pôde ser lido; abrindo de novo:", "warn")
        self.assertEqual(s.js("return document.querySelectorAll('video.presentation-media').length;"), 1)
        # A file it cannot read at all ends as it failed, after its tries:
        # opened without a message, the counter left at "Vídeo".
        broken = os.path.join(self.folder, "quebrado.mp4")
        with open(broken, "wb") as f:
            f.write(b"isto nao e um video" * 200)
        self.assertEqual(opened(s, broken), ("Apresentação pronta", "quebrado.mp4", "Pronto"))
        tries = lambda: len([l for l in s.console("warn")
                             if l["text"].startswith("O vídeo não pôde ser lido")])
        # Six tries in all, the last left as it failed.
        wait_for(lambda: s.js("return window.__created;") == 2 + 6 and self.video()["error"],
                 lambda: "the broken video's tries to end (now %d, %r)" % (tries(), self.video()))
        self.assertEqual(tries(), 1 + 5)
        self.assertEqual(counter(s), "Vídeo")

    # ---- closing and refusals ----

    def test_closing_releases_what_was_open(self):
        s = self.s
        opened(s, self.files["pptx"])
        wait_for(lambda: counter(s) == "1 / 4", "the deck loaded")
        opened(s, self.files["pdf"])
        self.assertEqual(s.js("return document.getElementById('pptx-host').childElementCount;"), 0)
        self.assertEqual(stage_state(s)["shown"], ["pdf-canvas"])
        opened(s, self.files["pdf"])  # the same file twice opens it twice
        self.assertEqual(counter(s), "1 / 3")
        # Each open ended the previous document's worker.
        workers = s.js("return window.__workers;")
        self.assertEqual([bool(w.get("terminated")) for w in workers], [True, False])

    def test_unsupported_and_unreadable_files(self):
        s = self.s
        bad_pdf = os.path.join(self.folder, "falso.pdf")
        with open(bad_pdf, "wb") as f:
            f.write(b"isto nao e um pdf")
        # The extension decides, else a video MIME type: .mov is a video
        # whatever its type, .mkv by the type the engine gives it.
        for name in ("clip.mov", "clip.mkv"):
            with self.subTest(file=name):
                copy = os.path.join(self.folder, name)
                with open(self.files["video"], "rb") as src, open(copy, "wb") as dst:
                    dst.write(src.read())
                self.assertEqual(opened(s, copy), ("Apresentação pronta", name, "Pronto"))
                self.assertEqual(stage_state(s)["shown"], ["presentation-video"])
        cases = [(self.files["aula.ppt"], "Formato de apresentação não suportado."),
                 (self.files["notas"], "Formato de apresentação não suportado."),
                 (bad_pdf, None)]
        for path, text in cases:
            with self.subTest(file=os.path.basename(path)):
                opened(s, self.files["pdf"])
                title, subtitle, word = opened(s, path)
                self.assertEqual((title, word), ("Não foi possível abrir o arquivo", "Erro"))
                if text:
                    self.assertEqual(subtitle, text)
                else:
                    self.assertTrue(subtitle)
                self.assertEqual(stage_state(s), {"shown": [], "empty": True, "controls": False,
                                                  "play": "▶"})
                self.assertEqual(counter(s), "1 / 3")  # untouched since the PDF closed
                self.assertEqual(s.text("#source-status-title"), "Nenhum arquivo")
                s.wait_console("Erro ao abrir apresentação:", "error")

    # ---- alignment ----

    def test_alignment_is_stored_and_an_unknown_value_shows_centred(self):
        s = self.s
        key = "trelvanix.presentationAlignment"
        state = lambda: s.js("""
            return [document.getElementById('presentation-stage').dataset.contentAlign,
                    [...document.querySelectorAll('.presentation-align-button')]
                      .map((b) => [b.dataset.presentationAction, b.classList.contains('active'),
                                   b.getAttribute('aria-pressed')]),
                    localStorage.getItem(arguments[0])];""", key)
        action(s, "align-right")
        self.assertEqual(state(), ["right", [["align-left", False, "false"], ["align-center", False, "false"],
                                             ["align-right", True, "true"]], "right"])
        open_stage(s)
        self.assertEqual(state()[0], "right")
        s.js("localStorage.setItem(arguments[0], 'diagonal');", key)
        open_stage(s)
        self.assertEqual(state(), ["center", [["align-left", False, "false"], ["align-center", True, "true"],
                                              ["align-right", False, "false"]], "diagonal"])
        action(s, "align-left")
        self.assertEqual(state()[2], "left")
        action(s, "align-center")

    def test_pdf_screenshots_in_both_alignments(self):
        s = self.s
        opened(s, self.files["pdf"])
        for alignment in ("left", "right"):
            with self.subTest(alignment=alignment):
                action(s, "align-" + alignment)
                time.sleep(0.3)
                edges = s.js("""
                    const st = document.getElementById('presentation-stage').getBoundingClientRect();
                    const c = document.getElementById('pdf-canvas').getBoundingClientRect();
                    return [c.left - st.left, st.right - c.right];""")
                near = edges[0] if alignment == "left" else edges[1]
                self.assertLessEqual(abs(near), 2, edges)
                s.screenshot("presentation-pdf-%s" % alignment)
        action(s, "align-center")


if __name__ == "__main__":
    unittest.main()
