// The update row under the tagline and the header's "Check for updates" button, over the shell's
// self-updater. The silent check runs once per page load; the button runs the manual one.
import { isInShell } from '../bridge/core.js';
import { restart } from '../bridge/process.js';
import { check } from '../bridge/updater.js';
import { addStyles, setShown } from './dom.js';
import { createUpdateMachine } from './update_state.js';

const STYLES = `
#update-row[hidden], #update-notes[hidden], #update-action[hidden], #update-dismiss[hidden] { display: none !important; }
#update-row { display: flex; align-items: center; gap: .5rem; margin-bottom: 1rem; padding: .65rem .85rem;
  border-radius: 9px; background: var(--panel); border: 1px solid var(--border); font-size: .84rem; }
#update-row > :first-child { flex: 1; min-width: 0; }
#update-notes { font-size: .78rem; color: var(--muted); line-height: 1.45; margin-top: .3rem; white-space: pre-line;
  max-height: 7.5em; overflow-y: auto; }
#update-dismiss { padding: .3rem .55rem; }
#check-updates { padding: .35rem .7rem; }
`;

const ROW = {
  checking: { text: () => 'Checking for updates…' },
  upToDate: { text: () => "You're up to date." },
  noBuildForPlatform: {
    text: () => "No update published for your platform yet. You're running the newest build available here.",
  },
  available: { text: (s) => `Tindrelow ${s.version} available.`, action: 'Update and restart' },
  downloading: {
    text: (s) => (s.percent === null || s.percent === undefined
      ? 'Downloading update…' : `Downloading update… ${s.percent}%`),
    action: 'Cancel',
  },
  ready: { text: () => 'Update downloaded.', action: 'Restart now' },
  error: { text: (s) => `Update error: ${s.message}` },
};
const DISMISSABLE = new Set(['available', 'upToDate', 'noBuildForPlatform', 'error']);

const $ = (id) => document.getElementById(id);

export function setupUpdates() {
  addStyles('tl-update-styles', STYLES);
  const machine = createUpdateMachine({
    inShell: isInShell,
    check,
    restart,
    warn: (...args) => console.warn(...args),
  });
  const row = $('update-row');
  const text = $('update-text');
  const notes = $('update-notes');
  const action = $('update-action');
  const dismiss = $('update-dismiss');

  // What the action button does follows the phase shown.
  let onAction = null;
  const renderUpdateRow = (s) => {
    setShown(dismiss, DISMISSABLE.has(s.phase));
    const withNotes = s.phase === 'available' && !!s.notes;
    if (notes) notes.textContent = withNotes ? s.notes : '';
    setShown(notes, withNotes);
    if (s.phase === 'idle') {
      setShown(row, false);
      return;
    }
    const look = ROW[s.phase];
    setShown(row, true);
    if (!look) return;
    if (text) text.textContent = look.text(s);
    if (look.action) {
      if (action) action.textContent = look.action;
      onAction = { available: machine.downloadUpdate, downloading: machine.cancelUpdate, ready: machine.installUpdate }[s.phase];
      setShown(action, true);
    } else {
      onAction = null;
      setShown(action, false);
    }
  };

  machine.subscribe(renderUpdateRow);
  action?.addEventListener('click', () => { if (onAction) onAction(); });
  $('check-updates')?.addEventListener('click', () => { machine.checkForUpdates(true); });
  dismiss?.addEventListener('click', () => machine.dismissUpdate());
  machine.checkForUpdates(false);
  return machine;
}
