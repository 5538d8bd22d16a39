"""Presentation files made by the tests themselves, and helpers for the stage.

make_pdf: pages of known sizes, each with a big page label and coloured
corner squares; make_solid_pdf: pages of one colour each. make_pptx: a small deck written as its XML parts into a zip
(title, bullets in the Symbol font, a table, aligned paragraphs, and a slide of
hostile content). make_video: a short H.264/AAC MP4 from ffmpeg's test source.
"""

import os
import subprocess
import time
import zipfile
from xml.sax.saxutils import escape

# ---- PDF -------------------------------------------------------------------


def make_pdf(path, pages):
    """pages: a list of (width, height, label) in PDF points. Each page has a
    light background, its label in large type and a dark band at the top."""
    streams = []
    for width, height, label in pages:
        size = min(width, height) / 6
        text = label.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
        streams.append((width, height, (
            "0.93 0.95 1 rg 0 0 %d %d re f\n"
            "0.1 0.2 0.5 rg 0 %d %d %d re f\n"
            "0 0 0 rg BT /F1 %d Tf %d %d Td (%s) Tj ET\n"
            % (width, height, height - height // 8, width, height // 8, size,
               width // 10, height // 2, text)
        ).encode("latin-1")))
    return _write_pdf(path, streams)


def make_solid_pdf(path, colours, width=800, height=600):
    """One page of each (r, g, b) colour (0-255), filled edge to edge and
    nothing else on it."""
    return _write_pdf(path, [(width, height, (
        "%.4f %.4f %.4f rg 0 0 %d %d re f\n" % (r / 255, g / 255, b / 255, width, height)
    ).encode("latin-1")) for r, g, b in colours])


def _write_pdf(path, pages):
    """pages: (width, height, content stream) each."""
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>")
    pages_id_placeholder = len(objects) + 1
    add(b"")  # the page tree, filled in below
    kids = []
    for width, height, stream in pages:
        content = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream))
        page = add(("<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %d %d] "
                    "/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
                    % (pages_id_placeholder, width, height, font, content)).encode())
        kids.append(page)
    objects[pages_id_placeholder - 1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (
        " ".join("%d 0 R" % k for k in kids), len(kids))).encode()
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id_placeholder)

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, catalog, xref)
    with open(path, "wb") as f:
        f.write(out)
    return path


# ---- PPTX ------------------------------------------------------------------

NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
EMU = 12700  # per point


def _rels(items):
    body = "".join('<Relationship Id="%s" Type="%s/%s" Target="%s"%s/>' % (
        rid, REL, kind, target, ' TargetMode="External"' if external else "")
        for rid, kind, target, external in items)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + body + "</Relationships>")


def _xfrm(x, y, w, h):
    return '<a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm>' % (
        x * EMU, y * EMU, w * EMU, h * EMU)


def _run(text, size=24, color="1F2A44", bold=False, typeface=None, link=None):
    extra = ""
    if typeface:
        extra += '<a:latin typeface="%s"/>' % escape(typeface, {'"': "&quot;"})
    if link:
        extra += '<a:hlinkClick r:id="%s"/>' % link
    return ('<a:r><a:rPr lang="pt-BR" sz="%d"%s><a:solidFill><a:srgbClr val="%s"/></a:solidFill>%s'
            '</a:rPr><a:t>%s</a:t></a:r>' % (size * 100, ' b="1"' if bold else "", color, extra,
                                              escape(text)))


def _paragraph(runs, align="l", bullet=None):
    ppr = '<a:pPr algn="%s"' % align
    if bullet:
        font, char = bullet
        ppr += ' marL="342900" indent="-342900"><a:buFont typeface="%s"/><a:buChar char="%s"/></a:pPr>' % (
            font, escape(char))
    else:
        ppr += "><a:buNone/></a:pPr>"
    return "<a:p>%s%s</a:p>" % (ppr, "".join(runs))


