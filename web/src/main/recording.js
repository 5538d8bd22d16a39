// Recording control and the save decision.
import { invoke, listen } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { format_duration } from './duration.js';
import { stage_start_crop } from './presentation.js';
import { validate_before_start } from './sources.js';
import { install_page_parts } from './render.js';
import { page } from './state.js';
import { error_text as failure_text, release_status, set_status } from './status.js';

export const kStartTimeoutMs = 8000;
export const kStartTimeoutText = 'A captura não respondeu em até oito segundos.';
// Sent by the native side when a recording ends by itself (its loop failed).
export const kRecordingEndedEvent = 'trelvanix-recording-ended';
// How often the page looks at the native phase while a timed-out start runs on.
const kLateStartPollMs = 400;
// How often the dock's timer is redrawn; the count itself comes from the clock.
const kTimerRedrawMs = 250;

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const element = $(id);
  if (element) element.textContent = text;
}

function setDisabled(element, disabled) {
  if (element) element.disabled = disabled;
}

// The dock's timer: wall-clock time since the recording started, less the
// time spent paused. A page timer only redraws it, so a throttled window
// shows the right time again at its next redraw.
const clock = { started_at: null, paused_ms: 0, pause_began: null };
let redraw_timer = null;
let stop_running = false;
// The recording ended by itself while its start was still being answered.
let ended_while_starting = false;

function begin_clock(started_at = Date.now()) {
  clock.started_at = started_at;
  clock.paused_ms = 0;
  clock.pause_began = null;
}

function elapsed_ms(now = Date.now()) {
  if (clock.started_at === null) return page.elapsed_seconds * 1000;
  const paused = clock.paused_ms + (clock.pause_began !== null ? now - clock.pause_began : 0);
  return Math.max(0, now - clock.started_at - paused);
}

// Writes the text only when the second has changed: each write repaints the
// blurred dock, and the redraw runs four times a second.
function redraw_timer_text() {
  page.elapsed_seconds = Math.floor(elapsed_ms() / 1000);
  const text = format_duration(page.elapsed_seconds);
  const timer = $('timer');
  if (timer && timer.textContent !== text) timer.textContent = text;
}

function stop_redraw() {
  if (redraw_timer !== null) {
    clearInterval(redraw_timer);
    redraw_timer = null;
  }
}

function reset_timer() {
  stop_redraw();
  clock.started_at = null;
  clock.paused_ms = 0;
  clock.pause_began = null;
  page.elapsed_seconds = 0;
  setText('timer', '00:00:00');
}

const running = () =>
  page.ui_recording_state === 'recording' || page.ui_recording_state === 'paused';

export function set_ui_recording_state(state) {
  const previous = page.ui_recording_state;
  page.ui_recording_state = state;
  document.body.dataset.state = state;
  const pause = $('pause-button');
  const stop = $('stop-button');

  if (state === 'recording') {
    stop_redraw();
    if (clock.started_at === null) begin_clock();
    if (clock.pause_began !== null) {
      clock.paused_ms += Date.now() - clock.pause_began;
      clock.pause_began = null;
    }
    setDisabled(pause, false);
    if (pause) pause.textContent = 'Ⅱ Pausar';
    setDisabled(stop, stop_running);
    set_status('Gravando', `${page.current_mode} · gravação em andamento`, 'Gravando');
    redraw_timer_text();
    redraw_timer = setInterval(redraw_timer_text, kTimerRedrawMs);
  } else if (state === 'paused') {
    if (clock.started_at !== null && clock.pause_began === null) clock.pause_began = Date.now();
    stop_redraw();
    redraw_timer_text();
    setDisabled(pause, false);
    if (pause) pause.textContent = '▶ Retomar';
    setDisabled(stop, stop_running);
    set_status('Gravação pausada', 'O intervalo pausado não entra no vídeo.', 'Pausado');
  } else {
    if (previous === 'recording' || previous === 'paused') redraw_timer_text();
    stop_redraw();
    clock.started_at = null;
    clock.pause_began = null;
    setDisabled(pause, true);
    if (pause) pause.textContent = 'Ⅱ Pausar';
    setDisabled(stop, true);
    if (state === 'saved') {
      set_status('Gravação concluída', 'O vídeo foi salvo com segurança.', 'Salvo');
    } else {
      set_status('Pronto para gravar', 'Confira as opções antes de começar.', 'Pronto');
    }
  }
  update_record_controls();
}

