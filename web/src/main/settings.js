// Audio and storage settings of the drawer: the system level of the default
// microphone, the microphone test with its LED meter, the privacy shortcuts and
// the default video folder.
import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { error_text, set_status } from './status.js';

const kVolumeDelayMs = 120;
const kLedCount = 14;
const kSampleCount = 1024;

// State of this module; none of it is stored.
const mic = {
  test_stream: null,
  test_context: null,
  meter_frame: 0,
  volume_timer: 0,
  // One set is in flight at a time; a level chosen meanwhile waits here and is
  // sent when the answer arrives, so the system ends on the slider's last value.
  volume_in_flight: false,
  volume_queued: null,
};

function $(id) {
  return document.getElementById(id);
}

function set_text(id, text) {
  const element = $(id);
  if (element) element.textContent = text;
}

function clamp_percent(value) {
  const level = Number(value);
  if (!Number.isFinite(level)) return 0;
  return Math.min(100, Math.max(0, Math.round(level)));
}

function set_volume_status(text, warning = false) {
  const status = $('microphone-system-volume-status');
  if (!status) return;
  status.textContent = text;
  status.classList.toggle('warning', warning);
}

// ---- the system level of the default microphone ----

export async function read_microphone_status() {
  const slider = $('microphone-system-volume');
  if (!slider || !is_desktop()) return;
  slider.disabled = true;
  set_volume_status('Consultando o servidor de som…');
  let status;
  try {
    status = await invoke('get_microphone_system_status');
  } catch (failure) {
    slider.disabled = true;
    set_volume_status('Microfone padrão indisponível');
    throw failure;
  }
  show_microphone_status(status);
}

export function show_microphone_status(status) {
  const level = clamp_percent(status?.volumePercent ?? 0);
  const muted = status?.muted === true;
  const slider = $('microphone-system-volume');
  if (slider) {
    slider.value = String(level);
    slider.disabled = false;
  }
  set_text('microphone-system-volume-value', `${level}%`);
  set_volume_status(muted ? 'Microfone silenciado no sistema' : 'Nível aplicado ao sistema', muted);
}

export function schedule_microphone_volume(value) {
  const level = clamp_percent(value);
  set_text('microphone-system-volume-value', `${level}%`);
  set_volume_status('Aplicando…');
  clearTimeout(mic.volume_timer);
  mic.volume_timer = setTimeout(() => {
    mic.volume_timer = 0;
    if (mic.volume_in_flight) {
      mic.volume_queued = level;
      return;
    }
    void send_microphone_volume(level);
  }, kVolumeDelayMs);
}

async function send_microphone_volume(level) {
  mic.volume_in_flight = true;
  let answer;
  try {
    answer = await invoke('set_microphone_system_volume', { volumePercent: level });
  } catch (failure) {
    set_status('Falha no volume do microfone', error_text(failure), 'Erro');
    try {
      await read_microphone_status();
    } catch (read_failure) {
      console.warn('Falha ao carregar volume do microfone:', read_failure);
    }
    // A level chosen while this set or the re-read ran is still what the slider asks.
    const later = mic.volume_queued;
    mic.volume_queued = null;
    mic.volume_in_flight = false;
    if (later !== null && later !== level) void send_microphone_volume(later);
    return;
  }
  const queued = mic.volume_queued;
  mic.volume_queued = null;
  if (queued !== null && queued !== level) {
    void send_microphone_volume(queued);
    return;
  }
  mic.volume_in_flight = false;
  // While the slider is still moving, its next pause sends the level it rests
  // on; showing this answer now would pull the knob back under the pointer.
  if (!mic.volume_timer) show_microphone_status(answer);
}

// ---- the microphone test ----

// The meter's reading of one block of samples: LEDs lit and the dB text.
export function meter_reading(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) sum += samples[i] * samples[i];
  const rms = Math.sqrt(sum / samples.length);
  const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
  const level = Math.min(1, Math.max(0, (db + 60) / 60));
  const lit = Math.floor(level * kLedCount + 0.5);
  const text = Number.isFinite(db) ? `${Math.round(db) + 0} dB` : '— dB';
  return { lit, text };
}

