// The Permissions card and the Speech engine card: language, engine choice, the whisper model
// options, the cloud key and the microphone.
import { invoke } from '../bridge/core.js';
import {
  $, text, currentState, flashLabel, refreshModel, registerFill, registerFoldValue, reporting, showError,
} from './frame.js';

const LANGUAGES = [
  ['auto', 'Auto-detect'], ['en', 'English'], ['zh', 'Chinese'], ['de', 'German'], ['es', 'Spanish'],
  ['ru', 'Russian'], ['ko', 'Korean'], ['fr', 'French'], ['ja', 'Japanese'], ['pt', 'Portuguese'],
  ['tr', 'Turkish'], ['pl', 'Polish'], ['ca', 'Catalan'], ['nl', 'Dutch'], ['ar', 'Arabic'],
  ['sv', 'Swedish'], ['it', 'Italian'], ['id', 'Indonesian'], ['hi', 'Hindi'], ['fi', 'Finnish'],
  ['vi', 'Vietnamese'], ['he', 'Hebrew'], ['uk', 'Ukrainian'], ['el', 'Greek'], ['ms', 'Malay'],
  ['cs', 'Czech'], ['ro', 'Romanian'], ['da', 'Danish'], ['hu', 'Hungarian'], ['ta', 'Tamil'],
  ['no', 'Norwegian'], ['th', 'Thai'], ['ur', 'Urdu'], ['hr', 'Croatian'], ['bg', 'Bulgarian'],
  ['lt', 'Lithuanian'], ['la', 'Latin'], ['mi', 'Maori'], ['ml', 'Malayalam'], ['cy', 'Welsh'],
  ['sk', 'Slovak'], ['te', 'Telugu'], ['fa', 'Persian'], ['lv', 'Latvian'], ['bn', 'Bengali'],
  ['sr', 'Serbian'], ['az', 'Azerbaijani'], ['sl', 'Slovenian'], ['kn', 'Kannada'], ['et', 'Estonian'],
  ['mk', 'Macedonian'], ['br', 'Breton'], ['eu', 'Basque'], ['is', 'Icelandic'], ['hy', 'Armenian'],
  ['ne', 'Nepali'], ['mn', 'Mongolian'], ['bs', 'Bosnian'], ['kk', 'Kazakh'], ['sq', 'Albanian'],
  ['sw', 'Swahili'], ['gl', 'Galician'], ['mr', 'Marathi'], ['pa', 'Punjabi'], ['si', 'Sinhala'],
  ['km', 'Khmer'], ['sn', 'Shona'], ['yo', 'Yoruba'], ['so', 'Somali'], ['af', 'Afrikaans'],
  ['oc', 'Occitan'], ['ka', 'Georgian'], ['be', 'Belarusian'], ['tg', 'Tajik'], ['sd', 'Sindhi'],
  ['gu', 'Gujarati'], ['am', 'Amharic'], ['yi', 'Yiddish'], ['lo', 'Lao'], ['uz', 'Uzbek'],
  ['fo', 'Faroese'], ['ht', 'Haitian Creole'], ['ps', 'Pashto'], ['tk', 'Turkmen'], ['nn', 'Nynorsk'],
  ['mt', 'Maltese'], ['sa', 'Sanskrit'], ['lb', 'Luxembourgish'], ['my', 'Myanmar'], ['bo', 'Tibetan'],
  ['tl', 'Tagalog'], ['mg', 'Malagasy'], ['as', 'Assamese'], ['tt', 'Tatar'], ['haw', 'Hawaiian'],
  ['ln', 'Lingala'], ['ha', 'Hausa'], ['ba', 'Bashkir'], ['jw', 'Javanese'], ['su', 'Sundanese'],
];
const LANGUAGE_LABEL = new Map(LANGUAGES);

