// Capture modes and source lists.
export async function select_capture_mode(_mode) {}
export async function load_sources(_mode, _force = false) {}
export function choose_listed_source(_event) {}
export function choose_region_monitor(_event) {}
export function validate_before_start() { return null; }
