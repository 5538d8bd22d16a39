// The main window's status message (title, subtitle, optional top word) and
// the sink for failures nobody else caught.

function write_text(id, text) {
  const element = document.getElementById(id);
  if (element) element.textContent = text;
}

// The text of a failure: an error's message, else the value as text. Native
// refusals are plain texts and come through unchanged.
export function error_text(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') {
    return failure.message;
  }
  return String(failure);
}

function write_status(title, subtitle, top_word) {
  write_text('record-title', title);
  write_text('record-subtitle', subtitle);
  if (top_word !== undefined && top_word !== null) write_text('top-status-text', top_word);
}

// A message that stays until the person acts (the interrupted recordings
// found at start-up): messages meanwhile wait behind it, and the last of
// them is shown when it is released.
let pinned = null;

export function set_status(title, subtitle, top_word) {
  if (pinned) {
    pinned.behind = [title, subtitle, top_word ?? pinned.behind?.[2]];
    return;
  }
  write_status(title, subtitle, top_word);
}

export function pin_status(title, subtitle, top_word) {
  const behind = pinned?.behind ?? null;
  pinned = { behind };
  write_status(title, subtitle, top_word);
}

export function status_pinned() {
  return pinned !== null;
}

// The person acted: the message that waited behind the pinned one shows,
// and whatever the action shows comes after it.
export function release_status() {
  if (!pinned) return;
  const behind = pinned.behind;
  pinned = null;
  if (behind) write_status(...behind);
}

export function show_interface_error(failure) {
  console.error('Trelvanix frontend:', failure);
  write_text('top-status-text', 'Erro');
  write_text('record-title', 'Erro na interface');
  write_text('record-subtitle', error_text(failure));
}

const kResizeObserverNoise = 'ResizeObserver loop';

export function install_error_sink() {
  window.addEventListener('error', (event) => {
    if (String(event.message ?? '').includes(kResizeObserverNoise)) {
      event.preventDefault();
      return;
    }
    show_interface_error(event.error ?? event.message);
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    const text = reason && typeof reason.message === 'string' ? reason.message : String(reason);
    if (text.includes(kResizeObserverNoise)) {
      event.preventDefault();
      return;
    }
    show_interface_error(reason);
  });
}
