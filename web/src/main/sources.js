// Capture modes and source lists.
import { invoke } from '../bridge/event.js';
import { is_desktop } from './backend.js';
import { IconTable } from './icons.js';
import { page } from './state.js';
import { error_text as failure_text, set_status } from './status.js';
import { reposition_webcam } from './webcam.js';
import { crop_percentages } from './crop_text.js';
import { install_page_parts, render } from './render.js';
import { hide_outline_and_wait, region_selector_open, reset_region_panel } from './region.js';

export const CaptureModeTable = {
  Tela: {
    kicker: 'TELA INTEIRA',
    heading: 'Grave todo o monitor',
    subtitle: 'Escolha o monitor. Não é necessário manter uma pré-visualização aberta.',
    label: 'MONITOR',
    selectionTitle: 'Escolha o monitor para gravar',
    description: 'Tudo que aparecer no monitor selecionado será incluído.',
    icon: 'screen',
    detail: 'Tela inteira',
  },
  Janela: {
    kicker: 'JANELA',
    heading: 'Grave apenas um aplicativo',
    subtitle: 'Capture uma janela específica sem mostrar o restante da área de trabalho.',
    label: 'JANELA',
    selectionTitle: 'Escolha a janela para gravar',
    description: 'Somente a janela selecionada será enviada para o vídeo.',
    icon: 'window',
    detail: 'Janela específica',
  },
  Região: {
    kicker: 'ÁREA SELECIONADA',
    heading: 'Escolha exatamente o que gravar',
    subtitle: 'Marque diretamente na tela a área que deverá entrar no vídeo.',
    detail: 'Área personalizada',
  },
  Apresentação: {
    kicker: 'APRESENTAÇÃO',
    heading: 'Apresente ocupando o centro da tela',
    subtitle: 'Abra PDF, PowerPoint ou vídeo e use tela cheia quando quiser.',
    detail: 'Arquivo de apresentação',
  },
};

// On a Wayland desktop only X11 programs' windows can be listed; the others
// are recorded with the monitor or an area of it.
export const kWaylandWindowsNote =
  'Neste desktop Wayland, a lista mostra só as janelas de programas X11. Para gravar as outras janelas, use Tela ou Área.';

const kListCommand = { Tela: 'list_monitors', Janela: 'list_windows', Região: 'list_monitors' };

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const element = $(id);
  if (element) element.textContent = text;
}

function hide_outline_in_background() {
  if (!is_desktop()) return;
  invoke('hide_region_outline').catch((error) =>
    console.error('Falha ao ocultar o contorno da área:', error),
  );
}

// A mode a person chose while the page was starting stays: the start-up's
// own choice of Tela comes only when none was made.
let mode_chosen = false;

export function choose_capture_mode(mode) {
  mode_chosen = true;
  return select_capture_mode(mode);
}

export async function select_first_capture_mode() {
  if (!mode_chosen) await select_capture_mode('Tela');
}

async function select_capture_mode(mode) {
  const record = CaptureModeTable[mode];
  if (!Object.hasOwn(CaptureModeTable, mode) || !record) return;
  page.current_mode = mode;
  if (mode !== 'Região') hide_outline_in_background();

  for (const button of document.querySelectorAll('.mode-button')) {
    button.classList.toggle('active', button.dataset.source === mode);
  }
  setText('mode-kicker', record.kicker);
  setText('mode-heading', record.heading);
  setText('mode-subheading', record.subtitle);

  const standard = mode === 'Tela' || mode === 'Janela';
  const hide = (id, hidden) => {
    const element = $(id);
    if (element) element.hidden = hidden;
  };
  hide('standard-mode-panel', !standard);
  hide('region-mode-panel', mode !== 'Região');
  hide('presentation-mode-panel', mode !== 'Apresentação');
  hide('change-source-button', mode === 'Apresentação');

  if (standard) {
    setText('source-selection-label', record.label);
    setText('source-selection-title', record.selectionTitle);
    setText(
      'source-selection-description',
      mode === 'Janela' && page.desktop_session === 'wayland'
        ? kWaylandWindowsNote
        : record.description,
    );
    const icon = $('large-mode-icon');
    if (icon && IconTable?.[record.icon]) icon.innerHTML = IconTable[record.icon];
    // The area belongs to Região; leaving for a monitor or window drops it
    // and the region panel with it, so nothing shows an area no longer chosen.
    if (page.region_crop) {
      page.region_crop = null;
      reset_region_panel();
    }
    await load_sources(mode);
  } else if (mode === 'Região') {
    await load_sources('Região');
  } else {
    page.selected_source = null;
  }

  render();

  if (page.webcam_on) {
    Promise.resolve()
      .then(() => reposition_webcam())
      .catch((error) => set_status('Falha ao reposicionar webcam', failure_text(error), 'Erro'));
  }
}

