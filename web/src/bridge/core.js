// The page side of the shell's bridge. The shell announces itself with a flag
// and an internal object, both installed before any page script runs; there is
// no global bridge object for pages to use directly.

const kInternals = '__TRELVANIX_INTERNALS__';
const kFlag = 'isTrelvanix';

// What a call rejects with when the page is not inside the desktop shell.
export const kNoBridgeText =
  'A ponte nativa do Trelvanix não está disponível fora do aplicativo para desktop.';

function internals() {
  return window[kInternals];
}

export function isTrelvanix() {
  try {
    return window[kFlag] === true || internals() !== undefined;
  } catch {
    return false;
  }
}

// Calls a native command (or a built-in "plugin:" operation) with one object of
// arguments; resolves with its JSON answer, rejects with its refusal text.
export function invoke(cmd, args = {}) {
  const bridge = internals();
  if (!bridge) return Promise.reject(kNoBridgeText);
  return bridge.invoke(cmd, args);
}

// Keeps a page function that the shell calls back by number (event handlers).
export function transformCallback(fn) {
  const bridge = internals();
  if (!bridge) throw kNoBridgeText;
  return bridge.transformCallback(fn);
}

export function unregisterCallback(id) {
  internals()?.unregisterCallback(id);
}

// The label of the window that hosts this page, as the shell told it.
export function currentWindowLabel() {
  return internals()?.metadata?.currentWindow?.label;
}
