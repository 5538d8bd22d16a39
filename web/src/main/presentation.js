// The presentation player on the stage: PDF pages drawn by pdf.js, PowerPoint
// decks by our viewer, videos in the page's own video element; and the crop
// that keeps a recording of this mode on the stage.
import { GlobalWorkerOptions, getDocument } from 'pdfjs-dist';
import pdfWorkerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { format_duration } from './duration.js';
import { kPresentationAlignmentKey, write_preference } from './preferences.js';
import { render, request_stop } from './render.js';
import { stage_crop_in_window, window_pixels_of } from './stage_crop.js';
import { page } from './state.js';
import { error_text, set_status } from './status.js';

const kAutoAdvanceMs = 5000;
// A crop update arrives within 100 ms of a change: this wait and two frames.
const kCropThrottleMs = 40;
const kFrameFallbackMs = 25;
const kLayoutWaitFrames = 60;
const kRefitDelayMs = 80;
const kVideoStepSeconds = 10;
// A busy machine's engine now and then misreads a sound video and calls it
// unsupported, or never gets to know what it holds: it gets this many tries,
// each in a fresh element after a wait that doubles, and each given this long
// to learn its length. How long a closed video that never settles keeps its
// file.
const kVideoTries = 6;
const kVideoRetryWaitMs = 500;
const kVideoLoadPatienceMs = 8000;
const kRetiredVideoPatienceMs = 15000;
const kAlignments = ['left', 'center', 'right'];

const $ = (id) => document.getElementById(id);

// Player state kept by this module alone.
const player = {
  pdf_document: null,
  pdf_page_number: 1,
  pptx_viewer: null,
  video_object_url: null,
  video_retry_timer: 0,
  auto_advance_timer: 0,
  crop_update_timer: 0,
  // Counts the holds sent: a crop measured before one is not sent after it.
  hold_generation: 0,
  // The window size of the last crop sent.
  crop_window: null,
  // The page render now drawing into the canvas and a count of renders begun.
  render: null,
  render_serial: 0,
};

let viewer_module = null;

export function configure_pdf_worker() {
  GlobalWorkerOptions.workerSrc = pdfWorkerUrl;
}

// --- the kind of a file ---------------------------------------------------

export function presentation_kind_of(file) {
  const name = String(file?.name ?? '').toLowerCase();
  const dot = name.lastIndexOf('.');
  const extension = dot >= 0 ? name.slice(dot + 1) : name;
  if (extension === 'pdf') return 'pdf';
  if (extension === 'pptx') return 'pptx';
  if (String(file?.type ?? '').startsWith('video/') || ['mp4', 'webm', 'ogg', 'mov'].includes(extension)) {
    return 'video';
  }
  return null;
}

// --- elements shown on the stage -------------------------------------------

function show_only_media(id) {
  for (const element of document.querySelectorAll('#presentation-stage .presentation-media')) {
    element.hidden = element.id !== id;
  }
}

// The empty state stays until the first page or slide is drawn, and goes in
// the same change that shows it: the stage is never left with nothing on it.
function first_content_shown() {
  const empty = $('presentation-empty');
  if (empty) empty.hidden = true;
}

function set_play_face(face) {
  const button = document.querySelector('[data-presentation-action="play"]');
  if (button) button.textContent = face;
}

function stop_auto_advance() {
  if (player.auto_advance_timer) clearInterval(player.auto_advance_timer);
  player.auto_advance_timer = 0;
  set_play_face('▶');
}

function update_presentation_counter() {
  const counter = $('presentation-counter');
  if (!counter) return;
  const kind = page.presentation_kind;
  if (kind === 'pdf' && player.pdf_document) {
    counter.textContent = `${player.pdf_page_number} / ${player.pdf_document.numPages}`;
  } else if (kind === 'pptx' && player.pptx_viewer) {
    counter.textContent = `${player.pptx_viewer.getCurrentSlide() + 1} / ${player.pptx_viewer.getSlideCount()}`;
  } else if (kind === 'video') {
    const video = $('presentation-video');
    const duration = video?.duration;
    counter.textContent = Number.isFinite(duration)
      ? `${format_duration(video.currentTime)} / ${format_duration(duration)}`
      : 'Vídeo';
  } else {
    counter.textContent = '—';
  }
}

// --- PDF pages --------------------------------------------------------------

function is_cancelled(error) {
  return error?.name === 'RenderingCancelledException';
}

