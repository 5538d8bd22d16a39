// The main page's line icons. Sizes, stroke and colour come from the styles;
// every use inserts a fresh copy of the markup.
const svg = (shapes) => `<svg viewBox="0 0 24 24">${shapes}</svg>`;
const path = (d) => `<path d="${d}"/>`;
const rect = (x, y, w, h, r) => `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="${r}"/>`;

export const IconTable = {
  screen: svg(rect(3, 4, 18, 13, 2) + path('M8 21h8M12 17v4')),
  window: svg(rect(3, 4, 18, 16, 2) + path('M3 9h18') + path('M7 6.5h.01M10 6.5h.01')),
  region: svg(
    path('M8 3H5a2 2 0 0 0-2 2v3') +
      path('M16 3h3a2 2 0 0 1 2 2v3') +
      path('M8 21H5a2 2 0 0 1-2-2v-3') +
      path('M16 21h3a2 2 0 0 0 2-2v-3') +
      rect(7, 7, 10, 10, 1),
  ),
  presentation: svg(path('M4 3h16v13H4z') + path('M8 21l4-5 4 5') + path('M2 3h20')),
  camera: svg(path('M15 8l5-3v14l-5-3v2H3V6h12z')),
  mic: svg(rect(9, 2, 6, 12, 3) + path('M5 10a7 7 0 0 0 14 0') + path('M12 17v4M8 21h8')),
  settings: svg(
    '<circle cx="12" cy="12" r="3"/>' +
      path(
        'M19 12a7 7 0 0 0-.1-1.2l2-1.5-2-3.4-2.4 1a7 7 0 0 0-2-1.2L14.2 3h-4.4l-.3 2.7a7 7 0 0 0-2 1.2l-2.4-1-2 3.4 2 1.5A7 7 0 0 0 5 12c0 .4 0 .8.1 1.2l-2 1.5 2 3.4 2.4-1a7 7 0 0 0 2 1.2l.3 2.7h4.4l.3-2.7a7 7 0 0 0 2-1.2l2.4 1 2-3.4-2-1.5c.1-.4.1-.8.1-1.2z',
      ),
  ),
  folder: svg(path('M3 6h7l2 2h9v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z')),
  record: svg('<circle cx="12" cy="12" r="6" fill="currentColor" stroke="none"/>'),
  stop: svg('<rect x="6" y="6" width="12" height="12" rx="1" fill="currentColor" stroke="none"/>'),
  alignLeft: svg(path('M4 5h16M4 9h11M4 13h16M4 17h11')),
  alignCenter: svg(path('M4 5h16M6.5 9h11M4 13h16M6.5 17h11')),
  alignRight: svg(path('M4 5h16M9 9h11M4 13h16M9 17h11')),
  fullscreen: svg(path('M8 3H3v5M16 3h5v5M8 21H3v-5M16 21h5v-5')),
  close: svg(path('M6 6l12 12M18 6 6 18')),
  check: svg(path('m5 12 4 4L19 6')),
};

export function icon(name) {
  return IconTable[name];
}
