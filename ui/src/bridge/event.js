// Named events from the native side. A listener gets {event, payload}.
import { bridge, invoke, NOT_IN_SHELL } from './core.js';

// Resolves with a function that removes the listener again; rejects when attaching fails.
export async function listen(event, handler) {
  const b = bridge();
  if (!b) throw NOT_IN_SHELL;
  const id = await b.listen(event, handler);
  return () => b.unlisten(event, id);
}

// Like listen, but removes itself after the first event.
export async function once(event, handler) {
  let unlisten = null;
  let fired = false;
  unlisten = await listen(event, (e) => {
    if (fired) return;
    fired = true;
    if (unlisten) unlisten();
    handler(e);
  });
  if (fired) unlisten();
  return unlisten;
}

// Sends an event to every window.
export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

// Sends an event to the window with the given label.
export function emitTo(target, event, payload) {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}