// Draws page pdf_page_number fitted to the stage. The page is drawn into a
// canvas of its own, out of the document, and copied onto the stage's canvas
// in one go once it is whole: a canvas clears when it is resized, and the
// engine paints while pdf.js draws, so drawing on the stage showed an empty
// frame at every page turn. A newer render cancels the one still drawing
// and waits for it to let go, so the stage and the counter always end on the
// page asked for last. The first page is what replaces the empty state.
async function render_pdf_page() {
  const pdf = player.pdf_document;
  const canvas = $('pdf-canvas');
  const stage = $('presentation-stage');
  if (!pdf || !canvas || !stage) return;
  const serial = ++player.render_serial;
  const previous = player.render;
  if (previous) {
    previous.task.cancel();
    await previous.done;
  }
  const current = () => serial === player.render_serial && pdf === player.pdf_document;
  if (!current()) return;
  const number = player.pdf_page_number;
  const pdf_page = await pdf.getPage(number);
  if (!current()) return;

  const natural = pdf_page.getViewport({ scale: 1 });
  const width = Math.max(stage.clientWidth, 1);
  const height = Math.max(stage.clientHeight, 1);
  const fit = Math.min(width / natural.width, height / natural.height);
  const viewport = pdf_page.getViewport({ scale: Math.max(fit, 0.1) });
  const ratio = Math.max(window.devicePixelRatio || 1, 1);
  const drawing = document.createElement('canvas');
  drawing.width = Math.floor(viewport.width * ratio);
  drawing.height = Math.floor(viewport.height * ratio);
  const context = drawing.getContext('2d');
  const shown = canvas.getContext('2d');
  if (!context || !shown) throw new Error('O quadro da página não pôde ser desenhado.');

  const task = pdf_page.render({ canvasContext: context, viewport, transform: [ratio, 0, 0, ratio, 0, 0] });
  const render = { task, done: task.promise.then(() => {}, () => {}) };
  player.render = render;
  try {
    await task.promise;
  } catch (error) {
    if (is_cancelled(error)) return;
    throw error;
  } finally {
    if (player.render === render) player.render = null;
  }
  if (!current()) return;
  canvas.width = drawing.width;
  canvas.height = drawing.height;
  canvas.style.width = `${Math.floor(viewport.width)}px`;
  canvas.style.height = `${Math.floor(viewport.height)}px`;
  shown.drawImage(drawing, 0, 0);
  drawing.width = 0;
  if (canvas.hidden) {
    show_only_media('pdf-canvas');
    first_content_shown();
  }
  update_presentation_counter();
}

function render_in_background() {
  render_pdf_page().catch((error) => console.error('Falha ao desenhar página do PDF:', error));
}

// --- opening and closing ------------------------------------------------------

function close_presentation() {
  stop_auto_advance();
  if (player.pptx_viewer) {
    try {
      player.pptx_viewer.destroy();
    } catch {
      // Its content goes with the host's children below.
    }
    player.pptx_viewer = null;
  }
  if (player.pdf_document) {
    const pdf = player.pdf_document;
    player.pdf_document = null;
    player.render?.task.cancel();
    pdf.loadingTask.destroy().catch((error) => console.warn('Falha ao liberar PDF:', error));
  }
  player.pdf_page_number = 1;
  page.presentation_kind = null;
  clearTimeout(player.video_retry_timer);
  player.video_retry_timer = 0;
  const video = $('presentation-video');
  if (video) {
    try {
      video.pause();
    } catch {
      // nothing plays
    }
    if (video.hasAttribute('src')) retire_video(video, player.video_object_url);
    else if (player.video_object_url) URL.revokeObjectURL(player.video_object_url);
  } else if (player.video_object_url) {
    URL.revokeObjectURL(player.video_object_url);
  }
  player.video_object_url = null;
  const host = $('pptx-host');
  if (host) host.replaceChildren();
  show_only_media(null);
  const empty = $('presentation-empty');
  if (empty) empty.hidden = false;
  const controls = $('presentation-floating-controls');
  if (controls) controls.hidden = true;
}

async function load_viewer_module() {
  if (!viewer_module) {
    try {
      viewer_module = await import('../pptx/viewer.js');
    } catch (error) {
      console.error('Falha ao carregar o visualizador PowerPoint:', error);
      throw new Error('O visualizador PowerPoint não foi carregado corretamente.', { cause: error });
    }
  }
  if (typeof viewer_module?.createPptxViewer !== 'function') {
    throw new Error('O visualizador PowerPoint não foi carregado corretamente.');
  }
  return viewer_module;
}

