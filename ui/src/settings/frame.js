// The frame of the settings page: the state line, the model banner and download, the folding
// cards' head values, the settings load, and the small operations the cards share.
import { invoke } from '../bridge/core.js';

export const $ = (id) => document.getElementById(id);

// Texts that come from the native side are shown as text, whatever their JSON type.
export const text = (v) => (typeof v === 'string' ? v : v == null ? '' : String(v));

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return text(e);
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Calls a command with no arguments, waiting out the shell's refusal while the application
// state is not registered yet: up to 40 retries 50 ms apart, then the refusal goes through.
const READY_RETRIES = 40;
const READY_WAIT_MS = 50;
export async function invokeWhenReady(cmd) {
  for (let retry = 0; ; retry += 1) {
    try {
      return await invoke(cmd);
    } catch (e) {
      if (retry >= READY_RETRIES || !errorText(e).includes('state not managed')) throw e;
      await sleep(READY_WAIT_MS);
    }
  }
}

// A hotkey the desktop refused is the state line's news whenever the program is at rest, until a
// hotkey registers: the ready line and every other idle text give way to it. It is asked for
// once, before the first model banner (start-up may have reported it before the page listened),
// and then followed through its event, which wins over a late answer.
let hotkeyFailure = null;
let failureHeard = false;
let failureAsked = null;
const failureText = (v) => (typeof v === 'string' && v !== '' ? v : null);

function knowHotkeyFailure() {
  failureAsked ??= invoke('hotkey_failure').then((f) => {
    if (!failureHeard) hotkeyFailure = failureText(f);
  }, (e) => console.error('[tindrelow] hotkey_failure failed', e));
  return failureAsked;
}

// The state line's class is the one record of the state shown last.
export function showState(state, detail) {
  let word = text(state);
  let line = text(detail);
  if (word === 'idle' && hotkeyFailure !== null) {
    word = 'error';
    line = hotkeyFailure;
  }
  $('state').className = word;
  $('badge').textContent = word;
  $('detail').textContent = line;
}

export function currentState() {
  return $('state').className;
}

export const showError = (e) => showState('error', errorText(e));

// Runs a control's command chain and reports a failure in the state line.
export function reporting(run) {
  return (...args) => {
    Promise.resolve().then(() => run(...args)).catch(showError);
  };
}

// Cards register how they fill from the settings, how their head value reads, and what the
// model refresh asks of them.
const fills = [];
const foldValues = [];
export const hooks = {
  renderEngineCard: () => {},
  setKeySaved: () => {},
  refreshHistory: () => {},
};

export function registerFill(fill) {
  fills.push(fill);
}

export function registerFoldValue(id, compute) {
  foldValues.push([id, compute]);
}

export function updateFoldValues() {
  for (const [id, compute] of foldValues) $(id).textContent = compute();
}

export async function loadSettings() {
  const answer = await invokeWhenReady('get_settings');
  const settings = answer !== null && typeof answer === 'object' ? answer : {};
  for (const fill of fills) fill(settings);
  updateFoldValues();
}

// Writes a button's label now and puts the resting label back after a while; a later click
// starts its own restore and does not cancel this one.
export function flashLabel(button, label, restLabel, ms) {
  button.textContent = label;
  setTimeout(() => { button.textContent = restLabel; }, ms);
}

const DOWNLOAD_LABELS = {
  parakeet: 'Download Parakeet model (~600 MB, one-time)',
  whisper: 'Download Whisper model (~75–150 MB, one-time)',
};