const ENGINE_HEAD = { auto: 'Auto', parakeet: 'Parakeet', whisper: 'Whisper', groq: 'Cloud' };
const ENGINE_NOTE = {
  auto: 'Picks the best engine for your language and what\'s available: local when local can do it, and the cloud engine for languages the local engines handle poorly.',
  parakeet: 'Fastest local engine, English and 24 other European languages. Near-instant on modern CPUs; a few seconds per phrase on older Macs. Runs fully offline, so nothing leaves this device.',
  whisper: 'Local engine, 100+ languages (pick one below). More accurate across languages than Parakeet but slower on CPU. Runs fully offline.',
  groq: 'Cloud engine. The most accurate option, especially for Urdu, Hindi and other non-European languages. Uses your own free API key, and your audio is sent to the provider you choose.',
};
const CURRENT_NAME = { parakeet: 'Parakeet (local)', whisper: 'Whisper (local)', groq: 'Groq (cloud)' };
const REROUTE_NAME = { parakeet: 'Parakeet (local)', whisper: 'Whisper (local)', groq: 'the cloud engine' };

const KEY_PLACEHOLDER_SAVED = '•••••••• (saved)';
const KEY_PLACEHOLDER_EMPTY = 'gsk_…';
const KEY_SAVE_RESTORE_MS = 1200;
const POLL_MS = 2000;

const has = (obj, key) => Object.hasOwn(obj, key);

export function fillLanguages() {
  const select = $('whisper-lang');
  for (const [code, label] of LANGUAGES) select.add(new Option(label, code));
}

function mark(el, granted) {
  el.textContent = granted ? '✓ granted' : '✗ not granted';
  el.className = granted ? 'mark-ok' : 'mark-bad';
}

async function checkPermissions() {
  const card = $('perm-card');
  let status;
  try {
    status = await invoke('permission_status');
  } catch {
    card.hidden = true;
    return;
  }
  if (status === null || typeof status !== 'object' || status.relevant !== true) {
    card.hidden = true;
    return;
  }
  const mic = status.microphone === 'granted';
  const ax = status.accessibility === 'granted';
  mark($('perm-mic-state'), mic);
  mark($('perm-ax-state'), ax);
  card.hidden = mic && ax;
}

// Runs `check` every 2 s while the settings window is shown (first at once when `atOnce`). While
// the window is hidden (closed into the tray, most of the day) nothing here is seen and a poll
// would only wake the program, so the polls rest and run again, at once, the moment the window
// shows. The microphone needs no poll meanwhile: set to the system default, it follows the
// desktop's default by itself.
function pollWhileShown(check, atOnce) {
  let timer = null;
  const start = (now) => {
    if (timer !== null || document.hidden) return;
    if (now) check();
    timer = setInterval(check, POLL_MS);
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) {
      start(true);
    } else if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  });
  start(atOnce);
}

export function pollPermissions() {
  pollWhileShown(checkPermissions, true);
}

export function renderEngineCard(chosen, effectiveIn) {
  $('lang-row').hidden = false;
  const effective = effectiveIn || chosen;
  const ringed = effective !== chosen ? effective : null;
  for (const radio of document.querySelectorAll('input[name="engine"]')) {
    document.querySelector(`label[for="${radio.id}"]`).classList.toggle('eng-effective', radio.value === ringed);
  }
  const language = $('whisper-lang').value;
  $('fast-row').hidden = !(effective === 'whisper' && language === 'en');
  $('accuracy-row').hidden = !(effective === 'whisper' && language !== 'en');
  $('ai-card').hidden = language !== 'en';
  $('groq-row').hidden = !(chosen === 'groq' || effective === 'groq');

  let note = has(ENGINE_NOTE, chosen) ? ENGINE_NOTE[chosen] : '';
  if (chosen === 'auto') {
    note += ` Currently: ${has(CURRENT_NAME, effective) ? CURRENT_NAME[effective] : effective}.`;
  } else if (effective !== chosen) {
    const label = LANGUAGE_LABEL.get(language) ?? language;
    const used = has(REROUTE_NAME, effective) ? REROUTE_NAME[effective] : 'Whisper (local)';
    note += ` Parakeet doesn't support ${label}, so Tindrelow uses ${used} for it instead.`;
  }
  $('eng-note').textContent = note;
}