def _shape(sid, name, box, paragraphs, fill=None):
    sp_fill = '<a:solidFill><a:srgbClr val="%s"/></a:solidFill>' % fill if fill else "<a:noFill/>"
    return ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="%s"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
            '<p:spPr>%s<a:prstGeom prst="rect"><a:avLst/></a:prstGeom>%s</p:spPr>'
            '<p:txBody><a:bodyPr wrap="square" lIns="91440" tIns="45720" rIns="91440" bIns="45720"/>'
            '<a:lstStyle/>%s</p:txBody></p:sp>' % (sid, name, _xfrm(*box), sp_fill, "".join(paragraphs)))


def _table(sid, box, rows, typeface=None):
    x, y, w, h = box
    cols = len(rows[0])
    col_w = w * EMU // cols
    row_h = h * EMU // len(rows)
    grid = "".join('<a:gridCol w="%d"/>' % col_w for _ in range(cols))
    body = ""
    for r, row in enumerate(rows):
        cells = ""
        for text in row:
            fill = "1F3A68" if r == 0 else ("E8EEF8" if r % 2 else "FFFFFF")
            color = "FFFFFF" if r == 0 else "1F2A44"
            cells += ('<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>%s</a:txBody><a:tcPr>'
                      '<a:lnL w="12700"><a:solidFill><a:srgbClr val="7F8FA8"/></a:solidFill></a:lnL>'
                      '<a:lnR w="12700"><a:solidFill><a:srgbClr val="7F8FA8"/></a:solidFill></a:lnR>'
                      '<a:lnT w="12700"><a:solidFill><a:srgbClr val="7F8FA8"/></a:solidFill></a:lnT>'
                      '<a:lnB w="12700"><a:solidFill><a:srgbClr val="7F8FA8"/></a:solidFill></a:lnB>'
                      '<a:solidFill><a:srgbClr val="%s"/></a:solidFill></a:tcPr></a:tc>' % (
                          _paragraph([_run(text, 16, color, r == 0, typeface)]), fill))
        body += '<a:tr h="%d">%s</a:tr>' % (row_h, cells)
    return ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="%d" name="Tabela"/><p:cNvGraphicFramePr/>'
            '<p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></p:xfrm>'
            '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">'
            '<a:tbl><a:tblPr firstRow="1"/><a:tblGrid>%s</a:tblGrid>%s</a:tbl></a:graphicData></a:graphic>'
            '</p:graphicFrame>' % (sid, x * EMU, y * EMU, w * EMU, h * EMU, grid, body))


def _slide(shapes, background="FFFFFF"):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld %s><p:cSld>'
            '<p:bg><p:bgPr><a:solidFill><a:srgbClr val="%s"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>'
            '<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:grpSpPr/>%s</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>'
            % (NS, background, "".join(shapes)))


HOSTILE_TYPEFACE = 'Arial" onmouseover="window.__pwned=1" x="'
HOSTILE_CELL = '"><img src=x onerror="window.__pwned=2">'
HOSTILE_TEXT = '<script>window.__pwned=3</script><b>negrito</b>'


def deck_slides():
    """The slides of the standard deck: (shapes xml list, background)."""
    title = _shape(2, "Título", (40, 30, 640, 70), [_paragraph(
        [_run("Resultados do trimestre", 36, "1F3A68", True)], "ctr")])
    bullets = _shape(3, "Tópicos", (40, 110, 300, 200), [
        _paragraph([_run("Receita cresceu 12%", 20)], bullet=("Symbol", "\uf0b7")),
        _paragraph([_run("Custos estáveis", 20)], bullet=("Symbol", "\u00b7")),
        _paragraph([_run("Novos clientes", 20)], bullet=("Wingdings", "\u00a7")),
    ])
    table = _table(4, (360, 110, 320, 120), [
        ["Região", "Vendas", "Meta"],
        ["Norte", "1.250", "1.100"],
        ["Sul, com um nome de região bem mais longo", "980", "1.000"],
    ])
    right = _shape(5, "Nota", (40, 330, 640, 40), [_paragraph(
        [_run("Fonte: relatório interno", 16, "5A6B80")], "r")])
    slide2 = _shape(2, "Título", (40, 200, 640, 120), [_paragraph(
        [_run("Segundo slide", 40, "FFFFFF", True)], "ctr")])
    slide3 = _shape(2, "Título", (40, 200, 640, 120), [_paragraph(
        [_run("Terceiro slide", 40, "1F3A68", True)], "ctr")])
    hostile = [
        _shape(2, "Ataque", (40, 40, 640, 120), [_paragraph([
            _run(HOSTILE_TEXT, 24, typeface=HOSTILE_TYPEFACE),
            _run(" link", 24, link="rIdLink"),
        ])]),
        _table(3, (40, 200, 640, 100), [["A", HOSTILE_CELL], ["B", HOSTILE_TEXT]],
               typeface=HOSTILE_TYPEFACE),
    ]
    return [([title, bullets, table, right], "FFFFFF"), ([slide2], "1F3A68"),
            ([slide3], "F4E8C1"), (hostile, "FFFFFF")]


