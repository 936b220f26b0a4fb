// The calling page's own window: dragging it and following where it goes.
import { invoke } from './core.js';
import { listen } from './event.js';

// The event the shell sends to a window's own page whenever the window moved.
export const MOVED_EVENT = 'window://moved';

// Starts a move drag of this window with the mouse button that is down.
export function startDragging() {
  return invoke('plugin:window|start_dragging');
}

// The handler gets the window's new outer position {x, y} in physical pixels.
export function onMoved(handler) {
  return listen(MOVED_EVENT, (e) => handler({ x: e.payload.x, y: e.payload.y }));
}

export function outerPosition() {
  return invoke('plugin:window|outer_position');
}

export function scaleFactor() {
  return invoke('plugin:window|scale_factor');
}