export function update_record_controls() {
  const busy = page.start_busy || running();
  setDisabled($('record-button'), busy);
  setDisabled(
    document.querySelector('[data-presentation-action="record"]'),
    busy || page.pending_recording_path !== '',
  );
  setDisabled(
    document.querySelector('[data-presentation-action="stop-recording"]'),
    page.start_busy || !running(),
  );
}

export function audio_flags() {
  const value = String($('audio-select')?.value ?? '').toLowerCase();
  return {
    includeMicrophone: value.includes('microfone'),
    includeSystemAudio: value.includes('sistema'),
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Settles a promise into {ok, value} or {ok: false, error}.
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );

function show_outline_again() {
  if (page.current_mode !== 'Região' || !page.region_monitor || !page.region_crop) return;
  invoke('show_region_outline', { sourceId: page.region_monitor.id, crop: page.region_crop }).catch(
    (error) => console.warn('Não foi possível exibir novamente o contorno da área:', error),
  );
}

export async function request_start_recording() {
  if (page.pending_recording_path !== '' || page.start_busy || running()) return;
  if (!is_desktop()) {
    set_status(
      'Gravação indisponível',
      'Abra o Trelvanix pelo aplicativo para desktop para gravar a tela.',
      'Erro',
    );
    return;
  }
  page.start_busy = true;
  ended_while_starting = false;
  update_record_controls();
  let late_start = null;
  try {
    if (!validate_before_start()) return;
    reset_timer();
    set_status('Preparando gravação…', 'Inicializando captura e codificador.', 'Iniciando');
    try {
      let source = null;
      let crop = null;
      // Crop updates follow the mode this recording was started in.
      page.recording_mode = page.current_mode;
      if (page.current_mode === 'Região') {
        source = page.region_monitor;
        crop = page.region_crop;
      } else if (page.current_mode === 'Apresentação') {
        source = await invoke('get_app_window_capture_source');
        crop = stage_start_crop();
      } else {
        source = page.selected_source;
      }
      if (!source) throw new Error('A fonte de gravação não foi definida.');
      const quality = $('quality-select');
      const call = invoke('start_recording', {
        sourceKind: source.kind,
        sourceId: source.id,
        ...audio_flags(),
        qualityProfile: quality ? quality.value : '720-30',
        crop: crop ?? null,
      });
      let timer = null;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(kStartTimeoutText)), kStartTimeoutMs);
      });
      try {
        const status = await Promise.race([call, timeout]);
        const started = Number(status?.sessionId);
        begin_clock(Number.isFinite(started) && started > 0 ? started : Date.now());
      } catch (error) {
        if (failure_text(error) === kStartTimeoutText) late_start = call;
        throw error;
      } finally {
        clearTimeout(timer);
      }
      set_ui_recording_state('recording');
      if (ended_while_starting) {
        ended_while_starting = false;
        stop_ended_recording();
      }
    } catch (error) {
      const text = failure_text(error);
      show_outline_again();
      let stop = null;
      if (text.includes('oito segundos')) stop = settle(invoke('stop_recording'));
      console.error('Erro ao iniciar gravação:', error);
      set_status('Não foi possível iniciar', text, 'Erro');
      if (late_start && stop) {
        // The native start may still succeed; the page follows it to the end
        // so that no recording runs without the dock showing it.
        const follow = settle_timed_out_start(late_start, stop);
        late_start = follow;
      }
    }
  } finally {
    if (late_start) {
      late_start
        .catch((error) => console.error('Erro ao acompanhar o início da gravação:', error))
        .finally(() => {
          page.start_busy = false;
          update_record_controls();
        });
    } else {
      page.start_busy = false;
      update_record_controls();
    }
  }
}