async function open_pdf(file) {
  page.presentation_kind = 'pdf';
  const data = new Uint8Array(await file.arrayBuffer());
  const task = getDocument({ data });
  player.pdf_document = await task.promise;
  player.pdf_page_number = 1;
  await render_pdf_page();
}

async function open_pptx(file) {
  page.presentation_kind = 'pptx';
  const module = await load_viewer_module();
  show_only_media('pptx-host');
  let viewer = null;
  viewer = module.createPptxViewer($('pptx-host'), {
    source: file,
    fileName: file.name,
    editable: false,
    showToolbar: false,
    showThumbnails: false,
    locale: 'pt-BR',
    onLoad: () => {
      try {
        viewer?.zoomToFit();
      } catch {
        // the slide keeps its size
      }
      first_content_shown();
      update_presentation_counter();
    },
    onSlideChange: () => update_presentation_counter(),
    onError: (message) => {
      first_content_shown();
      set_status('Falha ao abrir PowerPoint', String(message), 'Erro');
    },
  });
  player.pptx_viewer = viewer;
}

// The engine's media pipeline hangs the whole page if it is torn down while
// it is still finding out the file's type, and on a busy machine a teardown
// then leaves later videos unable to load. A closed video therefore gives its
// place on the stage to a fresh element at once, and is let go of only once
// it knows what it holds or has failed. A busy machine's engine now and then
// never gets that far: the closed element then keeps its pipeline, which it
// is never asked for again, but its file is let go of after a while.

function video_settled(video) {
  return video.readyState >= HTMLMediaElement.HAVE_METADATA || video.error !== null ||
    video.networkState === HTMLMediaElement.NETWORK_NO_SOURCE;
}

function release_video(video, url) {
  video.removeAttribute('src');
  // Lets the engine drop the closed file's media pipeline.
  video.load();
  if (url) URL.revokeObjectURL(url);
}

function retire_video(video, url) {
  if (video_settled(video)) {
    release_video(video, url);
    return;
  }
  const fresh = document.createElement('video');
  for (const { name, value } of video.attributes) {
    if (name !== 'src') fresh.setAttribute(name, value);
  }
  fresh.hidden = true;
  video.replaceWith(fresh);
  let give_up = 0;
  const release = () => {
    clearTimeout(give_up);
    video.removeEventListener('loadedmetadata', release);
    video.removeEventListener('error', release);
    release_video(video, url);
  };
  video.addEventListener('loadedmetadata', release);
  video.addEventListener('error', release);
  give_up = setTimeout(() => {
    if (url) URL.revokeObjectURL(url);
    url = null;
  }, kRetiredVideoPatienceMs);
}

// A video the engine failed to read, or that did not learn what it holds in
// its time, is opened again in a fresh element, a few times; one it cannot
// read at all then stays as it failed.
function retry_failed_video(video, file, attempt) {
  if (attempt + 1 >= kVideoTries) return;
  const still_shown = () => $('presentation-video') === video && page.presentation_file === file;
  let patience = 0;
  const done = () => {
    clearTimeout(patience);
    video.removeEventListener('error', failed);
    video.removeEventListener('loadedmetadata', done);
  };
  const failed = () => {
    done();
    if (!still_shown() || video.readyState >= HTMLMediaElement.HAVE_METADATA) return;
    console.warn('O vídeo não pôde ser lido; abrindo de novo:', video.error?.code ?? 'sem resposta');
    player.video_retry_timer = setTimeout(() => {
      player.video_retry_timer = 0;
      if (!still_shown()) return;
      retire_video(video, player.video_object_url);
      player.video_object_url = null;
      open_video(file, attempt + 1);
    }, kVideoRetryWaitMs * 2 ** attempt);
  };
  video.addEventListener('error', failed);
  video.addEventListener('loadedmetadata', done);
  patience = setTimeout(failed, kVideoLoadPatienceMs);
}

const videos_with_listeners = new WeakSet();

