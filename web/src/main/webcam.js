// The webcam control of the main window: the floating webcam window outside
// Apresentação, the camera layer of the presentation stage inside it.
import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { page } from './state.js';
import { error_text, set_status } from './status.js';
import { open_settings_drawer } from './drawer.js';
import {
  camera_failure_text,
  kLostText,
  kLostTitle,
  no_camera_failure,
} from '../camera_errors.js';

const kNotDesktopText =
  'A webcam flutuante funciona somente no aplicativo Trelvanix para desktop.';
const kNoStageText = 'O palco da webcam não está disponível.';
const kNoCaptureText = 'Este ambiente não oferece acesso à câmera.';
const kWindowStillOpenText =
  'A janela anterior da webcam não fechou a tempo. Tente novamente.';

// How long a closed webcam window may take to go away before a camera change or
// the stage gives up waiting for it; the native close is carried out after its
// answer, usually within a few milliseconds.
const kCloseWaitMs = 3000;
const kClosePollMs = 40;
const kReopenPauseMs = 100;
// How long the look at the camera that reveals the cameras' ids may take.
const kRevealLimitMs = 4000;
// How long a new webcam window may take to tell what its camera did: its page
// gives the camera 12 s and then reports the failure.
const kCameraReportLimitMs = 25000;
const kNoReportText = 'A janela da webcam não informou o estado da câmera.';
const kWindowClosedText = 'A janela da câmera foi fechada.';
const kBlockedText = 'Bloqueada ou indisponível';

// State of this module (the page's webcam_on lives in state.js).
export const webcam = {
  busy: false,
  chosen_camera_id: '',
  embedded_stream: null,
  // Closes of the webcam window this page asked for and still waits on.
  own_closes: 0,
  // The webcam window's last word on its camera ({state, title, text}) and
  // the turn-on waiting for the next one.
  camera_report: null,
  report_serial: 0,
  report_waiter: null,
};

// Repositions run one after another on this chain.
let reposition_chain = Promise.resolve();

const byId = (id) => document.getElementById(id);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));


// The camera to use: the select, else the id last taken from it, else none.
export function camera_to_use() {
  const value = byId('camera-select')?.value ?? '';
  if (value) return value;
  return webcam.chosen_camera_id || null;
}

function mirror_setting() {
  return byId('mirror-webcam')?.checked === true;
}

export function update_webcam_ui() {
  const on = page.webcam_on === true;
  const busy = webcam.busy;
  byId('webcam-toggle')?.setAttribute('aria-checked', on ? 'true' : 'false');
  byId('webcam-quick-toggle')?.setAttribute('aria-pressed', on ? 'true' : 'false');
  for (const id of ['quick-webcam', 'quick-webcam-dot', 'webcam-status-box']) {
    byId(id)?.classList.toggle('active', on);
  }
  const label = byId('quick-webcam-label');
  const status = byId('webcam-status-box')?.querySelector('span');
  let label_text = 'Desligada';
  let status_text = 'Webcam desligada';
  if (busy) {
    label_text = 'Processando…';
    status_text = 'Inicializando webcam…';
  } else if (on) {
    label_text = 'Ativa · sempre acima';
    status_text = 'Webcam ativa · janela independente';
  }
  if (label) label.textContent = label_text;
  if (status) status.textContent = status_text;
  for (const id of ['webcam-toggle', 'webcam-quick-toggle', 'quick-webcam']) {
    const button = byId(id);
    if (button) button.disabled = busy;
  }
}

function camera_text(failure) {
  return camera_failure_text(failure) ?? error_text(failure);
}

function set_permission_text(text) {
  const line = byId('camera-permission-status');
  if (line) line.textContent = text;
}

export async function toggle_webcam() {
  if (webcam.busy) return;
  try {
    if (page.webcam_on) await turn_webcam_off();
    else await turn_webcam_on();
  } catch {
    // turn_webcam_on has shown its own failure.
  }
}

async function open_overlay(device, mirrored) {
  const status = await invoke('open_webcam_overlay', { deviceId: device ?? null, mirrored });
  console.log('Webcam overlay:', status);
  return status;
}

// The webcam is on once the window shows the camera's picture; a window that
// could not show it is closed again and its page's words are the failure.
async function open_overlay_and_wait_for_picture(device, mirrored) {
  const before = webcam.report_serial;
  const status = await open_overlay(device, mirrored);
  // A window that was already there keeps the word it gave; a new one's word
  // may have come before the answer.
  let report = webcam.camera_report;
  if (status?.created === false && report?.state === 'shown') return;
  if (status?.created !== false && report && report.serial <= before) report = null;
  if (!report) {
    try {
      report = await next_camera_report();
    } catch (failure) {
      await close_overlay_quietly();
      throw failure;
    }
  }
  if (report.state !== 'shown') {
    await close_overlay_quietly();
    throw new Error(report.text || kNoReportText);
  }
}