def make_pptx(path, slides=None, width_pt=720, height_pt=405):
    """A deck of the given slides (deck_slides() by default), 16:9."""
    slides = slides if slides is not None else deck_slides()
    count = len(slides)
    parts = {}
    overrides = "".join(
        '<Override PartName="/ppt/slides/slide%d.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>' % (i + 1)
        for i in range(count))
    parts["[Content_Types].xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/ppt/presentation.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>'
        '<Override PartName="/ppt/slideMasters/slideMaster1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>'
        '<Override PartName="/ppt/slideLayouts/slideLayout1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>'
        '<Override PartName="/ppt/theme/theme1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>' + overrides + "</Types>")
    parts["_rels/.rels"] = _rels([("rId1", "officeDocument", "ppt/presentation.xml", False)])
    ids = "".join('<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, 10 + i) for i in range(count))
    parts["ppt/presentation.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation %s>'
        '<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>'
        '<p:sldIdLst>%s</p:sldIdLst><p:sldSz cx="%d" cy="%d"/><p:notesSz cx="6858000" cy="9144000"/>'
        '</p:presentation>' % (NS, ids, width_pt * EMU, height_pt * EMU))
    parts["ppt/_rels/presentation.xml.rels"] = _rels(
        [("rId1", "slideMaster", "slideMasters/slideMaster1.xml", False),
         ("rId2", "theme", "theme/theme1.xml", False)]
        + [("rId%d" % (10 + i), "slide", "slides/slide%d.xml" % (i + 1), False) for i in range(count)])
    parts["ppt/theme/theme1.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Teste">'
        '<a:themeElements><a:clrScheme name="Teste">'
        '<a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>'
        '<a:dk2><a:srgbClr val="1F3A68"/></a:dk2><a:lt2><a:srgbClr val="E8EEF8"/></a:lt2>'
        '<a:accent1><a:srgbClr val="4472C4"/></a:accent1><a:accent2><a:srgbClr val="ED7D31"/></a:accent2>'
        '<a:accent3><a:srgbClr val="A5A5A5"/></a:accent3><a:accent4><a:srgbClr val="FFC000"/></a:accent4>'
        '<a:accent5><a:srgbClr val="5B9BD5"/></a:accent5><a:accent6><a:srgbClr val="70AD47"/></a:accent6>'
        '<a:hlink><a:srgbClr val="0563C1"/></a:hlink><a:folHlink><a:srgbClr val="954F72"/></a:folHlink>'
        '</a:clrScheme><a:fontScheme name="Teste"><a:majorFont><a:latin typeface="DejaVu Sans"/>'
        '<a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="DejaVu Sans"/>'
        '<a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>'
        '<a:fmtScheme name="Teste"><a:fillStyleLst/><a:lnStyleLst/><a:effectStyleLst/><a:bgFillStyleLst/>'
        '</a:fmtScheme></a:themeElements></a:theme>')
    parts["ppt/slideMasters/slideMaster1.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldMaster %s><p:cSld><p:spTree>'
        '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>'
        '</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" '
        'accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" '
        'hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/>'
        '</p:sldLayoutIdLst></p:sldMaster>' % NS)
    parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = _rels(
        [("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml", False),
         ("rId2", "theme", "../theme/theme1.xml", False)])
    parts["ppt/slideLayouts/slideLayout1.xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldLayout %s type="blank"><p:cSld>'
        '<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
        '<p:grpSpPr/></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>'
        % NS)
    parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] = _rels(
        [("rId1", "slideMaster", "../slideMasters/slideMaster1.xml", False)])
    for i, (shapes, background) in enumerate(slides):
        parts["ppt/slides/slide%d.xml" % (i + 1)] = _slide(shapes, background)
        parts["ppt/slides/_rels/slide%d.xml.rels" % (i + 1)] = _rels(
            [("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml", False),
             ("rIdLink", "hyperlink", "javascript:window.__pwned=4", True)])
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text.encode("utf-8"))
    return path