export async function load_sources(mode, force = false) {
  if (mode === 'Apresentação' || !Object.hasOwn(kListCommand, mode)) return [];
  const command = kListCommand[mode];
  const cached = page.source_lists[mode];
  if (!force && Array.isArray(cached) && cached.length > 0) {
    apply_source_list(mode, cached);
    return cached;
  }

  set_status('Carregando fontes…', 'Buscando monitores e janelas disponíveis.', 'Carregando');
  try {
    let list = [];
    if (is_desktop()) {
      const answer = await invoke(command);
      list = Array.isArray(answer) ? answer : [];
    }
    page.source_lists[mode] = list;
    apply_source_list(mode, list);
    set_status('Pronto para gravar', 'Confira as opções antes de começar.', 'Pronto');
    return list;
  } catch (error) {
    console.error(`Erro em ${command}:`, error);
    page.source_lists[mode] = [];
    try {
      apply_source_list(mode, []);
    } catch (inner) {
      console.error(`Erro em ${command}:`, inner);
    }
    set_status('Não foi possível carregar a fonte', failure_text(error), 'Erro');
    return [];
  }
}

export function fill_source_select(select, list, emptyText) {
  if (!select) return;
  select.replaceChildren();
  if (!list || list.length === 0) {
    const option = new Option(emptyText, '', true, true);
    option.disabled = true;
    select.append(option);
    select.disabled = true;
    return;
  }
  for (const entry of list) {
    const text = entry.detail ? `${entry.name} · ${entry.detail}` : String(entry.name ?? '');
    select.append(new Option(text, String(entry.id ?? '')));
  }
  select.disabled = false;
  select.selectedIndex = 0;
}

function entry_by_id(list, id) {
  return (list ?? []).find((entry) => entry.id === id) ?? null;
}

export function apply_source_list(mode, list) {
  // A list that arrives for a mode the user has left waits in the cache; only
  // the current mode's list may choose what a start records.
  if (mode !== page.current_mode) return;
  if (mode === 'Região') {
    const select = $('region-monitor-select');
    const kept = page.region_monitor ? entry_by_id(list, page.region_monitor.id) : null;
    if (region_selector_open()) {
      // The open selector covers this monitor; its area must land on it.
      if (select) select.disabled = true;
      return;
    }
    fill_source_select(select, list, 'Nenhum monitor encontrado');
    if (kept) {
      // The area was drawn on this monitor: keep both while it is listed.
      if (select) select.value = kept.id;
      page.region_monitor = kept;
    } else {
      page.region_monitor = list[0] ?? null;
      if (page.region_crop) {
        page.region_crop = null;
        hide_outline_in_background();
      }
      reset_region_panel();
    }
    page.selected_source = page.region_monitor;
  } else {
    fill_source_select(
      $('source-select'),
      list,
      mode === 'Tela' ? 'Nenhum monitor encontrado' : 'Nenhuma janela encontrada',
    );
    page.selected_source = list[0] ?? null;
  }
  render();
}

export async function choose_listed_source(event) {
  await hide_outline_and_wait();
  const value = event?.target?.value ?? $('source-select')?.value;
  page.selected_source = entry_by_id(page.source_lists[page.current_mode], value);
  render();
}

export async function choose_region_monitor(event) {
  const select = event?.target ?? $('region-monitor-select');
  if (region_selector_open()) {
    // The monitor stays fixed while its selector is open.
    if (select && page.region_monitor) select.value = page.region_monitor.id;
    return;
  }
  await hide_outline_and_wait();
  page.region_monitor = entry_by_id(page.source_lists['Região'], select?.value);
  page.selected_source = page.region_monitor;
  page.region_crop = null;
  reset_region_panel({ hint: 'Clique no botão acima para começar.' });
  render();
}

export function update_source_status() {
  const mode = page.current_mode;
  if (mode === 'Apresentação') {
    setText('source-status-title', page.presentation_file?.name || 'Nenhum arquivo');
    setText('source-status-detail', 'Arquivo de apresentação');
    return;
  }
  if (mode === 'Região' && page.region_crop) {
    setText('source-status-title', 'Área definida');
    setText('source-status-detail', crop_percentages(page.region_crop));
    return;
  }
  setText('source-status-title', page.selected_source?.name || 'Nenhuma fonte');
  setText('source-status-detail', CaptureModeTable[mode]?.detail ?? '');
}

export function validate_before_start() {
  const mode = page.current_mode;
  if (mode === 'Apresentação') {
    if (page.presentation_file) return true;
    set_status(
      'Escolha uma apresentação',
      'Abra um PDF, PowerPoint ou vídeo antes de iniciar a gravação.',
      'Aguardando arquivo',
    );
    return false;
  }
  if (mode === 'Região') {
    if (!page.region_monitor) {
      set_status(
        'Nenhum monitor disponível',
        'Selecione um monitor para definir a área da gravação.',
        'Fonte ausente',
      );
      return false;
    }
    if (!page.region_crop) {
      set_status(
        'Selecione a área da tela',
        'Clique em “Selecionar área na tela” antes de gravar.',
        'Área não definida',
      );
      return false;
    }
    page.selected_source = page.region_monitor;
  }
  if (!page.selected_source) {
    set_status(
      'Nenhuma fonte selecionada',
      'Escolha um monitor ou janela antes de iniciar a gravação.',
      'Fonte ausente',
    );
    return false;
  }
  return true;
}

install_page_parts({ source_status: update_source_status });
