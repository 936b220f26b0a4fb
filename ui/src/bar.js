// The floating bar. For now it follows mode and partial text, drags, and remembers its place;
// the full bar arrives with the bar page.
import { invoke } from './bridge/core.js';
import { listen } from './bridge/event.js';
import { onMoved, startDragging } from './bridge/window.js';

const caption = document.getElementById('caption');
const fail = (what) => (e) => console.error(`[bar] ${what}:`, e);

function setMode(mode) {
  document.body.classList.toggle('muted', mode !== 'listening');
}

listen('tindrelow://mode', (e) => setMode(e.payload)).catch(fail('listen mode'));
listen('tindrelow://partial', (e) => { caption.textContent = String(e.payload ?? ''); }).catch(fail('listen partial'));
listen('tindrelow://state', (e) => {
  const p = e.payload ?? {};
  if (p.state === 'error' || p.state === 'idle') caption.textContent = String(p.detail ?? '');
}).catch(fail('listen state'));
listen('tindrelow://level', () => {}).catch(fail('listen level'));
listen('tindrelow://haslast', () => {}).catch(fail('listen haslast'));

onMoved(({ x, y }) => invoke('save_bar_pos', { x, y }).catch(fail('save_bar_pos'))).catch(fail('listen moved'));

// A press that moves 4 px becomes a window drag; a click without moving toggles the settings.
let press = null;
document.getElementById('bar').addEventListener('pointerdown', (ev) => {
  if (ev.button !== 0 || ev.target.closest('button')) return;
  press = { x: ev.screenX, y: ev.screenY, dragging: false };
});
window.addEventListener('pointermove', (ev) => {
  if (!press || press.dragging) return;
  if (Math.hypot(ev.screenX - press.x, ev.screenY - press.y) >= 4) {
    press.dragging = true;
    startDragging().catch(fail('start_dragging'));
  }
});
window.addEventListener('pointerup', () => {
  if (press && !press.dragging) invoke('bar_toggle_settings').catch(fail('bar_toggle_settings'));
  press = null;
});
document.getElementById('close').addEventListener('click', () => invoke('bar_close').catch(fail('bar_close')));
