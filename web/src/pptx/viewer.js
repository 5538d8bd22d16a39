// A read-only PowerPoint viewer for the presentation stage, over the parser
// and SVG renderer of pptx-viewer. The package's own viewer is not used: it
// takes the document's arrow and space keys and writes deck text into table
// cells as markup. Everything from the deck is cleaned before it is drawn, and
// the drawn slide is checked again, because the main page can call every
// native command.
import { extractPPTX, parsePPTX, renderSlideWithInheritance } from 'pptx-viewer';

import './viewer.css';

// Symbol-font bullets are code points of the font, often moved into the
// private-use area (U+F0xx); drawn in another font they are random letters.
const kSymbolBullets = {
  symbol: { 0xb7: '•', 0xa7: '♣', 0xa8: '♦', 0xa9: '♥', 0xaa: '♠', 0xae: '→', 0xde: '⇒', 0x2d: '−', 0x6f: 'ο' },
  wingdings: {
    0x6c: '●', 0x6d: '❍', 0x6e: '■', 0x6f: '□', 0x70: '◻', 0x71: '❑', 0x72: '❒', 0x73: '⬧',
    0x74: '⧫', 0x75: '◆', 0x76: '❖', 0x77: '⬥', 0xa7: '▪', 0x9f: '•', 0xa1: '○', 0xa8: '◻',
    0xd8: '➢', 0xe0: '➔', 0xe8: '➔', 0xf0: '⇨', 0xfb: '✗', 0xfc: '✓', 0xfe: '☑', 0x3e: '✇',
  },
};

const kAligns = new Set(['left', 'center', 'right', 'justify']);

function symbol_bullet(char, font) {
  let code = char.codePointAt(0) ?? 0;
  if (code >= 0xf000 && code <= 0xf0ff) code -= 0xf000;
  const family = /wingdings|webdings/i.test(font ?? '') ? 'wingdings' : 'symbol';
  return kSymbolBullets[family][code] ?? '•';
}

function is_symbol_font(font) {
  return typeof font === 'string' && /^(symbol|wingdings( 2| 3)?|webdings)$/i.test(font.trim());
}

