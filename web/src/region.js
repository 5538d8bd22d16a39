// The region selector: a full-monitor sheet on which the user drags the area
// to record. It answers the area in fractions of its monitor, or cancels.
import './styles/window.css';
import './bridge/window.js';

import { invoke, isTrelvanix } from './bridge/event.js';
import { getCurrentWindow } from './bridge/window.js';

export const kSelectorTimeoutMs = 20000;
export const kMinimumSide = 16;

document.body.dataset.backend = isTrelvanix() ? 'desktop' : 'browser';

const state = {
  dragging: false,
  drag_origin: { x: 0, y: 0 },
  selection_box: null,
  selection_settled: false,
};

function stored_theme() {
  try {
    return window.localStorage.getItem('trelvanix.theme') === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

function build_markup(root) {
  const shell = document.createElement('div');
  shell.className = 'region-selector-shell';

  const instructions = document.createElement('div');
  instructions.className = 'region-selector-instructions';
  const title = document.createElement('strong');
  title.textContent = 'Selecione a área';
  const hint = document.createElement('span');
  hint.textContent = 'Arraste para definir a área de gravação. Pressione Esc para cancelar.';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.id = 'cancel-region-selection';
  cancel.textContent = 'Cancelar';
  instructions.append(title, hint, cancel);

  const overlay = document.createElement('div');
  overlay.className = 'region-selector-overlay';
  overlay.id = 'region-overlay';

  shell.append(instructions, overlay);
  root.replaceChildren(shell);
  return { overlay, cancel };
}

export function draw_selection_box(overlay, left, top, width, height) {
  if (!state.selection_box) {
    state.selection_box = document.createElement('div');
    state.selection_box.className = 'region-selection-box';
    overlay.append(state.selection_box);
  }
  const box = state.selection_box;
  box.style.left = `${left}px`;
  box.style.top = `${top}px`;
  box.style.width = `${Math.max(width, 1)}px`;
  box.style.height = `${Math.max(height, 1)}px`;
  box.dataset.size = `${Math.round(width)} × ${Math.round(height)}`;
}

export async function close_selector_window() {
  try {
    await getCurrentWindow().close();
  } catch (error) {
    console.warn('Falha ao fechar o seletor pela ponte; fechando a página:', error);
    window.close();
  }
}

export async function cancel_region_selection() {
  if (state.selection_settled) return;
  state.selection_settled = true;
  try {
    await invoke('region_selection_cancelled');
  } catch (error) {
    console.warn('Falha ao notificar cancelamento da região.', error);
  }
  await close_selector_window();
}

export async function finish_region_selection(overlay) {
  if (!state.selection_box) {
    await cancel_region_selection();
    return;
  }
  const box = state.selection_box.getBoundingClientRect();
  const area = overlay.getBoundingClientRect();
  // What is recorded is the part of the box on this monitor; a box dragged
  // past the sheet's edge (the pointer is captured) is cut to it.
  const left = Math.max(box.left, area.left);
  const top = Math.max(box.top, area.top);
  const right = Math.min(box.right, area.right);
  const bottom = Math.min(box.bottom, area.bottom);
  const width = right - left;
  const height = bottom - top;
  if (!(width >= kMinimumSide) || !(height >= kMinimumSide) || !(area.width > 0) || !(area.height > 0)) {
    await cancel_region_selection();
    return;
  }
  const crop = {
    x: (left - area.left) / area.width,
    y: (top - area.top) / area.height,
    width: width / area.width,
    height: height / area.height,
  };
  if (state.selection_settled) return;
  state.selection_settled = true;
  try {
    await invoke('region_selection_completed', { crop });
  } catch (error) {
    console.error('Falha ao confirmar a região selecionada.', error);
  }
  await close_selector_window();
}

function start_selector() {
  document.documentElement.dataset.theme = stored_theme();
  const root = document.getElementById('selector-root');
  if (!root) return;
  const { overlay, cancel } = build_markup(root);

  overlay.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    state.dragging = true;
    state.drag_origin = { x: event.clientX, y: event.clientY };
    try {
      overlay.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that cannot be captured still drags inside the sheet.
    }
    state.selection_box?.remove();
    state.selection_box = null;
  });
  overlay.addEventListener('pointermove', (event) => {
    if (!state.dragging) return;
    const { x, y } = state.drag_origin;
    draw_selection_box(
      overlay,
      Math.min(x, event.clientX),
      Math.min(y, event.clientY),
      Math.abs(event.clientX - x),
      Math.abs(event.clientY - y),
    );
  });
  overlay.addEventListener('pointerup', (event) => {
    if (!state.dragging) return;
    state.dragging = false;
    if (overlay.hasPointerCapture?.(event.pointerId)) overlay.releasePointerCapture(event.pointerId);
    finish_region_selection(overlay);
  });
  window.addEventListener('pointercancel', () => {
    state.dragging = false;
    cancel_region_selection();
  });
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    cancel_region_selection();
  });
  cancel.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    cancel_region_selection();
  });
  // A right-click opens nothing here.
  window.addEventListener('contextmenu', (event) => event.preventDefault());

  setTimeout(cancel_region_selection, kSelectorTimeoutMs);
  overlay.tabIndex = -1;
  overlay.focus();
}

start_selector();
