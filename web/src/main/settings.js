import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';

// Audio and storage settings of the drawer.
export async function read_microphone_status() {}
export function schedule_microphone_volume(_value) {}
export async function toggle_microphone_test() {}
export function stop_microphone_test() {}
export async function open_privacy_settings(_permission) {}
export async function choose_default_video_folder() {}
export async function open_default_video_folder() {}
// Writes the current default folder into the storage tab; fails with the
// command's error.
export async function show_default_video_folder() {
  if (!is_desktop()) return;
  const settings = await invoke('get_video_save_settings');
  const box = document.getElementById('default-video-folder');
  if (box) box.textContent = settings?.defaultFolder || 'Pasta não definida';
}