function open_video(file, attempt = 0) {
  page.presentation_kind = 'video';
  const video = $('presentation-video');
  if (video && !videos_with_listeners.has(video)) {
    videos_with_listeners.add(video);
    const refresh = () => {
      if (page.presentation_kind === 'video') update_presentation_counter();
    };
    video.addEventListener('loadedmetadata', refresh);
    video.addEventListener('timeupdate', refresh);
    // The play control shows what the video does, however it came to do it
    // (its end, a seek, the engine pausing it).
    const follow = () => {
      if (page.presentation_kind === 'video') set_play_face(video.paused || video.ended ? '▶' : 'Ⅱ');
    };
    for (const name of ['play', 'playing', 'pause', 'ended', 'seeked', 'emptied']) {
      video.addEventListener(name, follow);
    }
  }
  player.video_object_url = URL.createObjectURL(file);
  if (video) {
    // The engine's on-disk buffering (preload "auto") misreads object URLs and
    // reports a valid file as unsupported; reading as it plays does not.
    video.preload = 'metadata';
    video.src = player.video_object_url;
    video.muted = false;
    video.controls = false;
    retry_failed_video(video, file, attempt);
  }
  show_only_media('presentation-video');
  first_content_shown();
}

function after_open_or_failure() {
  render();
}

export async function open_presentation_file(file) {
  if (!file) return;
  close_presentation();
  page.presentation_file = file;
  set_status('Abrindo apresentação…', file.name, 'Carregando');
  try {
    const kind = presentation_kind_of(file);
    if (kind === 'pdf') await open_pdf(file);
    else if (kind === 'pptx') await open_pptx(file);
    else if (kind === 'video') open_video(file);
    else throw new Error('Formato de apresentação não suportado.');
    const controls = $('presentation-floating-controls');
    if (controls) controls.hidden = false;
    after_open_or_failure();
    update_presentation_counter();
    set_status('Apresentação pronta', file.name, 'Pronto');
  } catch (error) {
    page.presentation_file = null;
    page.presentation_kind = null;
    close_presentation();
    after_open_or_failure();
    set_status('Não foi possível abrir o arquivo', error_text(error), 'Erro');
    throw error;
  }
}

// --- moving through the content ---------------------------------------------

export async function step_presentation(delta) {
  const direction = delta < 0 ? -1 : 1;
  const kind = page.presentation_kind;
  if (kind === 'pdf' && player.pdf_document) {
    stop_auto_advance();
    const count = player.pdf_document.numPages;
    player.pdf_page_number = Math.min(Math.max(player.pdf_page_number + direction, 1), count);
    render_in_background();
  } else if (kind === 'pptx' && player.pptx_viewer) {
    stop_auto_advance();
    if (direction > 0) player.pptx_viewer.next();
    else player.pptx_viewer.prev();
    update_presentation_counter();
  } else if (kind === 'video') {
    const video = $('presentation-video');
    if (!video) return;
    const duration = Number.isFinite(video.duration) ? video.duration : 0;
    video.currentTime = Math.min(Math.max(video.currentTime + kVideoStepSeconds * direction, 0), duration);
  } else {
    stop_auto_advance();
  }
}

function auto_advance_tick() {
  if (player.pdf_document) {
    if (player.pdf_page_number >= player.pdf_document.numPages) {
      stop_auto_advance();
    } else {
      player.pdf_page_number += 1;
      render_in_background();
    }
  } else if (player.pptx_viewer) {
    if (player.pptx_viewer.getCurrentSlide() + 1 >= player.pptx_viewer.getSlideCount()) {
      stop_auto_advance();
    } else {
      player.pptx_viewer.next();
      update_presentation_counter();
    }
  }
}

export async function toggle_presentation_playback() {
  if (page.presentation_kind === 'video') {
    const video = $('presentation-video');
    if (!video) return;
    if (video.paused) {
      await video.play();
      set_play_face('Ⅱ');
    } else {
      video.pause();
      set_play_face('▶');
    }
    return;
  }
  if (player.auto_advance_timer) {
    stop_auto_advance();
    return;
  }
  set_play_face('Ⅱ');
  player.auto_advance_timer = setInterval(auto_advance_tick, kAutoAdvanceMs);
}

export function replace_presentation_file() {
  const input = $('presentation-file');
  if (!input) return;
  input.value = '';
  input.click();
}

// --- alignment ----------------------------------------------------------------

export function set_presentation_alignment(alignment, { store = true } = {}) {
  const value = kAlignments.includes(alignment) ? alignment : 'center';
  page.presentation_alignment = value;
  const stage = $('presentation-stage');
  if (stage) stage.dataset.contentAlign = value;
  for (const button of document.querySelectorAll('.presentation-align-button')) {
    const on = button.dataset.presentationAction === `align-${value}`;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  if (store) write_preference(kPresentationAlignmentKey, value);
}

// --- full screen --------------------------------------------------------------

// The engine settles exitFullscreen() before the window has left full screen
// (its change event comes some 100 ms later), so leaving waits for an event
// that finds no element in full screen.
const kFullscreenLeaveWaitMs = 3000;
let fullscreen_exits = 0;
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement) fullscreen_exits += 1;
});