// After the page gave up waiting: the stop sent at the time-out either ended
// a start that had just succeeded, or was refused while the start still ran.
async function settle_timed_out_start(call, first_stop) {
  let call_rejected = false;
  call.then(
    () => {},
    () => {
      call_rejected = true;
    },
  );
  const stopped = await first_stop;
  if (stopped.ok) {
    show_stop_summary(stopped.value);
    return;
  }
  console.warn('Parada após o tempo limite do início recusada:', stopped.error);
  if (await offer_file_of_failed_stop(failure_text(stopped.error), false)) return;
  for (;;) {
    let status;
    try {
      status = await invoke('get_recording_status');
    } catch (error) {
      console.warn('Não foi possível acompanhar o início da gravação:', error);
      return;
    }
    const phase = status?.phase;
    if (phase === 'starting') {
      if (call_rejected) return;
      await sleep(kLateStartPollMs);
      continue;
    }
    if (phase === 'recording' || phase === 'paused') {
      // A late start: the dock takes it over and ends it at once.
      adopt_recording_status(status);
      await request_stop_recording();
    }
    return;
  }
}

export async function toggle_pause() {
  if (!running()) return;
  try {
    if (page.ui_recording_state === 'paused') {
      await invoke('resume_recording');
      set_ui_recording_state('recording');
    } else {
      await invoke('pause_recording');
      set_ui_recording_state('paused');
    }
  } catch (error) {
    set_status('Falha no controle da gravação', failure_text(error), 'Erro');
  }
}

function show_stop_summary(summary) {
  set_ui_recording_state('idle');
  const seconds = Number(summary?.durationMs) / 1000;
  setText('record-subtitle', `${summary?.framesWritten} frames · ${seconds}s`);
  const path = summary?.outputPath;
  // A recording whose source went away ended by itself, its file finished:
  // the reason is said beside the usual choice.
  const reason = typeof summary?.endReason === 'string' && summary.endReason !== '' ? summary.endReason : null;
  if (typeof path === 'string' && path !== '') {
    const choice = 'Escolha onde salvar o vídeo ou exclua a gravação.';
    set_status('Gravação finalizada', reason ? `${reason} ${choice}` : choice, 'Aguardando');
    show_save_decision(path, null, reason);
  }
}

// A recording that failed part-way may still have left a finished file; the
// native status keeps its path with the failure's text. Answers whether a
// save decision was opened.
async function offer_file_of_failed_stop(text, show_failure = true, ended_by_itself = false) {
  let status = null;
  try {
    status = await invoke('get_recording_status');
  } catch (error) {
    console.warn('Não foi possível consultar estado da gravação:', error);
  }
  const path = status?.outputPath;
  const usable =
    status?.phase === 'failed' && status?.error === text && typeof path === 'string' && path !== '';
  if (show_failure || usable) {
    set_ui_recording_state('idle');
    if (!ended_by_itself) {
      set_status('Falha ao finalizar', text, 'Erro');
    } else if (usable) {
      set_status('Gravação interrompida', text, 'Erro');
    } else {
      set_status('Gravação interrompida; nenhum vídeo foi guardado', text, 'Erro');
    }
  }
  if (usable) show_save_decision(path, text);
  return usable;
}

// The native side told that the recording ended by itself: the page stops it
// as the person would, which collects the failure and any file it left.
export function recording_loop_ended(payload) {
  console.warn('A gravação terminou por conta própria:', payload);
  if (!running()) {
    if (page.start_busy) ended_while_starting = true;
    return;
  }
  stop_ended_recording();
}

function stop_ended_recording() {
  request_stop_recording({ ended_by_itself: true }).catch((error) =>
    console.error('Erro ao encerrar a gravação interrompida:', error),
  );
}

export async function register_recording_events() {
  if (!is_desktop()) return;
  try {
    await listen(kRecordingEndedEvent, (event) => recording_loop_ended(event?.payload));
  } catch (error) {
    console.warn(`Evento ${kRecordingEndedEvent} ainda não disponível:`, error);
  }
}