export function setKeySaved(saved) {
  const state = $('groq-key-state');
  state.textContent = saved ? 'Saved ✓' : '';
  state.className = saved ? 'mark-ok' : '';
  $('groq-key-saved-hint').hidden = !saved;
  $('groq-key-howto').hidden = saved;
  $('groq-key').placeholder = saved ? KEY_PLACEHOLDER_SAVED : KEY_PLACEHOLDER_EMPTY;
}

// The last device list shown, as its names joined with "|".
let deviceSignature = '';

export async function loadDevices(force) {
  const [names, settings] = await Promise.all([invoke('list_audio_devices'), invoke('get_settings')]);
  const devices = Array.isArray(names) ? names.filter((n) => typeof n === 'string') : [];
  const signature = devices.join('|');
  if (!force && signature === deviceSignature) return;
  const changed = !force && deviceSignature !== '';
  deviceSignature = signature;
  const select = $('mic-device');
  // After a device comes or goes the audio side reopens the system default, but never in the
  // middle of a take.
  if (changed && select.value === '' && !['listening', 'transcribing', 'pasting'].includes(currentState())) {
    invoke('set_input_device', { name: null }).catch(() => {});
  }
  select.replaceChildren(new Option('System default', ''));
  for (const name of devices) select.add(new Option(name, name));
  const saved = settings !== null && typeof settings === 'object' ? settings.input_device : null;
  select.value = typeof saved === 'string' && devices.includes(saved) ? saved : '';
}

export function startDevicePoll() {
  const poll = () => { loadDevices(false).catch(() => {}); };
  $('mic-device').addEventListener('mousedown', poll);
  // The load sequence lists the devices at once; the poll's first run comes a period later.
  pollWhileShown(poll, false);
}

export function wireEngineCard() {
  $('perm-mic-open').addEventListener('click', () => {
    invoke('open_privacy_settings', { pane: 'microphone' }).catch(() => {});
  });
  $('perm-ax-open').addEventListener('click', () => {
    invoke('open_privacy_settings', { pane: 'accessibility' }).catch(() => {});
  });

  const language = $('whisper-lang');
  language.addEventListener('change', reporting(async () => {
    await invoke('set_language', { language: language.value });
    await refreshModel();
  }));
  for (const radio of document.querySelectorAll('input[name="engine"]')) {
    radio.addEventListener('change', reporting(async () => {
      if (!radio.checked) return;
      await invoke('set_engine', { engine: radio.value });
      await refreshModel();
    }));
  }
  const fast = $('whisper-fast');
  fast.addEventListener('change', reporting(async () => {
    await invoke('set_whisper_fast', { fast: fast.checked });
    await refreshModel();
  }));
  const accurate = $('whisper-accuracy');
  accurate.addEventListener('change', reporting(async () => {
    const wanted = accurate.checked;
    try {
      await invoke('set_whisper_accuracy', { accurate: wanted });
    } catch (e) {
      accurate.checked = !wanted;
      throw e;
    }
    await refreshModel();
  }));

  const save = $('groq-key-save');
  save.addEventListener('click', async () => {
    const key = $('groq-key').value.trim();
    try {
      await invoke('set_groq_key', { key });
      save.textContent = 'Saved ✓';
      setKeySaved(key !== '');
      await refreshModel();
    } catch (e) {
      showError(e);
    }
    flashLabel(save, save.textContent, 'Save key', KEY_SAVE_RESTORE_MS);
  });

  const mic = $('mic-device');
  mic.addEventListener('change', reporting(() => invoke('set_input_device', { name: mic.value === '' ? null : mic.value })));
}

registerFill((s) => {
  $('whisper-lang').value = text(s.language);
  $('whisper-fast').checked = s.whisper_fast === true;
  $('whisper-accuracy').checked = s.whisper_accuracy === true;
  const key = text(s.groq_api_key);
  $('groq-key').value = key;
  setKeySaved(key.trim() !== '');
});

registerFoldValue('val-engine', () => {
  const checked = document.querySelector('input[name="engine"]:checked');
  return [LANGUAGE_LABEL.get($('whisper-lang').value), checked ? ENGINE_HEAD[checked.value] : undefined]
    .filter(Boolean).join(' · ');
});