function next_camera_report() {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => settle(null, new Error(kNoReportText)), kCameraReportLimitMs);
    const settle = (report, failure) => {
      clearTimeout(timer);
      if (webcam.report_waiter === waiter) webcam.report_waiter = null;
      if (failure) reject(failure);
      else resolve(report);
    };
    const waiter = { settle };
    webcam.report_waiter = waiter;
  });
}

async function close_overlay_quietly() {
  webcam.own_closes += 1;
  try {
    await invoke('close_webcam_overlay');
    await wait_for_overlay_closed();
  } catch (failure) {
    console.warn('Falha ao fechar webcam:', failure);
  } finally {
    webcam.own_closes -= 1;
  }
}

// What the webcam window says of its camera. While a turn-on waits, it
// decides that turn-on; later, a failure or a lost picture turns the webcam
// off and closes the window, and the status names the cause.
export function webcam_camera_reported(payload) {
  if (!payload || typeof payload !== 'object') return;
  const state = ['shown', 'failed', 'lost'].includes(payload.state) ? payload.state : null;
  if (!state) return;
  webcam.report_serial += 1;
  const report = {
    serial: webcam.report_serial,
    state,
    title: typeof payload.title === 'string' ? payload.title : '',
    text: typeof payload.text === 'string' ? payload.text : '',
  };
  webcam.camera_report = report;
  if (webcam.report_waiter) {
    webcam.report_waiter.settle(report);
    return;
  }
  if (state === 'shown' || webcam.busy || !page.webcam_on || embedded_running()) return;
  page.webcam_on = false;
  set_permission_text(kBlockedText);
  set_status(report.title || kLostTitle, report.text || kLostText, 'Erro');
  update_webcam_ui();
  close_overlay_quietly();
}

export async function turn_webcam_on() {
  if (webcam.busy) return;
  if (!is_desktop()) throw new Error(kNotDesktopText);
  webcam.busy = true;
  update_webcam_ui();
  try {
    set_status('Abrindo webcam…', 'Inicializando a janela independente da câmera.', 'Webcam');
    try {
      set_permission_text('Solicitando acesso…');
      // A reposition still on its way ends before the camera is placed again.
      await reposition_chain;
      await reveal_cameras();
      const device = camera_to_use();
      webcam.chosen_camera_id = device ?? '';
      const mirrored = mirror_setting();
      if (page.current_mode === 'Apresentação') {
        await start_embedded_webcam();
      } else {
        await open_overlay_and_wait_for_picture(device, mirrored);
      }
      page.webcam_on = true;
      set_permission_text('Permitida e funcionando');
      // Allowed a camera, the engine now tells each camera's id and name.
      list_cameras();
      set_status('Webcam ativa', 'A câmera está em uma janela livre e sempre acima.', 'Pronto');
    } catch (failure) {
      page.webcam_on = false;
      set_permission_text(kBlockedText);
      console.error('Falha ao abrir webcam:', failure);
      set_status('Não foi possível abrir a webcam', camera_text(failure), 'Erro');
      open_settings_drawer('webcam');
      throw failure;
    }
  } finally {
    webcam.busy = false;
    update_webcam_ui();
  }
}

export async function turn_webcam_off() {
  if (webcam.busy) return;
  webcam.busy = true;
  update_webcam_ui();
  try {
    // A reposition on its way sees the busy flag at its next step and stops;
    // after it, both places are closed here.
    await reposition_chain;
    stop_embedded_webcam();
    try {
      if (is_desktop()) await invoke('close_webcam_overlay');
      page.webcam_on = false;
      set_status('Webcam desligada', 'A janela da câmera foi fechada.', 'Pronto');
    } catch (failure) {
      console.error('Falha ao fechar webcam:', failure);
      page.webcam_on = false;
    }
  } finally {
    webcam.busy = false;
    update_webcam_ui();
  }
}

// Resolves once no webcam window exists; the close of the native side takes
// effect only after its answer. Answers false when the window is still there
// after the limit.
async function wait_for_overlay_closed() {
  if (!is_desktop()) return true;
  const deadline = Date.now() + kCloseWaitMs;
  for (;;) {
    let open;
    try {
      open = await invoke('is_webcam_overlay_open');
    } catch (failure) {
      console.warn('Não foi possível consultar webcam existente:', failure);
      return true;
    }
    if (open !== true) return true;
    if (Date.now() >= deadline) return false;
    await pause(kClosePollMs);
  }
}

