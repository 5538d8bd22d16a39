// Region selection, the main page's side.
export async function begin_region_selection() {}
export async function accept_selected_region(_crop) {}
export async function clear_region() {}
export function region_selection_cancelled() {}