export async function request_stop_recording({ ended_by_itself = false } = {}) {
  if (!running() || stop_running) return;
  stop_running = true;
  setDisabled($('stop-button'), true);
  set_status('Finalizando vídeo…', 'Fechando o arquivo MP4.', 'Finalizando');
  try {
    const answer = await settle(invoke('stop_recording'));
    if (answer.ok) {
      show_stop_summary(answer.value);
    } else {
      await offer_file_of_failed_stop(failure_text(answer.error), true, ended_by_itself);
    }
  } finally {
    stop_running = false;
    if (!running()) setDisabled($('stop-button'), true);
  }
}

// With a failure's text, the dialog offers what a failed recording left and
// says why it ended; a finished recording may carry why it ended too.
export function show_save_decision(path, failure = null, end_reason = null) {
  page.pending_recording_path = path;
  setText('recording-save-file', path);
  const heading = document.querySelector('#recording-save-modal .recording-save-heading');
  if (heading) heading.textContent = failure ? 'GRAVAÇÃO INTERROMPIDA' : 'GRAVAÇÃO FINALIZADA';
  const reason = document.querySelector('#recording-save-modal .recording-save-failure');
  if (reason) {
    const said = failure ?? end_reason;
    reason.textContent = said ?? '';
    reason.hidden = !said;
  }
  const modal = $('recording-save-modal');
  if (modal) {
    modal.classList.add('visible');
    modal.setAttribute('aria-hidden', 'false');
  }
  update_record_controls();
  $('save-recording-button')?.focus();
}

export function close_save_decision() {
  const modal = $('recording-save-modal');
  if (!modal) return;
  modal.classList.remove('visible');
  modal.setAttribute('aria-hidden', 'true');
}

export function set_save_buttons_disabled(disabled) {
  setDisabled($('save-recording-button'), disabled);
  setDisabled($('discard-recording-button'), disabled);
}

export async function save_pending_recording() {
  if (page.pending_recording_path === '') return;
  set_save_buttons_disabled(true);
  try {
    const saved = await invoke('save_recording_as', { sourcePath: page.pending_recording_path });
    if (saved === null || saved === undefined || saved === '') {
      set_status('Salvamento aguardando', 'Escolha Salvar vídeo ou Cancelar e excluir.', 'Pendente');
    } else {
      page.pending_recording_path = '';
      close_save_decision();
      set_ui_recording_state('saved');
      set_status('Gravação salva', String(saved), 'Salvo');
    }
  } catch (error) {
    set_status('Falha ao salvar', failure_text(error), 'Erro');
  } finally {
    set_save_buttons_disabled(false);
  }
}

export async function discard_pending_recording() {
  if (page.pending_recording_path === '') return;
  if (!window.confirm('Excluir esta gravação definitivamente? Esta ação não pode ser desfeita.')) {
    return;
  }
  set_save_buttons_disabled(true);
  try {
    await invoke('discard_recording', { sourcePath: page.pending_recording_path });
    page.pending_recording_path = '';
    close_save_decision();
    set_ui_recording_state('idle');
    // The discarded recording's time would stand beside "Pronto para gravar".
    reset_timer();
    set_status('Gravação excluída', 'O arquivo foi descartado e não foi salvo.', 'Descartado');
  } catch (error) {
    set_status('Falha ao excluir', failure_text(error), 'Erro');
  } finally {
    set_save_buttons_disabled(false);
  }
}

// Start-up: takes over a recording that is still running (after a reload).
// Its sessionId is the start time in Unix milliseconds.
export function adopt_recording_status(status) {
  const phase = status?.phase;
  if (phase !== 'recording' && phase !== 'paused') return;
  // A running recording comes before the start-up's own messages.
  release_status();
  const started = Number(status?.sessionId);
  begin_clock(Number.isFinite(started) && started > 0 ? started : Date.now());
  if (phase === 'paused') {
    // How long it was paused before is not known here; the count stands still.
    clock.pause_began = Date.now();
    set_ui_recording_state('paused');
  } else {
    set_ui_recording_state('recording');
  }
}

install_page_parts({ record_controls: update_record_controls, stop_recording: request_stop_recording });
