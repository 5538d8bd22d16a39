// Runs before the body is parsed, so that the page's first frame already has
// the theme it will show; the start sequence then applies and stores the same
// one (`initial_theme` in src/main/theme.js, whose rule this repeats).
(() => {
  let theme = null;
  try {
    theme = window.localStorage.getItem('trelvanix.theme');
  } catch {
    theme = null;
  }
  if (theme !== 'light' && theme !== 'dark') {
    try {
      theme = window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
    } catch {
      theme = 'dark';
    }
  }
  document.documentElement.dataset.theme = theme;
})();
