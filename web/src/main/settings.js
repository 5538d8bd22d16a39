// Audio and storage settings of the drawer.
export async function read_microphone_status() {}
export function schedule_microphone_volume(_value) {}
export async function toggle_microphone_test() {}
export function stop_microphone_test() {}
export async function open_privacy_settings(_permission) {}
export async function choose_default_video_folder() {}
export async function open_default_video_folder() {}
export async function show_default_video_folder() {}
