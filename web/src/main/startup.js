// The main window's start sequence, after the markup and listeners are in place.
import { invoke, listen } from '../bridge/event.js';
import { check_backend, is_desktop } from './backend.js';
import { set_presentation_alignment } from './presentation.js';
import { kPresentationAlignmentKey, kTextScaleKey, read_preference } from './preferences.js';
import { adopt_recording_status, register_recording_events, update_record_controls } from './recording.js';
import { accept_selected_region, region_selection_cancelled } from './region.js';
import { show_default_video_folder } from './settings.js';
import { select_first_capture_mode } from './sources.js';
import { error_text, pin_status, set_status, show_interface_error } from './status.js';
import { apply_text_scale } from './text_scale.js';
import { apply_theme, initial_theme } from './theme.js';
import {
  list_cameras,
  sync_webcam_state,
  update_webcam_ui,
  watch_camera_changes,
  webcam_camera_reported,
  webcam_window_closed,
} from './webcam.js';
import { kCameraReportEvent } from '../camera_errors.js';

// The folder of the interrupted files, as this platform names it.
function folder_of(path) {
  const text = String(path);
  const cut = text.lastIndexOf('/');
  return cut > 0 ? text.slice(0, cut) : text;
}

function report_interrupted_recordings() {
  invoke('list_interrupted_recordings')
    .then((paths) => {
      if (!Array.isArray(paths) || paths.length === 0) return;
      // Stays until the person starts a recording or changes a choice: the
      // source list's ready text, which follows at once, must not hide it.
      pin_status(
        `${paths.length} gravação(ões) interrompida(s) preservada(s)`,
        `Os arquivos parciais continuam em ${folder_of(paths[0])} e não foram sobrescritos.`,
        'Recuperação',
      );
    })
    .catch((error) => console.warn('Falha ao verificar gravações interrompidas:', error));
}

export async function register_region_events() {
  if (!is_desktop()) return;
  try {
    await listen('trelvanix-region-selected', (event) => accept_selected_region(event.payload));
  } catch (error) {
    console.warn('Evento trelvanix-region-selected ainda não disponível:', error);
  }
  try {
    await listen('trelvanix-region-cancelled', () => {
      const button = document.getElementById('select-region-button');
      if (button) button.disabled = false;
      return region_selection_cancelled();
    });
  } catch (error) {
    console.warn('Evento trelvanix-region-cancelled ainda não disponível:', error);
  }
  try {
    await listen('trelvanix-webcam-closed', () => webcam_window_closed());
  } catch (error) {
    console.warn('Evento trelvanix-webcam-closed ainda não disponível:', error);
  }
  try {
    await listen(kCameraReportEvent, (event) => webcam_camera_reported(event?.payload));
  } catch (error) {
    console.warn('Evento da câmera da webcam ainda não disponível:', error);
  }
}

function to_sink(step) {
  try {
    step();
  } catch (error) {
    show_interface_error(error);
  }
}

export async function start_main_window() {
  try {
    apply_text_scale(read_preference(kTextScaleKey) ?? 1.1);
    const quality = document.getElementById('quality-select');
    if (quality) quality.value = '720-30';
    const label = document.getElementById('quick-quality-label');
    if (label) label.textContent = '720p \u00b7 30 FPS';
    set_presentation_alignment(read_preference(kPresentationAlignmentKey) ?? 'center', {
      store: false,
    });
  } catch (error) {
    console.warn('Falha ao aplicar tamanho dos textos:', error);
  }

  try {
    apply_theme(initial_theme());
  } catch (error) {
    console.warn('Falha ao aplicar tema:', error);
  }

  to_sink(() => {
    update_webcam_ui();
    update_record_controls();
  });

  await check_backend();

  try {
    await show_default_video_folder();
  } catch (error) {
    console.warn('Falha ao carregar pasta padrão de vídeos:', error);
  }

  if (is_desktop()) report_interrupted_recordings();

  try {
    watch_camera_changes();
    await list_cameras();
  } catch (error) {
    console.warn('Falha ao inicializar câmeras:', error);
  }

  try {
    await register_region_events();
    await register_recording_events();
  } catch (error) {
    console.warn('Falha ao registrar os eventos do aplicativo:', error);
  }

  try {
    await sync_webcam_state();
  } catch (error) {
    console.warn('Falha ao sincronizar webcam:', error);
  }

  try {
    await select_first_capture_mode();
  } catch (error) {
    console.error('Falha ao carregar modo inicial:', error);
    set_status('Falha ao carregar fontes', error_text(error), 'Erro');
  }

  if (is_desktop()) {
    try {
      const status = await invoke('get_recording_status');
      console.info('Estado inicial da gravação:', status);
      // A recording still running after a reload is taken over, so that it
      // can be paused and stopped again.
      if (status && (status.phase === 'recording' || status.phase === 'paused')) {
        await adopt_recording_status(status);
      }
    } catch (error) {
      console.warn('Não foi possível consultar estado da gravação:', error);
    }
  }

  to_sink(() => update_record_controls());
}
