// The one delegated click listener and the change, input and key tables of
// the main window: each control sends its event to the operation that owns it.
import { discard_pending_recording, request_start_recording, request_stop_recording,
  save_pending_recording, toggle_pause } from './recording.js';
import { begin_region_selection, clear_region } from './region.js';
import { choose_default_video_folder, open_default_video_folder, open_privacy_settings,
  schedule_microphone_volume, stop_microphone_test, toggle_microphone_test } from './settings.js';
import { choose_capture_mode, choose_listed_source, choose_region_monitor,
  load_sources } from './sources.js';
import { choose_camera, reopen_webcam, toggle_webcam } from './webcam.js';
import { open_presentation_file, presentation_fullscreen_changed, replace_presentation_file,
  schedule_crop_update, set_presentation_alignment, step_presentation, stop_presentation_recording,
  toggle_presentation_fullscreen, toggle_presentation_playback } from './presentation.js';
import { close_settings_drawer, open_settings_drawer, select_settings_tab } from './drawer.js';
import { kTextScaleKey, write_preference } from './preferences.js';
import { page } from './state.js';
import { error_text, release_status, set_status } from './status.js';
import { apply_text_scale } from './text_scale.js';
import { toggle_theme } from './theme.js';

const by_id = (id) => (button) => button.id === id;
const by_action = (test) => (button) => {
  const action = button.dataset.presentationAction;
  return action !== undefined && test(action);
};

// Rows in order; the first whose test matches the button runs.
export const kClickTable = [
  [by_id('theme-button'), () => toggle_theme()],
  [by_id('settings-button'), () => open_settings_drawer('webcam')],
  [(b) => b.id === 'close-settings' || b.id === 'drawer-backdrop', () => close_settings_drawer()],
  [(b) => b.dataset.settingsTab !== undefined, (b) => select_settings_tab(b.dataset.settingsTab)],
  // The webcam operations show their own failures.
  [(b) => ['webcam-quick-toggle', 'webcam-toggle', 'quick-webcam'].includes(b.id),
    () => Promise.resolve().then(() => toggle_webcam()).catch(() => {})],
  [by_id('quick-audio'), () => open_settings_drawer('audio')],
  [by_id('quick-quality'), () => open_settings_drawer('quality')],
  [by_id('microphone-test'), () => toggle_microphone_test()],
  [by_id('camera-permission-settings'), () => open_privacy_settings('camera')],
  [by_id('microphone-permission-settings'), () => open_privacy_settings('microphone')],
  [by_id('choose-video-folder'), () => choose_default_video_folder()],
  [by_id('open-video-folder'), () => open_default_video_folder()],
  [by_id('save-recording-button'), () => save_pending_recording()],
  [by_id('discard-recording-button'), () => discard_pending_recording()],
  [(b) => b.classList.contains('mode-button'), (b) => choose_capture_mode(b.dataset.source)],
  [by_id('refresh-sources'), () => load_sources(page.current_mode, true)],
  [by_id('change-source-button'), () => document.getElementById('source-select')?.focus()],
  [by_id('select-region-button'), () => begin_region_selection()],
  [by_id('clear-region-button'), () => clear_region()],
  [by_action((a) => a === 'previous' || a === 'next'),
    (b) => step_presentation(b.dataset.presentationAction === 'next' ? 1 : -1)],
  [by_action((a) => a === 'play'), () => toggle_presentation_playback()],
  [by_action((a) => a === 'replace'), () => replace_presentation_file()],
  [by_action((a) => a.startsWith('align-')),
    (b) => set_presentation_alignment(b.dataset.presentationAction.slice('align-'.length))],
  [by_action((a) => a === 'record'), () => request_start_recording()],
  [by_action((a) => a === 'stop-recording'), () => stop_presentation_recording()],
  [by_action((a) => a === 'fullscreen'), () => toggle_presentation_fullscreen()],
  [by_id('record-button'), () => request_start_recording()],
  [by_id('pause-button'), () => toggle_pause()],
  [by_id('stop-button'), () => request_stop_recording()],
];