# ---- video -------------------------------------------------------------------


def make_video(path, seconds=25, size="640x360"):
    """An H.264/AAC MP4 of ffmpeg's test pattern with a tone."""
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=%s:rate=25:duration=%d" % (size, seconds),
         "-f", "lavfi", "-i", "sine=frequency=440:duration=%d" % seconds,
         "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", "-shortest", path],
        check=True, timeout=120)
    return path


def make_files(folder):
    """The standard set of test files in folder; answers their paths by role."""
    os.makedirs(folder, exist_ok=True)
    files = {
        "pdf": make_pdf(os.path.join(folder, "Aula.PDF"), [
            (612, 792, "Página 1"), (792, 612, "Página 2"), (600, 800, "Página 3")]),
        "pptx": make_pptx(os.path.join(folder, "resultados.pptx")),
        "video": make_video(os.path.join(folder, "clip.mp4")),
    }
    for name, data in (("aula.ppt", b"\xd0\xcf\x11\xe0 not a deck"), ("notas", b"texto simples\n")):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name] = path
    return files


# ---- the stage ------------------------------------------------------------------


def choose_file(session, path):
    """Chooses a file in #presentation-file through WebDriver's upload."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    # The driver runs on this machine: the path goes as it is, not uploaded.
    session.driver.file_detector = UselessFileDetector()
    # The input is hidden; WebDriver sends keys only to a visible element.
    session.js("const i = document.getElementById('presentation-file');"
               "i.hidden = false; i.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0.01';")
    try:
        session.driver.find_element(By.ID, "presentation-file").send_keys(path)
    finally:
        session.js("const i = document.getElementById('presentation-file');"
                   "i.hidden = true; i.style.cssText = '';")


def action(session, name, user=False):
    """Clicks the floating control with this data-presentation-action; with
    user=True as the user does (a WebDriver click, which counts as a user
    gesture for playback with sound and for full screen)."""
    selector = '[data-presentation-action="%s"]' % name
    if user:
        from selenium.webdriver.common.by import By
        # On a busy machine the driver now and then reports a click that the
        # page never received: the page counts the clicks that reach it, and a
        # click that did not arrive is made again, as a person would.
        session.js("if (window.__userClicks === undefined) {"
                   "  window.__userClicks = 0;"
                   "  document.addEventListener('click', () => { window.__userClicks += 1; }, true);"
                   "}")
        before = session.js("return window.__userClicks;")
        for _ in range(3):
            session.driver.find_element(By.CSS_SELECTOR, selector).click()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                if session.js("return window.__userClicks;") > before:
                    return
                time.sleep(0.05)
        raise AssertionError("no click on %s reached the page" % selector)
    else:
        session.js("document.querySelector(arguments[0]).click();", selector)


def counter(session):
    return session.text("#presentation-counter")


def stage_state(session):
    return session.js("""
        const q = (id) => document.getElementById(id);
        const shown = [...document.querySelectorAll('#presentation-stage .presentation-media')]
          .filter((e) => !e.hidden).map((e) => e.id);
        return {shown, empty: !q('presentation-empty').hidden,
                controls: !q('presentation-floating-controls').hidden,
                play: document.querySelector('[data-presentation-action="play"]').textContent};""")


def select_presentation_mode(session):
    session.js("document.querySelector('.mode-button[data-source=\"Apresentação\"]').click();")
    session.wait("return !document.getElementById('presentation-mode-panel').hidden;",
                 "the presentation panel")
