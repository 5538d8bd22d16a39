// Commands and events: the bridge module every page imports.
import { invoke, transformCallback, unregisterCallback } from './core.js';

export { invoke, isTrelvanix, kNoBridgeText } from './core.js';

// Registers handler for the event; it receives {event, id, payload}. Resolves
// with a function that removes the listener again.
export async function listen(event, handler) {
  const callback = transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', { event, handler: callback });
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
  return () => {
    unregisterCallback(callback);
    return invoke('plugin:event|unlisten', { event, eventId });
  };
}