function fullscreen_left_since(count, timeout) {
  return new Promise((resolve) => {
    if (fullscreen_exits !== count) {
      resolve(true);
      return;
    }
    const on_change = () => {
      if (!document.fullscreenElement) done(true);
    };
    const timer = setTimeout(() => done(false), timeout);
    function done(seen) {
      clearTimeout(timer);
      document.removeEventListener('fullscreenchange', on_change);
      resolve(seen);
    }
    document.addEventListener('fullscreenchange', on_change);
  });
}

// Leaves full screen when an element is in it, and waits until it is left.
export async function leave_fullscreen() {
  if (!document.fullscreenElement) return;
  const before = fullscreen_exits;
  await document.exitFullscreen();
  const seen = await fullscreen_left_since(before, kFullscreenLeaveWaitMs);
  if (!seen && document.fullscreenElement) throw new Error('Não foi possível sair da tela cheia.');
  // Said, so whoever reads the log knows the window may still be changing.
  if (!seen) console.warn(`Saída da tela cheia sem aviso do navegador em ${kFullscreenLeaveWaitMs} ms.`);
}

export async function toggle_presentation_fullscreen() {
  // Sent ahead of the request, so it reaches the recorder before the window
  // changes; the crop for the new layout follows the change.
  hold_recording_picture();
  try {
    if (document.fullscreenElement) {
      await leave_fullscreen();
      return;
    }
    const stage = $('presentation-stage');
    if (stage) await stage.requestFullscreen();
  } finally {
    schedule_crop();
  }
}

// The floating stop control: the window is recorded whole up to the stop.
export async function stop_presentation_recording() {
  hold_recording_picture();
  await leave_fullscreen();
  await request_stop();
}

export function presentation_fullscreen_changed() {
  if (page.presentation_kind === 'pdf' && player.pdf_document) {
    setTimeout(render_in_background, kRefitDelayMs);
  } else if (page.presentation_kind === 'pptx' && player.pptx_viewer) {
    const viewer = player.pptx_viewer;
    setTimeout(() => {
      try {
        viewer.zoomToFit();
      } catch {
        // the slide keeps its size
      }
    }, kRefitDelayMs);
  }
  schedule_crop_update();
}

// --- the stage crop -------------------------------------------------------------

// The window's size, read once for everything a crop is made of: the
// fractions and the window size they count were measured together.
function window_size() {
  return {
    outer_width: window.outerWidth,
    outer_height: window.outerHeight,
    inner_width: window.innerWidth,
    inner_height: window.innerHeight,
    ratio: window.devicePixelRatio,
  };
}

const kWholeWindow = { x: 0, y: 0, width: 1, height: 1 };

function stage_crop_for(size) {
  const stage = $('presentation-stage');
  if (!stage || document.fullscreenElement === stage) return { ...kWholeWindow };
  return stage_crop_in_window(stage.getBoundingClientRect(), size);
}

// The stage as fractions of the window's outer size, which is what the
// capture of the program's own window holds.
export function presentation_stage_crop() {
  return stage_crop_for(window_size());
}

// A crop goes only to a recording started from the stage, whatever the mode
// shows now.
function stage_recording() {
  return (
    is_desktop() &&
    page.recording_mode === 'Apresentação' &&
    (page.ui_recording_state === 'recording' || page.ui_recording_state === 'paused')
  );
}

function stage_shown() {
  const panel = $('presentation-mode-panel');
  return page.current_mode === 'Apresentação' && !!$('presentation-stage') && !panel?.hidden;
}

// The stage crop with the window size it was measured on: the recorder
// applies it only to pictures of that size and repeats its last good picture
// meanwhile. Without the stage on the page, a crop for no window size holds
// the picture until the stage is back.
function keyed_stage_crop(size = window_size()) {
  const measured_on = stage_shown() ? window_pixels_of(size) : { width: 0, height: 0 };
  return { ...stage_crop_for(size), window: measured_on };
}

// The window's frame around the page (outer less inner size), measured at
// the start: while the page's viewport has not yet taken a new window size,
// the difference is another and the layout is still the old one.
let window_frame = null;

function frame_of(size) {
  return { w: size.outer_width - size.inner_width, h: size.outer_height - size.inner_height };
}

// Only around full screen: there the window and the page change size apart.
let after_fullscreen = false;
document.addEventListener('fullscreenchange', () => {
  after_fullscreen = true;
});

