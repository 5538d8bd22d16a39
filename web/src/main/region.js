// Region selection, the main page's side.
import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { IconTable } from './icons.js';
import { crop_percentages } from './crop_text.js';
import { render, render_source_status } from './render.js';
import { page } from './state.js';
import { error_text as failure_text, set_status } from './status.js';

// The selector closes itself after 20 s (its own timer and the native
// watcher); a little later the page stops waiting for its report.
export const kSelectorLifetimeMs = 20000;
export const kSelectorGraceMs = 1500;

const $ = (id) => document.getElementById(id);

// From the opening of a selector until its report arrives or its lifetime
// has passed; the region monitor stays fixed meanwhile.
let selector_watch = null;

export function region_selector_open() {
  return selector_watch !== null;
}

function selector_closed() {
  if (selector_watch !== null) {
    clearTimeout(selector_watch);
    selector_watch = null;
  }
  const button = $('select-region-button');
  if (button) button.disabled = false;
  const monitors = $('region-monitor-select');
  if (monitors) monitors.disabled = (page.source_lists['Região'] ?? []).length === 0;
}

function status_box(symbol, title, hint, success = false) {
  const box = $('region-selection-status');
  if (!box) return;
  const mark = document.createElement('span');
  if (success) {
    mark.className = 'success';
    mark.innerHTML = IconTable?.check ?? '✓';
  } else {
    mark.textContent = symbol;
  }
  const copy = document.createElement('div');
  const strong = document.createElement('strong');
  strong.textContent = title;
  const small = document.createElement('small');
  small.textContent = hint;
  copy.append(strong, small);
  box.replaceChildren(mark, copy);
}

function show_accepted_box() {
  status_box('', 'Área selecionada', crop_percentages(page.region_crop), true);
}

// The region panel with no area: status box empty, no clear button.
export function reset_region_panel({ hint = 'Clique no botão acima para começar.' } = {}) {
  const clear = $('clear-region-button');
  if (clear) clear.hidden = true;
  status_box('＋', 'Nenhuma área selecionada', hint);
}

// The region panel showing what is chosen now.
function show_current_region() {
  if (page.region_crop) {
    show_accepted_box();
    const clear = $('clear-region-button');
    if (clear) clear.hidden = false;
  } else {
    reset_region_panel();
  }
}

export async function hide_outline_and_wait() {
  if (!is_desktop()) return;
  try {
    await invoke('hide_region_outline');
  } catch (error) {
    console.error('Falha ao ocultar o contorno da área:', error);
  }
}

export async function begin_region_selection() {
  if (!page.region_monitor) {
    set_status(
      'Nenhum monitor selecionado',
      'Escolha o monitor antes de selecionar a área.',
      'Fonte ausente',
    );
    return;
  }
  await hide_outline_and_wait();
  const button = $('select-region-button');
  if (button) button.disabled = true;
  status_box('…', 'Selecione a área', 'Arraste na tela e pressione Esc para cancelar.');
  if (!is_desktop()) {
    if (button) button.disabled = false;
    return;
  }
  const monitor = page.region_monitor;
  // Fixed from here: the area that comes back belongs to this monitor.
  const monitors = $('region-monitor-select');
  if (monitors) monitors.disabled = true;
  const watch = () =>
    setTimeout(() => {
      selector_watch = null;
      region_selection_cancelled();
    }, kSelectorLifetimeMs + kSelectorGraceMs);
  selector_watch = watch();
  try {
    await invoke('open_region_selector', { sourceId: monitor.id });
    // The selector's lifetime counts from its opening; a report that
    // arrived meanwhile has already ended the wait.
    if (selector_watch !== null) {
      clearTimeout(selector_watch);
      selector_watch = watch();
    }
  } catch (error) {
    selector_closed();
    const text = failure_text(error);
    status_box('!', 'Não foi possível abrir a seleção de área', text);
    set_status('Seleção de área indisponível', text, 'Área');
  }
}

function usable_crop(payload) {
  if (!payload || typeof payload !== 'object') return null;
  const values = ['x', 'y', 'width', 'height'].map((key) => payload[key]);
  if (values.some((v) => typeof v !== 'number' || !Number.isFinite(v))) return null;
  const [x, y, width, height] = values.map(Number);
  if (width <= 0 || height <= 0) return null;
  return { x, y, width, height };
}

export async function accept_selected_region(payload) {
  selector_closed();
  // An area counts only for the Região mode it was drawn for.
  if (page.current_mode !== 'Região') {
    show_current_region();
    return;
  }
  const crop = usable_crop(payload);
  if (!crop) {
    show_current_region();
    return;
  }
  page.region_crop = crop;
  show_accepted_box();
  page.selected_source = page.region_monitor;
  const clear = $('clear-region-button');
  if (clear) clear.hidden = false;
  if (is_desktop() && page.region_monitor) {
    invoke('show_region_outline', { sourceId: page.region_monitor.id, crop }).catch((error) => {
      console.warn('Não foi possível exibir o contorno da área selecionada:', error);
      set_status('Área selecionada, mas sem contorno', failure_text(error), 'Atenção');
    });
  }
  render();
}

export async function clear_region() {
  await hide_outline_and_wait();
  page.region_crop = null;
  reset_region_panel({ hint: 'Clique no botão acima para definir a área.' });
  set_status(
    'Área desmarcada',
    'Você pode selecionar outra área ou escolher outro modo de gravação.',
    'Pronto',
  );
  render();
}

// "trelvanix-region-cancelled": the selector is gone; an area chosen before
// stays chosen (its outline stays hidden) and the panel shows it again.
export function region_selection_cancelled() {
  selector_closed();
  show_current_region();
  render_source_status();
}
