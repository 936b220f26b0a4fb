// The floating bar: a caption that tells what the dictation is doing, the level line, and the
// insert, microphone and close buttons. The page only follows the native side's events and calls
// its commands; it stores nothing itself.
import { invoke } from './bridge/core.js';
import { listen } from './bridge/event.js';
import { onMoved, startDragging } from './bridge/window.js';
import { initialBarState, isRightToLeft, reduceBarState } from './bar/state.js';
import { startWave } from './bar/wave.js';

const DONE_MS = 1500;
const WATCHDOG_WARN_MS = 45_000;
const WATCHDOG_RESET_MS = 90_000;
// A press that travels this far (screen CSS pixels) is a drag, anything shorter a click.
const DRAG_DISTANCE = 4;

const body = document.body;
const caption = document.getElementById('caption');
const card = document.getElementById('card');
const insertButton = document.getElementById('insert');

const fail = (what) => (e) => console.error(`[bar] ${what}:`, e);
const command = (name, args) => () => invoke(name, args).catch(fail(name));

let state = initialBarState;
body.classList.add('muted');
const timers = { done: null, warn: null, reset: null };
const wave = startWave(document.getElementById('wline'));

function cancelTimers() {
  for (const key of Object.keys(timers)) {
    clearTimeout(timers[key]);
    timers[key] = null;
  }
}

function render() {
  body.classList.toggle('muted', state.phase !== 'listening');
  if (state.phase !== 'listening') wave.silence();
  // Text only: transcripts and error details come from outside and are never markup.
  caption.textContent = state.caption;
  caption.classList.toggle('show', state.caption !== '');
  caption.classList.toggle('dim', state.dim);
  // The newest words are at the end; for right-to-left text the end is on the left.
  caption.scrollLeft = isRightToLeft(state.caption) ? -caption.scrollWidth : caption.scrollWidth;
}

export function dispatchBarAction(action) {
  const previous = state.phase;
  state = reduceBarState(state, action);
  render();
  if (state.phase === previous) return;
  // Both watchdog times count from entering "working", not from its latest caption.
  cancelTimers();
  if (state.phase === 'done') {
    timers.done = setTimeout(() => dispatchBarAction({ kind: 'doneTick' }), DONE_MS);
  } else if (state.phase === 'working') {
    timers.warn = setTimeout(() => dispatchBarAction({ kind: 'watchdogWarn' }), WATCHDOG_WARN_MS);
    timers.reset = setTimeout(() => dispatchBarAction({ kind: 'watchdogReset' }), WATCHDOG_RESET_MS);
  }
}

const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

listen('tindrelow://haslast', (e) => insertButton.classList.toggle('hidden', e.payload !== true))
  .catch(fail('listen haslast'));
listen('tindrelow://level', (e) => { if (state.phase === 'listening') wave.level(e.payload); })
  .catch(fail('listen level'));
listen('tindrelow://mode', (e) => dispatchBarAction({ kind: 'mode', mode: text(e.payload) }))
  .catch(fail('listen mode'));
listen('tindrelow://state', (e) => {
  const p = e.payload !== null && typeof e.payload === 'object' ? e.payload : {};
  dispatchBarAction({ kind: 'state', state: text(p.state), detail: text(p.detail) });
}).catch(fail('listen state'));
listen('tindrelow://partial', (e) => dispatchBarAction({ kind: 'partial', text: text(e.payload).trim() }))
  .catch(fail('listen partial'));

// A hotkey the desktop refused is a standing state: asked for once, since the bar may load after
// start-up reported it, then followed through its event (which wins over a late answer).
let failureHeard = false;
listen('tindrelow://hotkey-failure', (e) => {
  failureHeard = true;
  dispatchBarAction({ kind: 'hotkeyFailure', text: text(e.payload) });
}).catch(fail('listen hotkey-failure'));
invoke('hotkey_failure').then((failure) => {
  if (!failureHeard && typeof failure === 'string' && failure !== '') dispatchBarAction({ kind: 'hotkeyFailure', text: failure });
}, fail('hotkey_failure'));

// Wherever the window went (a drag, or the native side placing it), the next showing starts there.
onMoved(({ x, y }) => command('save_bar_pos', { x, y })()).catch(fail('listen moved'));

insertButton.addEventListener('click', command('bar_insert_last'));
document.getElementById('mic').addEventListener('click', command('bar_mute'));
document.getElementById('close').addEventListener('click', command('bar_close'));

// A press on the pill that moves becomes a window drag; one that does not is a click and shows or
// hides the settings window. The drag starts here rather than from a declarative drag region,
// which would start it on the press itself and leave no click to tell apart.
let press = null;
const onButton = (target) => target instanceof Element && target.closest('button') !== null;

card.addEventListener('mousedown', (ev) => {
  if (ev.button !== 0 || onButton(ev.target)) return;
  press = { x: ev.screenX, y: ev.screenY, dragging: false };
});

document.addEventListener('mousemove', (ev) => {
  if (!press) return;
  if (ev.buttons === 0) {
    // The release happened where we could not see it (the system had the pointer for a drag).
    press = null;
    return;
  }
  if (!press.dragging && Math.hypot(ev.screenX - press.x, ev.screenY - press.y) >= DRAG_DISTANCE) {
    // A refused drag still counts as one, so its release opens nothing.
    press.dragging = true;
    startDragging().catch(() => {});
  }
});

document.addEventListener('mouseup', (ev) => {
  const released = press;
  press = null;
  if (released && !released.dragging && ev.button === 0 && !onButton(ev.target)) command('bar_toggle_settings')();
});
