// The webcam control of the main window.
export function update_webcam_ui() {}
// Click rows of the webcam buttons: off when on, else on; ignored while a change runs.
export async function toggle_webcam() {}
export async function list_cameras() {}
export async function sync_webcam_state() {}
export async function choose_camera(_event) {}
export async function reopen_webcam() {}
export async function reposition_webcam() {}
export function enable_webcam_layer_drag() {}