export async function refreshModel() {
  const status = (await invoke('model_status')) ?? {};
  await knowHotkeyFailure();
  const engine = text(status.engine);
  const effective = status.effective == null ? engine : text(status.effective);
  for (const radio of document.querySelectorAll('input[name="engine"]')) radio.checked = radio.value === engine;
  hooks.renderEngineCard(engine, effective);
  hooks.refreshHistory();
  updateFoldValues();

  const dl = $('dl');
  const loaded = status.loaded === true;
  if (effective === 'groq') {
    hooks.setKeySaved(status.exists === true);
    dl.hidden = true;
    if (loaded) showState('idle', 'groq ready — press your hotkey and speak');
    else showState('error', 'enter your Groq API key below to use the groq engine');
  } else if (loaded) {
    dl.hidden = true;
    showState('idle', `${effective} ready — press your hotkey and speak`);
  } else if (status.exists === true) {
    showState('error', `${effective} model present but failed to load`);
  } else {
    showState('error', `${effective} model not downloaded yet`);
    dl.textContent = DOWNLOAD_LABELS[effective] ?? 'Download model';
    dl.hidden = false;
    dl.disabled = false;
  }
}

// Start-up may have found the settings file unreadable and kept it under another name; the native
// side tells that once, and the state line shows it over the first banner.
export async function showSettingsNotice() {
  const notice = await invoke('settings_notice');
  if (typeof notice === 'string' && notice !== '') showState('error', notice);
}

export function onStateEvent(payload) {
  const p = payload !== null && typeof payload === 'object' ? payload : {};
  if (p.state === 'info') $('detail').textContent = text(p.detail);
  else showState(p.state, p.detail);
}

export function onHotkeyFailure(payload) {
  const before = hotkeyFailure;
  failureHeard = true;
  hotkeyFailure = failureText(payload);
  if (hotkeyFailure !== null) {
    showState('error', hotkeyFailure);
  } else if (before !== null && currentState() === 'error' && $('detail').textContent === before) {
    // The failure was what the line showed: the banner it stood in for comes back.
    refreshModel().catch((e) => console.error('[tindrelow] refreshModel failed', e));
  }
}

// Megabytes with at most one decimal, whole values without a decimal point.
const mb = (v) => (Number.isFinite(v) ? String(Math.round(v * 10) / 10) : '0');

export function onDownloadProgress(payload) {
  if (currentState() !== 'downloading') return;
  const p = payload !== null && typeof payload === 'object' ? payload : {};
  const track = $('dl-progress-track');
  if (Number.isFinite(p.pct) && Number.isFinite(p.total_mb)) {
    const pct = Math.min(Math.max(p.pct, 0), 100);
    $('detail').textContent = `${pct}% · ${mb(p.done_mb)}/${mb(p.total_mb)} MB`;
    track.hidden = false;
    $('dl-progress-bar').style.width = `${pct}%`;
  } else {
    $('detail').textContent = `${mb(p.done_mb)} MB downloaded…`;
    track.hidden = true;
  }
}

export function wireDownload() {
  const dl = $('dl');
  dl.addEventListener('click', async () => {
    dl.disabled = true;
    dl.hidden = true;
    $('dl-progress-bar').style.width = '0%';
    showState('downloading', 'downloading model — this can take a minute…');
    try {
      await invoke('download_model');
      await refreshModel();
    } catch (e) {
      showError(e);
      dl.hidden = false;
      dl.disabled = false;
    } finally {
      $('dl-progress-track').hidden = true;
    }
  });
}

const GUIDE_RESTORE_MS = 2000;
export function wireGuideLink() {
  const link = $('guide-link');
  link.addEventListener('click', () => {
    invoke('open_guide').catch((e) => {
      console.error('open_guide failed:', e);
      link.textContent = 'Guide unavailable';
      setTimeout(() => { link.textContent = 'Guide'; }, GUIDE_RESTORE_MS);
    });
  });
}

export function showSettingsAlert(e) {
  const alert = document.createElement('div');
  alert.setAttribute('role', 'alert');
  alert.className = 'settings-alert';
  alert.textContent = `Could not load your settings (${errorText(e)}). What you see below are placeholders, `
    + 'not your saved values — changing them could overwrite your real settings.';
  document.body.prepend(alert);
}
