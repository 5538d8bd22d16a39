// Operations of the page's own window, sent as the shell's built-in operations.
import { currentWindowLabel, invoke } from './core.js';

export class Window {
  constructor(label) {
    this.label = label;
  }

  setAlwaysOnTop(value) {
    return invoke('plugin:window|set_always_on_top', { label: this.label, value });
  }

  startDragging() {
    return invoke('plugin:window|start_dragging', { label: this.label });
  }

  close() {
    return invoke('plugin:window|close', { label: this.label });
  }
}

export function getCurrentWindow() {
  return new Window(currentWindowLabel());
}
