// The floating webcam window's page: opens the camera itself, shows every
// outcome inside its own window and tells the main window what its camera does
// (the picture shown, a failure, the picture lost). It calls no command of the
// program.
import './styles/window.css';

import { getCurrentWindow } from './bridge/window.js';
import { invoke, isTrelvanix } from './bridge/event.js';
import {
  camera_failure_text,
  kCameraReportEvent,
  kLostText,
  kLostTitle,
  kOpenFailureTitle,
  no_camera_failure,
} from './camera_errors.js';

const kCameraLimitMs = 12000;
const kTimeoutText =
  'A câmera não respondeu em 12 segundos. Verifique a permissão de câmera do sistema e feche outros aplicativos que possam estar usando o dispositivo.';
const kPreferred = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };

document.body.dataset.backend = isTrelvanix() ? 'desktop' : 'browser';

// The start-up settings: the query decides, the native global serves when the
// address was not rewritten.
function read_settings() {
  const query = new URLSearchParams(window.location.search);
  let config = {};
  try {
    const global = window.__TRELVANIX_WEBCAM_CONFIG__;
    if (global && typeof global === 'object') config = global;
  } catch {
    config = {};
  }
  let device_id = null;
  const queried = query.get('deviceId');
  if (queried) device_id = queried;
  else if (typeof config.deviceId === 'string' && config.deviceId) device_id = config.deviceId;
  const mirrored = query.has('mirrored')
    ? query.get('mirrored') !== 'false'
    : config.mirrored !== false;
  return { device_id, mirrored };
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

function build_markup(mirrored) {
  const video = element('video', { id: 'overlay-video', autoplay: '', muted: '', playsinline: '' });
  video.autoplay = true;
  video.muted = true;
  video.playsInline = true;
  if (mirrored) video.classList.add('mirrored');
  const status = element('div', { id: 'camera-status', class: 'camera-status' }, [
    element('div', { class: 'camera-status-spinner' }),
    element('strong', { text: 'Iniciando webcam' }),
    element('span', { text: 'Aguarde enquanto o Trelvanix acessa a câmera.' }),
  ]);
  const close = element('button', {
    id: 'overlay-close',
    type: 'button',
    title: 'Fechar webcam',
    'aria-label': 'Fechar webcam',
    text: '×',
  });
  const bar = element('div', { class: 'drag-bar' }, [
    element('span', { class: 'drag-title', text: 'Trelvanix Webcam' }),
    element('div', { class: 'overlay-actions' }, [close]),
  ]);
  const shell = element('div', { class: 'camera-shell' }, [video, status, bar]);
  document.getElementById('overlay-app').replaceChildren(shell);
  return { video, status, bar, close };
}

const settings = read_settings();
const view = build_markup(settings.mirrored);
const own_window = getCurrentWindow();

function show_status(title, line) {
  view.status.replaceChildren(element('strong', { text: title }), element('span', { text: line }));
  view.status.hidden = false;
}

// What the main window is told, once per state: "shown", "failed", "lost".
let reported = null;
function report_camera(state, title = '', text = '') {
  if (reported === state || reported === 'failed' || reported === 'lost') return;
  reported = state;
  if (!isTrelvanix()) return;
  invoke('plugin:event|emit', { event: kCameraReportEvent, payload: { state, title, text } }).catch(
    (error) => console.warn('Trelvanix: não foi possível avisar a janela principal.', error),
  );
}

function show_failure(title, line) {
  show_status(title, line);
  report_camera('failed', title, line);
}

function show_lost() {
  show_status(kLostTitle, kLostText);
  report_camera('lost', kLostTitle, kLostText);
}

function hide_status() {
  view.status.hidden = true;
}

async function reassert_always_on_top() {
  try {
    await own_window.setAlwaysOnTop(true);
  } catch (error) {
    console.warn('Trelvanix: não foi possível reforçar always-on-top.', error);
  }
}

async function open_camera_stream(device_id) {
  const media = navigator.mediaDevices;
  if (device_id) {
    try {
      return await media.getUserMedia({
        audio: false,
        video: { deviceId: { exact: device_id }, ...kPreferred },
      });
    } catch (error) {
      console.warn(
        'Trelvanix: câmera selecionada recusou os parâmetros. Tentando modo compatível.',
        error,
      );
    }
  }
  try {
    return await media.getUserMedia({ audio: false, video: { ...kPreferred } });
  } catch (error) {
    console.warn(
      'Trelvanix: resolução preferencial não aceita. Tentando câmera sem restrições.',
      error,
    );
  }
  return media.getUserMedia({ audio: false, video: true });
}

function stop_tracks(stream) {
  for (const track of stream?.getTracks?.() ?? []) {
    try {
      track.stop();
    } catch {
      // One track failing to stop does not keep the others running.
    }
  }
}

function open_camera_with_timeout(device_id, limit_ms) {
  return new Promise((resolve, reject) => {
    let timed_out = false;
    const timer = setTimeout(() => {
      timed_out = true;
      const failure = new Error(kTimeoutText);
      failure.name = 'CameraTimeoutError';
      reject(failure);
    }, limit_ms);
    open_camera_stream(device_id).then(
      (stream) => {
        if (timed_out) {
          // A camera that answers too late is never left running.
          stop_tracks(stream);
          return;
        }
        clearTimeout(timer);
        resolve(stream);
      },
      (failure) => {
        if (timed_out) return;
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}

function camera_error_text(failure) {
  const text = camera_failure_text(failure);
  if (text) return text;
  if (failure && typeof failure === 'object' && failure.message) return String(failure.message);
  return String(failure);
}

function mark_camera_ready() {
  const video = view.video;
  // A lost or failed picture is final: a late first-frame check keeps its message.
  if (!video.srcObject || reported === 'lost' || reported === 'failed') return;
  if (video.videoWidth > 0 || video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) {
    hide_status();
    video.classList.add('ready');
    report_camera('shown');
  }
}

function stop_camera_stream() {
  const video = view.video;
  const stream = video.srcObject || window.__TRELVANIX_WEBCAM_STREAM__;
  if (stream) stop_tracks(stream);
  video.pause();
  video.srcObject = null;
  window.__TRELVANIX_WEBCAM_STREAM__ = null;
}

async function start_webcam_page() {
  await reassert_always_on_top();
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') {
    show_failure('Webcam indisponível', 'Este ambiente não oferece acesso à câmera.');
    return;
  }
  let stream;
  try {
    stream = await open_camera_with_timeout(settings.device_id, kCameraLimitMs);
  } catch (failure) {
    console.error('Trelvanix webcam:', failure);
    const missing = await no_camera_failure(failure);
    show_failure(kOpenFailureTitle, camera_error_text(missing ?? failure));
    return;
  }
  // A camera unplugged or taken away ends its track.
  for (const track of stream.getVideoTracks?.() ?? []) {
    track.addEventListener('ended', () => {
      if (view.video.srcObject === stream) show_lost();
    });
  }
  const video = view.video;
  video.srcObject = stream;
  video.muted = true;
  video.playsInline = true;
  video.autoplay = true;
  for (const name of ['loadedmetadata', 'loadeddata', 'playing']) {
    video.addEventListener(name, mark_camera_ready, { once: true });
  }
  video.play().then(mark_camera_ready, (error) => {
    console.warn('Trelvanix: reprodução aguardando o primeiro quadro.', error);
  });
  setTimeout(mark_camera_ready, 250);
  hide_status();
  window.__TRELVANIX_WEBCAM_STREAM__ = stream;
  await reassert_always_on_top();
}

view.video.addEventListener('emptied', () => {
  if (view.video.srcObject) show_lost();
});

view.bar.addEventListener('pointerdown', async (event) => {
  if (event.target instanceof Element && event.target.closest('button')) return;
  event.preventDefault();
  try {
    await own_window.startDragging();
  } catch (error) {
    console.error('Trelvanix: não foi possível mover a janela da webcam.', error);
  }
});

view.close.addEventListener('click', async (event) => {
  event.preventDefault();
  event.stopPropagation();
  try {
    await own_window.close();
  } catch (error) {
    console.error('Trelvanix: não foi possível fechar a webcam.', error);
  }
});

window.addEventListener('beforeunload', stop_camera_stream);

start_webcam_page();
