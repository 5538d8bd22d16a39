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

export function set_status(title, subtitle, top_word) {
  write_text('record-title', title);
  write_text('record-subtitle', subtitle);
  if (top_word !== undefined && top_word !== null) write_text('top-status-text', top_word);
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
