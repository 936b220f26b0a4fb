// The Activation card: dictation mode, the two global hotkeys (captured from a key press), the
// pause length and launch at login.
import { invoke } from '../bridge/core.js';
import { $, errorText, loadSettings, registerFill, registerFoldValue, reporting, showError, text } from './frame.js';

const MODES = {
  toggle: { head: 'Toggle', note: 'Tap the dictation key to start; it types when you tap again or after the pause of silence below.' },
  continuous: { head: 'Continuous', note: 'Tap to start; each pause of silence types that segment and keeps listening, until you tap again.' },
  push_to_talk: { head: 'Push to talk', note: 'Hold the dictation key while you talk; it types the moment you release.' },
};
const PAUSE_NOTE_CONTINUOUS = 'Silence this long types the current segment, then Tindrelow keeps listening. 0 = never segment.';
const PAUSE_NOTE_OTHER = 'Silence this long stops dictation and types it. Tapping the key again also stops. 0 = disable.';

const CAPTURE_MS = 20_000;
const MODIFIER_CODES = ['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight'];

// The two hotkey rows: the Show slot (`hotkey`) and the Mute slot (`mute_hotkey`).
const rows = {
  show: {
    box: 'hkval', note: 'hk-note', command: 'set_hotkey', saved: '',
    defaultNote: 'Brings the Tindrelow bar up (muted) or hides it.',
  },
  mute: {
    box: 'mute-hkval', note: 'mute-hk-note', command: 'set_mute_hotkey', saved: '',
    defaultNote: 'Tap to start/stop (Toggle, Continuous). Hold to talk (Push-to-talk). Or click the mic on the bar.',
  },
};
let capturing = null;
let captureTimer = null;
// Keys whose press went to the capture: their release must not reach the page either (a space
// or enter let go over the focused "Change" button would start a new capture).
const swallowed = new Set();

export function showModeNote(mode) {
  $('dmode-note').textContent = (Object.hasOwn(MODES, mode) ? MODES[mode] : MODES.toggle).note;
  $('pause-field').hidden = mode === 'push_to_talk';
  $('pause-note').textContent = mode === 'continuous' ? PAUSE_NOTE_CONTINUOUS : PAUSE_NOTE_OTHER;
}

export function formatCombo(combo) {
  const mac = navigator.userAgent.includes('Mac');
  return text(combo).split('+').map((part) => {
    if (/^(cmdorctrl|commandorcontrol)$/i.test(part)) return mac ? '⌘' : 'Ctrl';
    return part.replace(/^Key/, '').replace(/^Digit/, '');
  }).join(' + ');
}

// The combo text the native hotkey parser reads: modifiers in a fixed order, then the physical
// key code. A modifier alone, or a key without any modifier, makes no combo.
export function comboFromEvent(e) {
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  if (e.metaKey) parts.push('Super');
  if (parts.length === 0 || !e.code || MODIFIER_CODES.includes(e.code)) return null;
  return [...parts, e.code].join('+');
}

function restoreHotkeyRow(name) {
  const row = rows[name];
  const box = $(row.box);
  box.textContent = formatCombo(row.saved);
  box.classList.remove('capturing');
  $(row.note).textContent = row.defaultNote;
}

function endKeyCapture() {
  clearTimeout(captureTimer);
  captureTimer = null;
  for (const row of Object.values(rows)) $(row.box).classList.remove('capturing');
  capturing = null;
  invoke('resume_shortcuts').catch(() => {});
}

function cancelKeyCapture() {
  if (capturing === null) return;
  restoreHotkeyRow(capturing);
  endKeyCapture();
}

function startKeyCapture(name) {
  if (capturing !== null && capturing !== name) restoreHotkeyRow(capturing);
  capturing = name;
  clearTimeout(captureTimer);
  captureTimer = setTimeout(cancelKeyCapture, CAPTURE_MS);
  // While the page listens, the global hotkeys must not swallow the combination.
  invoke('suspend_shortcuts').catch(() => {});
  const row = rows[name];
  $(row.box).textContent = 'press keys…';
  $(row.box).classList.add('capturing');
  $(row.note).textContent = 'Listening — press your combo now, or Escape to cancel.';
}

function onKeyDown(e) {
  if (capturing === null) return;
  e.preventDefault();
  e.stopPropagation();
  swallowed.add(e.code);
  if (e.repeat) return;
  const name = capturing;
  const row = rows[name];
  if (e.code === 'Escape') {
    restoreHotkeyRow(name);
    endKeyCapture();
    loadSettings().catch(() => {});
    return;
  }
  const combo = comboFromEvent(e);
  if (combo === null) return;
  invoke(row.command, { hotkey: combo }).then(() => {
    row.saved = combo;
    $(row.box).textContent = formatCombo(combo);
    endKeyCapture();
    $(row.note).textContent = 'Active now — try it.';
  }, (err) => {
    endKeyCapture();
    $(row.note).textContent = errorText(err);
    loadSettings().catch(() => {});
  });
}

function onKeyUp(e) {
  if (!swallowed.delete(e.code) && capturing === null) return;
  e.preventDefault();
  e.stopPropagation();
}

function onPauseChange() {
  const input = $('autostop');
  let secs = Number.parseFloat(input.value);
  if (!Number.isFinite(secs) || secs < 0) secs = 0;
  input.value = String(secs);
  invoke('set_auto_stop', { secs }).catch(() => {});
}

export function wireActivationCard() {
  for (const radio of document.querySelectorAll('input[name="dmode"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      showModeNote(radio.value);
      invoke('set_dictation_mode', { mode: radio.value }).catch(showError);
    });
  }
  $('autostop').addEventListener('change', onPauseChange);
  const login = $('autostart');
  login.addEventListener('change', reporting(async () => {
    const enabled = login.checked;
    try {
      await invoke('set_autostart', { enabled });
    } catch (e) {
      login.checked = !enabled;
      throw e;
    }
  }));
  $('hk-change').addEventListener('click', () => startKeyCapture('show'));
  $('mute-hk-change').addEventListener('click', () => startKeyCapture('mute'));
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keyup', onKeyUp, true);
  window.addEventListener('blur', cancelKeyCapture);
  document.addEventListener('visibilitychange', () => { if (document.hidden) cancelKeyCapture(); });
}

registerFill((s) => {
  rows.show.saved = text(s.hotkey);
  rows.mute.saved = text(s.mute_hotkey);
  $('hkval').textContent = formatCombo(rows.show.saved);
  $('mute-hkval').textContent = formatCombo(rows.mute.saved);
  $('autostart').checked = s.autostart === true;
  const mode = text(s.dictation_mode);
  for (const radio of document.querySelectorAll('input[name="dmode"]')) radio.checked = radio.value === mode;
  showModeNote(mode);
  $('autostop').value = Number.isFinite(s.auto_stop_silence_secs) ? String(s.auto_stop_silence_secs) : '';
});

registerFoldValue('val-activation', () => {
  const checked = document.querySelector('input[name="dmode"]:checked');
  return checked && Object.hasOwn(MODES, checked.value) ? MODES[checked.value].head : '';
});