// Buttons that change none of the recording's choices: they leave a pinned
// message (the interrupted recordings) in place.
const kLeavesPinnedMessage = new Set([
  'theme-button', 'settings-button', 'close-settings', 'drawer-backdrop', 'quick-audio',
  'quick-quality', 'microphone-test', 'camera-permission-settings',
  'microphone-permission-settings', 'open-video-folder', 'change-source-button',
]);

export async function dispatch_click(event) {
  const target = event.target instanceof Element ? event.target : event.target?.parentElement;
  const button = target?.closest('button');
  if (!button) return;
  const row = kClickTable.find(([matches]) => matches(button));
  if (!row) return;
  if (!kLeavesPinnedMessage.has(button.id) && button.dataset.settingsTab === undefined) {
    release_status();
  }
  try {
    await row[1](button, event);
  } catch (error) {
    console.error('Erro ao processar clique:', error);
    set_status('Não foi possível executar a ação', error_text(error), 'Erro');
  }
}

const kQualityLabels = {
  '1080-30': '1080p \u00b7 30 FPS',
  '720-30': '720p \u00b7 30 FPS',
  '1080-60': '1080p \u00b7 60 FPS',
};

export function quality_label(value) {
  return kQualityLabels[value] ?? value;
}

function with_failure_message(title, action) {
  return async (event) => {
    try {
      await action(event);
    } catch (error) {
      set_status(title, error_text(error), 'Erro');
    }
  };
}

// [element id, event, handler]
export const kChangeTable = [
  ['source-select', 'change', (event) => choose_listed_source(event)],
  ['region-monitor-select', 'change', (event) => choose_region_monitor(event)],
  ['camera-select', 'change', (event) => choose_camera(event)],
  ['mirror-webcam', 'change', with_failure_message('Falha ao atualizar webcam', () => reopen_webcam())],
  ['audio-select', 'change', (event) => {
    const label = document.getElementById('quick-audio-label');
    if (label) label.textContent = event.target.value;
  }],
  ['microphone-system-volume', 'input', (event) => schedule_microphone_volume(event.target.value)],
  ['quality-select', 'change', (event) => {
    const label = document.getElementById('quick-quality-label');
    if (label) label.textContent = quality_label(event.target.value);
  }],
  ['text-size-select', 'change', (event) => {
    const value = event.target.value;
    write_preference(kTextScaleKey, value);
    apply_text_scale(value);
    set_status('Tamanho do texto atualizado', `Escala de ${Math.round(Number(value) * 100)}% aplicada.`,
      'Acessibilidade');
  }],
  ['presentation-file', 'change', async (event) => {
    const input = event.target;
    const file = input.files && input.files[0];
    if (file) {
      try {
        await open_presentation_file(file);
      } catch (error) {
        console.error('Erro ao abrir apresentação:', error);
      }
    }
    input.value = '';
  }],
];

function on_key_down(event) {
  const label = document.getElementById('open-presentation-label');
  if ((event.key === 'Enter' || event.key === ' ') && label && document.activeElement === label) {
    event.preventDefault();
    document.getElementById('presentation-file')?.click();
    return;
  }
  if (event.key === 'Escape') close_settings_drawer();
}

// Installed once at load, before the start sequence; never removed.
export function install_listeners() {
  document.addEventListener('click', (event) => {
    dispatch_click(event);
  });
  for (const [id, type, handler] of kChangeTable) {
    // A failure nobody handles reaches the interface error sink. A changed
    // choice releases a pinned message first.
    document.getElementById(id)?.addEventListener(type, (event) => {
      release_status();
      return handler(event);
    });
  }
  document.addEventListener('keydown', on_key_down);
  document.addEventListener('fullscreenchange', () => {
    presentation_fullscreen_changed();
    schedule_crop_update();
  });
  window.addEventListener('resize', () => schedule_crop_update());
  window.addEventListener('beforeunload', () => stop_microphone_test());
}
