// The user guide: its text is compiled into this script and rendered once at load, so it needs
// no network and always matches the installed version. Web links leave through the system's
// browser; "#" links scroll within the page.
import { openUrl } from './bridge/opener/index.js';
import { renderGuide } from './guide/render.js';
import GUIDE from './guide/guide.md?raw';

const doc = document.getElementById('doc');

try {
  doc.innerHTML = renderGuide(GUIDE);
} catch (e) {
  console.error('guide render failed:', e);
  const pre = document.createElement('pre');
  pre.textContent = GUIDE;
  doc.replaceChildren(pre);
}

doc.addEventListener('click', (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a') : null;
  if (!a || !a.hasAttribute('data-external')) return;
  ev.preventDefault();
  // A refusal of the opener shows nothing; the click simply does not open anything.
  openUrl(a.getAttribute('href')).catch(() => {});
});
