// The user guide. Its external links open in the system's browser.
import { isInShell } from './bridge/core.js';
import { openUrl } from './bridge/opener/index.js';

document.getElementById('guide').addEventListener('click', (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!a || !isInShell()) return;
  ev.preventDefault();
  openUrl(a.href).catch(() => {});
});