// A font name goes into style values only; quotes, escapes and CSS punctuation
// are taken out so it stays one name.
function clean_font_name(name) {
  // eslint-disable-next-line no-control-regex -- control characters are what it removes
  return String(name).replace(/[\u0000-\u001f"'\\<>;{}()]/g, '').trim().slice(0, 64);
}

function safe_resource_url(url) {
  return typeof url === 'string' && (url.startsWith('blob:') || /^data:image\/(png|jpe?g|gif|webp|bmp)[;,]/i.test(url));
}

// Walks the parsed deck once and keeps only what the renderer may use:
// links dropped, font names, colours, alignments and resource addresses
// reduced to plain values.
function clean_model(root) {
  const seen = new Set();
  const visit = (value) => {
    if (!value || typeof value !== 'object' || seen.has(value)) return;
    seen.add(value);
    if (value instanceof Map) {
      for (const item of value.values()) visit(item);
      return;
    }
    if (Array.isArray(value)) {
      for (const item of value) visit(item);
      return;
    }
    if ('link' in value) delete value.link;
    for (const key of ['fontFamily', 'font', 'typeface']) {
      if (!(key in value) || (value[key] && typeof value[key] === 'object')) continue;
      const name = typeof value[key] === 'string' ? clean_font_name(value[key]) : '';
      if (name) value[key] = name;
      else delete value[key];
    }
    if ('align' in value && !kAligns.has(value.align)) value.align = 'left';
    if ('hex' in value && !/^#[0-9a-f]{6}$/i.test(String(value.hex))) value.hex = '#000000';
    if ('alpha' in value && !(Number.isFinite(value.alpha) && value.alpha >= 0 && value.alpha <= 1)) value.alpha = 1;
    for (const key of ['src', 'fallbackImage', 'url']) {
      if (key in value && !safe_resource_url(value[key])) delete value[key];
    }
    for (const key of ['fontSize', 'lineSpacing', 'spaceBefore', 'spaceAfter', 'marginLeft', 'indent', 'sizePercent']) {
      if (key in value && !Number.isFinite(value[key])) delete value[key];
    }
    if (value.type === 'bullet' && typeof value.char === 'string') {
      const code = value.char.codePointAt(0) ?? 0;
      if (is_symbol_font(value.font) || (code >= 0xf000 && code <= 0xf0ff)) {
        value.char = symbol_bullet(value.char, value.font);
        delete value.font;
      }
    }
    if (value.type === 'table' && Array.isArray(value.rows)) {
      // Cell runs keep no font name: the renderer writes cells as markup and
      // would break the style at the name's quotes, dropping size and colour.
      for (const row of value.rows) {
        for (const cell of row.cells ?? []) {
          for (const paragraph of cell.text?.paragraphs ?? []) {
            for (const run of paragraph.runs ?? []) delete run.fontFamily;
          }
        }
      }
    }
    for (const item of Object.values(value)) visit(item);
  };
  visit(root);
}

const kBlockedElements = 'script, iframe, object, embed, link, style, meta, base, form, input, textarea, button, select, frame, frameset, audio, video, a';

// The drawn slide holds only what the renderer makes of plain values; anything
// else is taken out before it is shown.
function check_drawn_slide(svg) {
  for (const element of svg.querySelectorAll(kBlockedElements)) {
    if (element.localName === 'a') element.replaceWith(...element.childNodes);
    else element.remove();
  }
  for (const element of [svg, ...svg.querySelectorAll('*')]) {
    for (const attribute of [...element.attributes]) {
      const name = attribute.name.toLowerCase();
      const value = attribute.value.trim();
      if (name.startsWith('on')) element.removeAttribute(attribute.name);
      else if ((name === 'href' || name === 'xlink:href' || name === 'src') && !value.startsWith('#') && !safe_resource_url(value)) {
        element.removeAttribute(attribute.name);
      }
    }
  }
}

// Our corrections of the renderer's layout.
function fix_drawn_slide(svg) {
  // Paragraph alignment: the renderer aligns a flex row whose text span takes
  // the whole width, so centred and right-aligned text came out on the left.
  for (const paragraph of svg.querySelectorAll('foreignObject p')) {
    const span = [...paragraph.children].find((child) => child.style.flexGrow === '1' || child.style.flex.startsWith('1'));
    if (!span) continue;
    const justify = paragraph.style.justifyContent;
    if (justify === 'center') span.style.textAlign = 'center';
    else if (justify === 'flex-end') span.style.textAlign = 'right';
  }
  // Tables: PowerPoint grows a row to hold its text; the renderer cut cells
  // and the table at the frame's size instead.
  for (const table of svg.querySelectorAll('foreignObject table')) {
    const holder = table.parentElement;
    if (holder) holder.style.overflow = 'visible';
    const frame = table.closest('foreignObject');
    if (frame) frame.style.overflow = 'visible';
    table.style.height = 'auto';
    for (const cell of table.querySelectorAll('td')) {
      cell.style.overflow = 'visible';
      cell.style.overflowWrap = 'anywhere';
      cell.style.padding = '4.8px 9.6px';
    }
  }
}

function layout_and_master(presentation, slide) {
  let layout;
  let master;
  if (slide.layoutId) {
    layout = presentation.slideLayouts.get(slide.layoutId);
    if (layout?.masterId) master = presentation.slideMasters.get(layout.masterId);
  }
  if (!master && presentation.slideMasters.size > 0) master = presentation.slideMasters.values().next().value;
  return { layout, master };
}

const kReadFailure = 'Não foi possível ler esta apresentação.';

function failure_text(error) {
  switch (error?.name) {
    case 'InvalidFileError':
      return 'O arquivo não é uma apresentação PowerPoint válida.';
    case 'MissingFileError':
      return 'A apresentação está incompleta: falta uma parte do arquivo.';
    case 'XMLParseError':
      return 'A apresentação contém dados corrompidos.';
    default:
      return kReadFailure;
  }
}

// options: source (a File or bytes), fileName, editable, showToolbar,
// showThumbnails, locale, onLoad, onSlideChange(index), onError(message).
// Only the read-only viewer exists; the editing and panel options are
// accepted and stay off.
export function createPptxViewer(host, options = {}) {
  if (!(host instanceof HTMLElement)) throw new TypeError('createPptxViewer: host element missing');
  const viewport = document.createElement('div');
  viewport.className = 'pptxv-viewport';
  const stageWrap = document.createElement('div');
  stageWrap.className = 'pptxv-stage-wrap';
  viewport.append(stageWrap);
  host.replaceChildren(viewport);
  if (options.locale) viewport.lang = String(options.locale);

  let presentation = null;
  let current = 0;
  let svg = null;
  let destroyed = false;
  const fonts = [];
  const fontUrls = [];
  let archive = null;

  // A slide is laid out, and its pictures decoded, in a hidden layer beside
  // the one shown, and takes its place in one change: built where it is shown,
  // a slide's pictures came a frame or more after it.
  const staging = document.createElement('div');
  staging.className = 'pptxv-staging';
  staging.setAttribute('aria-hidden', 'true');
  viewport.append(staging);

  const fit_slide = (target) => {
    const { width, height } = presentation.slideSize;
    const room_w = Math.max(viewport.clientWidth, 1);
    const room_h = Math.max(viewport.clientHeight, 1);
    const scale = Math.max(Math.min(room_w / width, room_h / height), 0.01);
    const w = Math.floor(width * scale);
    const h = Math.floor(height * scale);
    target.setAttribute('width', String(w));
    target.setAttribute('height', String(h));
    // Inline, so no page rule for icons sizes the slide.
    target.style.width = `${w}px`;
    target.style.height = `${h}px`;
  };

  const fit = () => {
    if (!svg || !presentation) return;
    fit_slide(svg);
  };

  const pictures_decoded = (drawn) => {
    const waits = [];
    for (const element of drawn.querySelectorAll('image, img')) {
      const url = element.getAttribute('href') ?? element.getAttribute('xlink:href') ?? element.getAttribute('src');
      if (!safe_resource_url(url)) continue;
      const picture = new Image();
      picture.src = url;
      waits.push(picture.decode().catch(() => {}));
    }
    return Promise.all(waits);
  };

  let draw_serial = 0;
  // Resolves true once slide `current` is the one shown; false when a newer
  // draw or the end of the viewer took over first.
  const draw = async () => {
    if (!presentation || destroyed) return false;
    const slide = presentation.slides[current];
    if (!slide) return false;
    const serial = ++draw_serial;
    const { layout, master } = layout_and_master(presentation, slide);
    const drawn = renderSlideWithInheritance(slide, presentation.slideSize, layout, master, {
      width: presentation.slideSize.width,
      height: presentation.slideSize.height,
    });
    check_drawn_slide(drawn);
    fix_drawn_slide(drawn);
    drawn.classList.add('pptxv-slide');
    drawn.style.fontSize = '24px';
    drawn.setAttribute('role', 'img');
    fit_slide(drawn);
    staging.replaceChildren(drawn);
    await Promise.all([pictures_decoded(drawn), document.fonts.ready]);
    if (destroyed || serial !== draw_serial) return false;
    stageWrap.replaceChildren(drawn);
    svg = drawn;
    fit();
    return true;
  };

  const show_error = (message) => {
    const box = document.createElement('div');
    box.className = 'pptxv-error';
    const title = document.createElement('strong');
    title.textContent = 'Falha ao abrir PowerPoint';
    const text = document.createElement('span');
    text.textContent = message;
    box.append(title, text);
    draw_serial += 1;
    staging.replaceChildren();
    stageWrap.replaceChildren(box);
  };

  const add_fonts = async (table) => {
    for (const font of table?.values?.() ?? []) {
      if (typeof font?.url === 'string') fontUrls.push(font.url);
      const name = clean_font_name(font?.name ?? '');
      if (!name || !safe_resource_url(font.url)) continue;
      try {
        const bytes = await (await fetch(font.url)).arrayBuffer();
        if (destroyed) return;
        const face = new FontFace(name, bytes);
        await face.load();
        if (destroyed) return;
        document.fonts.add(face);
        fonts.push(face);
      } catch (error) {
        console.warn('Fonte embutida ignorada:', name, error);
      }
    }
  };

  const change_slide = (index) => {
    if (!presentation || index < 0 || index >= presentation.slides.length || index === current) return;
    current = index;
    draw().catch((error) => console.error('Falha ao desenhar slide:', error));
    options.onSlideChange?.(current);
  };

  const load = async () => {
    try {
      let source = options.source;
      if (source instanceof Blob && !(source instanceof File)) source = await source.arrayBuffer();
      if (typeof source === 'string') throw Object.assign(new Error('only local files are opened'), { name: 'InvalidFileError' });
      archive = await extractPPTX(source);
      if (destroyed) return archive.cleanup();
      const parsed = await parsePPTX(archive);
      if (destroyed) return;
      if (!parsed.slides?.length) throw Object.assign(new Error('no slides'), { name: 'InvalidFileError' });
      clean_model(parsed);
      await add_fonts(parsed.fonts);
      if (destroyed) return;
      presentation = parsed;
      current = 0;
      if (!(await draw())) return;
      options.onLoad?.();
    } catch (error) {
      if (destroyed) return;
      console.error('Falha ao ler PowerPoint:', error);
      const message = failure_text(error);
      show_error(message);
      options.onError?.(message);
    }
  };

  const observer = new ResizeObserver(() => fit());
  observer.observe(viewport);
  load();

  return {
    zoomToFit: fit,
    next: () => change_slide(current + 1),
    prev: () => change_slide(current - 1),
    getCurrentSlide: () => current,
    getSlideCount: () => presentation?.slides.length ?? 0,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      observer.disconnect();
      for (const face of fonts) document.fonts.delete(face);
      for (const url of fontUrls) URL.revokeObjectURL(url);
      archive?.cleanup();
      archive = null;
      presentation = null;
      svg = null;
      host.replaceChildren();
    },
  };
}
