// The AI Formatting card (the rewrite, where it runs, the local model, the application styles)
// and the Text processing card (cleanup and the personal dictionary).
import { invoke } from '../bridge/core.js';
import { openUrl } from '../bridge/opener/index.js';
import {
  $, flashLabel, loadSettings, registerFill, registerFoldValue, reporting, text,
} from './frame.js';
import { formatPairs, parsePairs, validateAppStyles } from './pairs.js';

const OLLAMA_SITE = 'https://ollama.com';
const MODEL_RESTORE_MS = 1200;
const STYLES_RESTORE_MS = 1200;
const PAIRS_RESTORE_MS = 1600;
const HINT_MS = 2000;

function el(tag, content) {
  const node = document.createElement(tag);
  node.textContent = content;
  return node;
}

function provider() {
  const checked = document.querySelector('input[name="aiprov"]:checked');
  return checked ? checked.value : 'ollama';
}

export async function refreshAiStatus() {
  const which = provider();
  let status;
  try {
    status = await invoke('ai_status');
  } catch {
    return;
  }
  const s = status !== null && typeof status === 'object' ? status : {};
  const note = $('ai-status-note');
  if (which === 'groq') {
    note.textContent = s.groq_key === true
      ? 'Uses your saved Groq key. Dictated text is sent to Groq\'s cloud for formatting.'
      : 'Needs a Groq API key — add it in the Engine section above.';
  } else if (s.ollama === true) {
    note.textContent = 'Ollama detected ✓ — formatting runs on this machine, nothing leaves it.';
  } else {
    const link = el('a', OLLAMA_SITE);
    link.href = OLLAMA_SITE;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    // Opened with the system's browser through the shell's URL opener.
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      openUrl(OLLAMA_SITE).catch((e) => console.error('opening the Ollama site failed:', e));
    });
    note.replaceChildren('Ollama not detected. Install it from ', link, ', then run ',
      el('code', 'ollama pull llama3.2:3b'), '. Until then, dictation pastes unformatted.');
  }
}

// Saves one pair box through its command: a box with text but no usable line shows the format
// on the button instead; the answer shows on the button for a while.
export function wirePairSave({ box, button, command, restLabel, formatHint }) {
  const btn = $(button);
  btn.addEventListener('click', async () => {
    const raw = $(box).value;
    const pairs = parsePairs(raw);
    if (pairs.length === 0 && raw.trim() !== '') {
      flashLabel(btn, formatHint, restLabel, HINT_MS);
      return;
    }
    let label;
    try {
      await invoke(command, { pairs });
      label = pairs.length === 0 ? 'Cleared' : `Saved ${pairs.length} ✓`;
    } catch (e) {
      console.error(`${command} failed:`, e);
      label = 'Save failed';
    }
    flashLabel(btn, label, restLabel, PAIRS_RESTORE_MS);
  });
}

export function wireAiCards() {
  const aiFormat = $('ai-format');
  aiFormat.addEventListener('change', reporting(async () => {
    const enabled = aiFormat.checked;
    $('ai-options').hidden = !enabled;
    await invoke('set_ai_format', { enabled });
    if (enabled) await refreshAiStatus();
  }));
  for (const radio of document.querySelectorAll('input[name="aiprov"]')) {
    radio.addEventListener('change', reporting(async () => {
      if (!radio.checked) return;
      $('ollama-model-row').hidden = radio.value !== 'ollama';
      await invoke('set_ai_provider', { provider: radio.value });
      await refreshAiStatus();
    }));
  }
  const modelSave = $('ollama-model-save');
  modelSave.addEventListener('click', reporting(async () => {
    await invoke('set_ollama_model', { model: $('ollama-model').value.trim() });
    flashLabel(modelSave, 'Saved ✓', 'Save', MODEL_RESTORE_MS);
  }));

  const stylesSave = $('app-styles-save');
  const stylesError = $('app-styles-error');
  stylesSave.addEventListener('click', reporting(async () => {
    const { pairs, errors } = validateAppStyles($('app-styles').value);
    stylesError.textContent = errors.join(' · ');
    stylesError.hidden = errors.length === 0;
    if (errors.length > 0) return;
    await invoke('set_app_styles', { pairs });
    await loadSettings();
    flashLabel(stylesSave, 'Saved ✓', 'Save styles', STYLES_RESTORE_MS);
  }));
  $('app-styles-defaults').addEventListener('click', reporting(async () => {
    const pairs = await invoke('get_default_app_styles');
    $('app-styles').value = formatPairs(pairs);
    stylesError.textContent = '';
    stylesError.hidden = true;
  }));

  const cleanup = $('cleanup');
  cleanup.addEventListener('change', reporting(() => invoke('set_cleanup', { enabled: cleanup.checked })));
  wirePairSave({
    box: 'dict', button: 'dict-save', command: 'set_dictionary',
    restLabel: 'Save dictionary', formatHint: 'Use: heard = correct',
  });
}

registerFill((s) => {
  const on = s.ai_format === true;
  $('ai-format').checked = on;
  $('ai-options').hidden = !on;
  const which = text(s.ai_provider);
  for (const radio of document.querySelectorAll('input[name="aiprov"]')) radio.checked = radio.value === which;
  $('ollama-model-row').hidden = which !== 'ollama';
  $('ollama-model').value = text(s.ollama_model);
  $('cleanup').checked = s.cleanup === true;
  $('app-styles').value = formatPairs(s.app_styles);
  $('dict').value = formatPairs(s.dictionary);
});

registerFoldValue('val-ai', () => ($('ai-format').checked ? 'On' : 'Off'));