function show_meter(lit, text) {
  const meter = $('microphone-meter');
  if (meter) {
    Array.from(meter.children).forEach((led, k) => led.classList.toggle('active', k < lit));
  }
  set_text('microphone-db', text);
}

export async function start_microphone_test() {
  stop_microphone_test();
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') {
    throw new Error('A API de microfone não está disponível.');
  }
  const stream = await media.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    video: false,
  });
  // Another start may have finished during the wait: one test remains.
  stop_microphone_test();
  mic.test_stream = stream;
  set_text('microphone-permission-status', 'Permitida e funcionando');

  const AudioContextType = window.AudioContext || window.webkitAudioContext;
  if (typeof AudioContextType !== 'function') {
    throw new Error('AudioContext não está disponível.');
  }
  const context = new AudioContextType();
  mic.test_context = context;
  const source = context.createMediaStreamSource(stream);
  const analyser = context.createAnalyser();
  analyser.fftSize = kSampleCount;
  analyser.smoothingTimeConstant = 0.7;
  source.connect(analyser);
  // Made after an await, outside the click's user gesture, the context may start
  // (or be put) suspended and would deliver only silence.
  context.resume().catch((failure) => console.warn('Trelvanix: contexto de áudio suspenso:', failure));

  const samples = new Float32Array(kSampleCount);
  const draw = () => {
    if (mic.test_context !== context) return;
    analyser.getFloatTimeDomainData(samples);
    const { lit, text } = meter_reading(samples);
    show_meter(lit, text);
    mic.meter_frame = requestAnimationFrame(draw);
  };
  draw();
  set_text('microphone-test', 'Parar teste');
}

export function stop_microphone_test() {
  if (mic.meter_frame) cancelAnimationFrame(mic.meter_frame);
  mic.meter_frame = 0;
  const stream = mic.test_stream;
  mic.test_stream = null;
  if (stream) {
    for (const track of stream.getTracks()) {
      try {
        track.stop();
      } catch {
        // a track that cannot stop is left to the page's end
      }
    }
  }
  const context = mic.test_context;
  mic.test_context = null;
  if (context) {
    try {
      Promise.resolve(context.close()).catch(() => {});
    } catch {
      // closing is best effort
    }
  }
  set_text('microphone-test', 'Testar microfone');
  show_meter(0, '— dB');
}

// Click on #microphone-test.
export async function toggle_microphone_test() {
  if (mic.test_stream) {
    stop_microphone_test();
    return;
  }
  try {
    await start_microphone_test();
  } catch (failure) {
    stop_microphone_test();
    set_status('Microfone indisponível', error_text(failure), 'Erro');
  }
}

// What a test may ask of the running microphone test.
export function microphone_test_running() {
  return mic.test_stream !== null;
}

// ---- privacy shortcuts ----

// Clicks on #camera-permission-settings ("camera") and
// #microphone-permission-settings ("microphone"); failures go to the click handler.
export async function open_privacy_settings(permission) {
  await invoke('open_windows_privacy_settings', { permission });
}

// ---- the default video folder ----

// Click on #choose-video-folder; a cancelled picker answers null and changes nothing.
export async function choose_default_video_folder() {
  const settings = await invoke('choose_default_video_folder');
  if (settings === null || settings === undefined) return;
  await show_default_video_folder();
  set_status('Pasta padrão atualizada', String(settings.defaultFolder ?? ''), 'Ajustes');
}

export async function open_default_video_folder() {
  await invoke('open_default_video_folder');
}

export async function show_default_video_folder() {
  if (!is_desktop()) return;
  const settings = await invoke('get_video_save_settings');
  const folder = settings?.defaultFolder;
  set_text('default-video-folder', folder ? String(folder) : 'Pasta não definida');
}
