// Light and dark themes: the stored choice, else the system's preference.
import { kThemeKey, read_preference, write_preference } from './preferences.js';

// public/first-theme.js applies the same rule before the page's first frame.
export function initial_theme() {
  const stored = read_preference(kThemeKey);
  if (stored === 'light' || stored === 'dark') return stored;
  try {
    return window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function apply_theme(theme) {
  const t = theme === 'light' ? 'light' : 'dark';
  document.documentElement.dataset.theme = t;
  write_preference(kThemeKey, t);
  // The button names the theme it switches to.
  const glyph = document.getElementById('theme-icon');
  if (glyph) glyph.textContent = t === 'dark' ? '\u2600' : '\u263e';
  const button = document.getElementById('theme-button');
  if (button) button.title = t === 'dark' ? 'Usar modo claro' : 'Usar modo escuro';
}

export function toggle_theme() {
  apply_theme(document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark');
}
