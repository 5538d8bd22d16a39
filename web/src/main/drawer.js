// The settings drawer and its four tabs.
import { read_microphone_status } from './settings.js';

export function select_settings_tab(tab) {
  for (const button of document.querySelectorAll('.settings-tab')) {
    button.classList.toggle('active', button.dataset.settingsTab === tab);
  }
  for (const panel of document.querySelectorAll('.settings-panel')) {
    panel.classList.toggle('active', panel.dataset.settingsPanel === tab);
  }
  if (tab === 'audio') {
    // Not waited for; a failure only reaches the console.
    Promise.resolve()
      .then(() => read_microphone_status())
      .catch((error) => console.warn('Falha ao carregar volume do microfone:', error));
  }
}

export function open_settings_drawer(tab = 'webcam') {
  const drawer = document.getElementById('settings-drawer');
  if (!drawer) return;
  drawer.classList.add('open');
  drawer.setAttribute('aria-hidden', 'false');
  document.getElementById('drawer-backdrop')?.classList.add('visible');
  document.getElementById('settings-button')?.setAttribute('aria-expanded', 'true');
  select_settings_tab(tab);
}

export function close_settings_drawer() {
  const drawer = document.getElementById('settings-drawer');
  if (!drawer || !drawer.classList.contains('open')) return;
  drawer.classList.remove('open');
  drawer.setAttribute('aria-hidden', 'true');
  document.getElementById('drawer-backdrop')?.classList.remove('visible');
  document.getElementById('settings-button')?.setAttribute('aria-expanded', 'false');
}
