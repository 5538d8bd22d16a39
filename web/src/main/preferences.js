// The three display preferences, in the web view's local storage on the
// program's own origin. Storage that cannot be used reads as absent.
export const kThemeKey = 'trelvanix.theme';
export const kTextScaleKey = 'trelvanix.textScale';
export const kPresentationAlignmentKey = 'trelvanix.presentationAlignment';

export function read_preference(key) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? null : value;
  } catch {
    return null;
  }
}

export function write_preference(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch {
    // Not stored: the page goes on with the value it applied.
  }
}
