// The Snippets, styles and history card: spoken snippets, the user's own wording of the rewrite
// styles, and the searchable dictation history.
import { invoke } from '../bridge/core.js';
import { $, flashLabel, hooks, registerFill, text } from './frame.js';
import { STYLE_NAMES, formatPairs, parsePairs } from './pairs.js';
import { wirePairSave } from './ai.js';

const STYLES_RESTORE_MS = 1600;
const COPY_RESTORE_MS = 1400;
const SEARCH_WAIT_MS = 150;
const CLEAR_QUESTION = 'Delete all saved dictation history on this device? This cannot be undone.';

function el(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

async function copyText(button, value) {
  let label = 'Copied ✓';
  try {
    await navigator.clipboard.writeText(value);
  } catch {
    label = 'Copy failed';
  }
  flashLabel(button, label, 'Copy', COPY_RESTORE_MS);
}

// One history row; every text in it is the user's own dictation or an application name, so it
// goes in as text only.
function historyRow(entry) {
  const e = entry !== null && typeof entry === 'object' ? entry : {};
  const row = el('div', 'hist-row');
  const when = Number.isFinite(e.at) ? new Date(e.at).toLocaleString() : '';
  const app = text(e.app);
  row.append(el('p', 'field-hint', app === '' ? when : `${when} · ${app}`));
  const body = text(e.text);
  row.append(el('div', 'hist-text', body));
  const copy = el('button', 'ghost hist-copy', 'Copy');
  copy.type = 'button';
  copy.addEventListener('click', () => copyText(copy, body));
  row.append(copy);
  return row;
}

export async function refreshHistory() {
  let entries;
  try {
    entries = await invoke('history_list', { query: $('history-search').value });
  } catch (e) {
    console.error('history_list failed:', e);
    return;
  }
  const list = Array.isArray(entries) ? entries : [];
  $('history-list').replaceChildren(...list.map(historyRow));
  $('history-empty').hidden = list.length > 0;
}

function saveCustomStyles() {
  const button = $('custom-styles-save');
  const error = $('custom-styles-error');
  const box = $('custom-styles').value;
  const pairs = parsePairs(box);
  const fail = (message) => {
    error.textContent = message;
    error.hidden = false;
  };
  if (pairs.length === 0 && box.trim() !== '') {
    fail('Use: style = your instruction');
    return;
  }
  const unknown = pairs.map(([style]) => style.trim().toLowerCase()).filter((s) => !STYLE_NAMES.includes(s));
  if (unknown.length > 0) {
    fail(`Unknown style: ${unknown.join(', ')}. Use ${STYLE_NAMES.join(', ')}.`);
    return;
  }
  error.textContent = '';
  error.hidden = true;
  button.textContent = 'Saving…';
  invoke('set_custom_styles', { pairs }).then(
    () => pairs.length === 0 ? 'Cleared' : `Saved ${pairs.length} ✓`,
    (e) => {
      console.error('set_custom_styles failed:', e);
      return 'Save failed';
    },
  ).then((label) => flashLabel(button, label, 'Save styles', STYLES_RESTORE_MS));
}

let searchTimer = null;

export function wireSnippetsCard() {
  wirePairSave({
    box: 'snippets', button: 'snippets-save', command: 'set_snippets',
    restLabel: 'Save snippets', formatHint: 'Use: trigger = expansion',
  });
  $('custom-styles-save').addEventListener('click', saveCustomStyles);
  $('history-search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refreshHistory, SEARCH_WAIT_MS);
  });
  $('history-clear').addEventListener('click', () => {
    if (!window.confirm(CLEAR_QUESTION)) return;
    invoke('history_clear').then(refreshHistory, (e) => console.error('history_clear failed:', e));
  });
  hooks.refreshHistory = refreshHistory;
}

registerFill((s) => {
  $('snippets').value = formatPairs(s.snippets);
  $('custom-styles').value = formatPairs(s.custom_styles);
});