export async function reopen_webcam() {
  if (!page.webcam_on) return;
  await turn_webcam_off();
  await pause(kReopenPauseMs);
  // A window still there would only be raised with its old camera and mirror.
  if (!(await wait_for_overlay_closed())) {
    page.webcam_on = true;
    update_webcam_ui();
    throw new Error(kWindowStillOpenText);
  }
  await turn_webcam_on();
}

// Change of #camera-select.
export async function choose_camera(event) {
  webcam.chosen_camera_id = event?.target?.value ?? byId('camera-select')?.value ?? '';
  try {
    await reopen_webcam();
  } catch (failure) {
    set_status('Falha ao trocar câmera', error_text(failure), 'Erro');
  }
}

// Moves the camera to the place of the current mode. Calls run one after
// another, and each looks at the mode again after every wait, so quick mode
// switches end with the camera where the last mode wants it.
export function reposition_webcam() {
  const run = reposition_chain.then(move_camera_to_mode);
  reposition_chain = run.catch(() => {});
  return run;
}

function still_wanted() {
  return page.webcam_on === true && !webcam.busy;
}

async function move_camera_to_mode() {
  while (still_wanted()) {
    const mode = page.current_mode;
    if (mode === 'Apresentação') {
      if (!embedded_running()) {
        webcam.own_closes += 1;
        let closed;
        try {
          try {
            await invoke('close_webcam_overlay');
          } catch {
            // The stage camera is tried anyway.
          }
          // The camera has one user at a time: the window's stream goes first.
          closed = await wait_for_overlay_closed();
        } finally {
          webcam.own_closes -= 1;
        }
        if (!still_wanted() || page.current_mode !== mode) continue;
        if (!closed) throw new Error(kWindowStillOpenText);
        await start_embedded_webcam();
      }
    } else {
      stop_embedded_webcam();
      await open_overlay(camera_to_use(), mirror_setting());
    }
    if (page.current_mode === mode) return;
  }
  // Turned off meanwhile: the turn-off closes both places after this run.
}

function embedded_running() {
  const stream = webcam.embedded_stream;
  return !!stream && stream.getTracks().some((track) => track.readyState === 'live');
}

export async function start_embedded_webcam() {
  stop_embedded_webcam();
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') throw new Error(kNoCaptureText);
  const device = camera_to_use();
  let stream;
  try {
    stream = await media.getUserMedia({
      video: device ? { deviceId: { exact: device } } : true,
      audio: false,
    });
  } catch (failure) {
    throw (await no_camera_failure(failure)) ?? failure;
  }
  webcam.embedded_stream = stream;
  // A camera unplugged or taken away ends its track: the webcam is off then.
  for (const track of stream.getVideoTracks?.() ?? []) {
    track.addEventListener('ended', () => {
      if (webcam.embedded_stream !== stream || webcam.busy) return;
      stop_embedded_webcam();
      page.webcam_on = false;
      set_permission_text(kBlockedText);
      set_status(kLostTitle, kLostText, 'Erro');
      update_webcam_ui();
    });
  }
  try {
    const video = byId('presentation-webcam-video');
    const layer = byId('presentation-webcam-layer');
    if (!video || !layer) throw new Error(kNoStageText);
    video.srcObject = stream;
    await video.play();
    layer.classList.toggle('mirrored', mirror_setting());
    layer.hidden = false;
  } catch (failure) {
    // No camera keeps running hidden after a failed start.
    stop_embedded_webcam();
    throw failure;
  }
}

export function stop_embedded_webcam() {
  const stream = webcam.embedded_stream;
  if (stream) {
    for (const track of stream.getTracks()) {
      try {
        track.stop();
      } catch {
        // A track that cannot stop is left to end with the stream.
      }
    }
    webcam.embedded_stream = null;
  }
  const video = byId('presentation-webcam-video');
  if (video) video.srcObject = null;
  const layer = byId('presentation-webcam-layer');
  if (layer) layer.hidden = true;
}

// Fills #camera-select from the engine's cameras, keeping the one chosen
// while it is still there. Until the page has been allowed a camera the
// engine hides their ids, so the list is read again once it has (and
// whenever the cameras change).
let listing = Promise.resolve();
export function list_cameras() {
  const run = listing.then(read_cameras);
  listing = run.catch(() => {});
  return run;
}

