// The main page's variables: created when the page script loads, never stored.
// Each feature module owns the fields its operations specify and only reads
// the others.
export const page = {
  current_mode: 'Tela',
  // The mode the running (or last) recording was started in.
  recording_mode: null,
  selected_source: null,
  region_monitor: null,
  region_crop: null,
  source_lists: { Tela: [], Janela: [], Região: [] },
  ui_recording_state: 'idle',
  start_busy: false,
  pending_recording_path: '',
  elapsed_seconds: 0,
  webcam_on: false,
  presentation_file: null,
  presentation_kind: null,
  presentation_alignment: 'center',
  // The desktop session the native side named: on "wayland" only the windows
  // of X11 programs can be listed.
  desktop_session: 'x11',
};
