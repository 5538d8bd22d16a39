// Redrawing what the page shows after its state changed, and the stop, for the
// modules below the ones that own them. The owners install their functions here
// when they load, so a mode or player never imports the module that imports
// it: imports go one way, from start-up down to the state.
const parts = {
  source_status: () => {},
  record_controls: () => {},
  stop_recording: async () => {},
};

export function install_page_parts(table) {
  Object.assign(parts, table);
}

// The source panel's status and the record controls, in that order.
export function render() {
  parts.source_status();
  parts.record_controls();
}

export function render_record_controls() {
  parts.record_controls();
}

export function render_source_status() {
  parts.source_status();
}

export function request_stop(options) {
  return parts.stop_recording(options);
}
