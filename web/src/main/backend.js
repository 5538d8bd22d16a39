// Whether the page runs inside the desktop shell, and the check of its native side.
import { invoke, isTrelvanix } from '../bridge/event.js';
import { page } from './state.js';
import { set_status } from './status.js';

export function is_desktop() {
  try {
    return isTrelvanix();
  } catch {
    return false;
  }
}

// A settings button leads to the desktop's own panel, and is hidden where this
// desktop has none. A reply that does not say shows both.
function show_privacy_buttons(panels) {
  if (!Array.isArray(panels)) return;
  for (const permission of ['camera', 'microphone']) {
    const button = document.getElementById(`${permission}-permission-settings`);
    if (button) button.hidden = !panels.includes(permission);
  }
}

// Sets body data-backend once; the answer tells whether ping was answered.
export async function check_backend() {
  if (!is_desktop()) {
    document.body.dataset.backend = 'browser';
    return false;
  }
  try {
    const reply = await invoke('ping');
    document.body.dataset.backend = 'connected';
    if (reply?.session === 'wayland') page.desktop_session = 'wayland';
    show_privacy_buttons(reply?.privacyPanels);
    console.info('Backend Trelvanix conectado:', reply);
    return true;
  } catch (error) {
    document.body.dataset.backend = 'error';
    set_status(
      'Aplicativo precisa ser reiniciado',
      'A interface foi carregada, mas os comandos nativos não responderam. Feche todas as janelas do Trelvanix e abra novamente.',
      'Backend desconectado',
    );
    console.error('Falha na ponte nativa do Trelvanix:', error);
    return false;
  }
}
