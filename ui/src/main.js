// The settings window. For now it shows the version and follows the program's state; the
// settings themselves arrive with the settings page.
import { invoke } from './bridge/core.js';
import { listen } from './bridge/event.js';
import { getVersion } from './bridge/app.js';
import { openUrl } from './bridge/opener/index.js';

const $ = (id) => document.getElementById(id);

function showState(state, detail) {
  $('state').textContent = state;
  $('detail').textContent = detail ? `— ${detail}` : '';
}

getVersion().then(
  (v) => { $('version').textContent = `v${v}`; },
  (e) => console.error('[tindrelow] version query failed', e),
);

listen('tindrelow://state', (e) => {
  const p = e.payload ?? {};
  showState(String(p.state ?? ''), String(p.detail ?? ''));
}).catch((e) => console.error('[tindrelow] state listener failed to attach', e));

listen('tindrelow://download-progress', (e) => {
  const p = e.payload ?? {};
  $('progress').textContent = p.pct == null ? `${p.done_mb} MB` : `${p.pct}%`;
}).catch((e) => console.error('[tindrelow] download-progress listener failed to attach', e));

$('guide-link').addEventListener('click', () => {
  invoke('open_guide').catch((e) => showState('error', String(e)));
});

// Web links leave through the system's browser, never inside this window.
document.addEventListener('click', (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!a || !/^(https?:|mailto:|tel:)/.test(a.getAttribute('href'))) return;
  ev.preventDefault();
  openUrl(a.href).catch((e) => console.error('[tindrelow] open link failed', e));
});