function layout_caught_up() {
  const now = frame_of(window_size());
  const want = document.fullscreenElement ? { w: 0, h: 0 } : window_frame;
  if (!after_fullscreen || !want) return true;
  return Math.abs(now.w - want.w) <= 1 && Math.abs(now.h - want.h) <= 1;
}

export function stage_start_crop() {
  const size = window_size();
  if (!document.fullscreenElement) window_frame = frame_of(size);
  return keyed_stage_crop(size);
}

function send_crop(crop) {
  if (!stage_recording()) return;
  player.crop_window = crop.window;
  invoke('update_recording_crop', { crop }).catch((error) =>
    console.error('Falha ao atualizar crop da apresentação:', error),
  );
}

// Holds the recorded picture at once, before a change the page starts itself
// (full screen in or out, the stage hidden) reaches the window.
function hold_recording_picture() {
  player.hold_generation += 1;
  send_crop({ ...presentation_stage_crop(), window: { width: 0, height: 0 } });
}

// The next frame the engine draws, or a short wait when it draws none (a
// window it does not show).
function next_frame() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, kFrameFallbackMs);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Throttled, not debounced: the first change starts the wait and later ones
// join it, so a stream of resizes still sends a crop every kCropThrottleMs.
// The crop is measured in a frame and sent after the next, when the layout it
// was measured on has been drawn: a picture of that size then shows it.
function schedule_crop() {
  if (!stage_recording() || player.crop_update_timer) return;
  player.crop_update_timer = setTimeout(async () => {
    await next_frame();
    // The window has its new size but the page not yet: wait for the page.
    for (let tries = 0; tries < kLayoutWaitFrames && !layout_caught_up(); tries++) {
      await next_frame();
    }
    player.crop_update_timer = 0;
    if (layout_caught_up()) after_fullscreen = !!document.fullscreenElement;
    const generation = player.hold_generation;
    const crop = keyed_stage_crop();
    await next_frame();
    // The stage changed between the two frames, or the picture was held
    // since: once more, for what it is now.
    if (JSON.stringify(keyed_stage_crop()) === JSON.stringify(crop) &&
        generation === player.hold_generation) {
      send_crop(crop);
    } else {
      schedule_crop();
    }
  }, kCropThrottleMs);
}

export function schedule_crop_update() {
  schedule_crop();
}

// The start computes the crop when the window's own source answers; the
// stage may change before the recording runs, so the crop is sent again once
// it does. The page's state is mirrored on the body by the recording control.
function follow_recording_start() {
  let previous = document.body.dataset.state ?? 'idle';
  new MutationObserver(() => {
    const state = document.body.dataset.state ?? 'idle';
    const started = state === 'recording' && previous !== 'recording' && previous !== 'paused';
    previous = state;
    if (started) schedule_crop();
  }).observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
}

// Another mode's panel takes the stage's place: the picture is held from
// now, and the crop sent again when the stage is back.
function follow_stage_panel() {
  new MutationObserver((changes) => {
    const panel = changes.find((c) => c.target.id === 'presentation-mode-panel')?.target;
    if (!panel || !stage_recording()) return;
    if (panel.hidden) hold_recording_picture();
    else schedule_crop();
  }).observe(document.body, { attributes: true, subtree: true, attributeFilter: ['hidden'] });
}

// The stage changing size in a window that keeps its size (the page's own
// layout moving): the crop sent for this window size no longer fits it.
function follow_stage_size() {
  let observed = null;
  const observer = new ResizeObserver(() => {
    if (!stage_recording()) return;
    const size = window_pixels_of(window_size());
    const sent = player.crop_window;
    if (sent && sent.width === size.width && sent.height === size.height) hold_recording_picture();
    schedule_crop();
  });
  // The stage is made with the page's markup, after this module loads.
  const attach = () => {
    const stage = $('presentation-stage');
    if (!stage || stage === observed) return;
    if (observed) observer.unobserve(observed);
    observed = stage;
    observer.observe(stage);
  };
  attach();
  new MutationObserver(attach).observe(document.body, { childList: true, subtree: true });
}

// A stop from the dock: the page changes around the stage while the
// recording ends, so its last good picture is kept to the end.
function hold_at_stop(event) {
  if (stage_recording() && event.target instanceof Element && event.target.closest('#stop-button')) {
    hold_recording_picture();
  }
}

if (typeof document !== 'undefined' && document.body) {
  follow_recording_start();
  follow_stage_panel();
  follow_stage_size();
  document.addEventListener('click', hold_at_stop, { capture: true });
}