async function read_cameras() {
  const select = byId('camera-select');
  const media = navigator.mediaDevices;
  if (!select || !media || typeof media.enumerateDevices !== 'function') return;
  try {
    const devices = await media.enumerateDevices();
    const cameras = devices.filter((device) => device.kind === 'videoinput');
    const remembered = select.value || webcam.chosen_camera_id;
    const options = [new Option('Câmera padrão do sistema', '')];
    cameras.forEach((camera, index) => {
      options.push(new Option(camera.label || `Câmera ${index + 1}`, camera.deviceId));
    });
    select.replaceChildren(...options);
    const again = remembered ? options.findIndex((option) => option.value === remembered) : 0;
    select.selectedIndex = again >= 0 ? again : 0;
  } catch (failure) {
    console.warn('Não foi possível listar câmeras:', failure);
  }
}

function camera_ids_hidden() {
  const select = byId('camera-select');
  if (!select) return false;
  const cameras = Array.from(select.options).slice(1);
  return cameras.length === 0 || cameras.some((option) => !option.value);
}

// Before a camera is first used, the engine lists the cameras without their
// ids: a short look at the camera, closed at once, lets it tell them, so the
// list can be read again with a choice for each camera.
async function reveal_cameras() {
  const media = navigator.mediaDevices;
  if (!camera_ids_hidden() || !media || typeof media.getUserMedia !== 'function') return;
  let late = false;
  try {
    const look = media.getUserMedia({ video: true, audio: false });
    const stream = await Promise.race([
      look,
      pause(kRevealLimitMs).then(() => {
        late = true;
        look.then(stop_stream, () => {});
        throw new Error('A câmera não respondeu a tempo.');
      }),
    ]);
    if (!late) stop_stream(stream);
  } catch (failure) {
    console.warn('Não foi possível listar câmeras:', failure);
    return;
  }
  await list_cameras();
}

function stop_stream(stream) {
  for (const track of stream?.getTracks?.() ?? []) {
    try {
      track.stop();
    } catch {
      // A track that cannot stop is left to end with the stream.
    }
  }
}

export function watch_camera_changes() {
  const media = navigator.mediaDevices;
  if (!media || typeof media.addEventListener !== 'function') return;
  media.addEventListener('devicechange', () => list_cameras());
}

// The webcam window went away: by its own close button, its title bar, the
// window manager or anything else. Closes this page asked for are its own
// matter, and a camera in the stage does not depend on the window.
export function webcam_window_closed() {
  if (webcam.own_closes > 0) return;
  webcam.camera_report = null;
  if (webcam.report_waiter) {
    webcam.report_waiter.settle(null, new Error(kWindowClosedText));
    return;
  }
  if (webcam.busy || embedded_running()) return;
  if (!page.webcam_on) return;
  page.webcam_on = false;
  set_status('Webcam desligada', kWindowClosedText, 'Pronto');
  update_webcam_ui();
}

// A turn-on or turn-off pressed while the start-up asks decides instead: a
// window it is opening is not yet a webcam that is on.
export async function sync_webcam_state() {
  if (webcam.busy) return;
  let open = false;
  if (is_desktop()) {
    try {
      open = (await invoke('is_webcam_overlay_open')) === true;
    } catch (failure) {
      console.warn('Não foi possível consultar webcam existente:', failure);
    }
  }
  if (webcam.busy) return;
  page.webcam_on = open;
  update_webcam_ui();
}

export function enable_webcam_layer_drag() {
  const layer = byId('presentation-webcam-layer');
  const handle = layer?.querySelector('.presentation-webcam-handle');
  const stage = byId('presentation-stage');
  if (!layer || !handle || !stage) return;
  let drag = null;

  handle.addEventListener('pointerdown', (event) => {
    const box = layer.getBoundingClientRect();
    drag = {
      pointer: event.pointerId,
      offset_x: event.clientX - box.left,
      offset_y: event.clientY - box.top,
      stage: stage.getBoundingClientRect(),
    };
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // The drag still follows moves over the handle.
    }
    event.preventDefault();
  });

  handle.addEventListener('pointermove', (event) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    const width = layer.offsetWidth;
    const height = layer.offsetHeight;
    const left = Math.max(
      0,
      Math.min(drag.stage.width - width, event.clientX - drag.stage.left - drag.offset_x),
    );
    const top = Math.max(
      0,
      Math.min(drag.stage.height - height, event.clientY - drag.stage.top - drag.offset_y),
    );
    layer.style.left = `${left}px`;
    layer.style.top = `${top}px`;
    layer.style.right = 'auto';
    layer.style.bottom = 'auto';
  });

  handle.addEventListener('pointerup', (event) => {
    drag = null;
    if (handle.hasPointerCapture?.(event.pointerId)) handle.releasePointerCapture(event.pointerId);
  });

  layer.addEventListener('dblclick', () => {
    layer.classList.toggle('expanded');
  });
}
