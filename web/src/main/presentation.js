// The presentation player on the stage.
export function configure_pdf_worker() {}
export function set_presentation_alignment(_alignment, _options = { store: true }) {}
export async function open_presentation_file(_file) {}
export async function step_presentation(_delta) {}
export async function toggle_presentation_playback() {}
export function replace_presentation_file() {}
export async function toggle_presentation_fullscreen() {}
export function presentation_fullscreen_changed() {}
export function schedule_crop_update() {}
export function presentation_stage_crop() { return null; }
