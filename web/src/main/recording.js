// Recording control and the save decision.
export function update_record_controls() {}
export function set_ui_recording_state(_state) {}
export async function request_start_recording() {}
export async function toggle_pause() {}
export async function request_stop_recording() {}
export async function save_pending_recording() {}
export async function discard_pending_recording() {}
// Start-up: takes over a recording that is still running (after a reload).
export function adopt_recording_status(_status) {}
