// The guide and the settings page's update and what's-new modules in Debian's Chromium (headless,
// through playwright-core). The built pages come from the page build; the settings modules are
// served as plain ES modules from ui/src into a small fixture page of their own, so they are
// tested without the rest of the settings page. A mock bridge stands in for the shell's.
import { join, resolve } from 'node:path';
import { startBrowser as startPages } from '../support/browser.mjs';

const ui = resolve(import.meta.dirname, '../..');
const dist = process.env.TINDRELOW_UI_DIST || join(ui, 'dist');

export function startBrowser() {
  return startPages({ viewport: { width: 560, height: 640 }, name: 'pages',
    root: (path) => (path.startsWith('/src/') || path.startsWith('/tests/') ? ui : dist) });
}

// Opens a page with a mock bridge (unless `bridge` is false). The bridge records every call in
// window.calls and answers through window.answer, a map of command name to a function of the
// arguments that a test may set before or after the load (see mockUpdater). `init` runs in the
// page before its scripts (for storage set-up); `clock` installs Playwright's controlled clock.
export async function openPage(browser, path, { label = 'main', bridge = true, init = null, initArg = null,
  clock = false } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  const logs = [];
  page.on('console', (m) => {
    logs.push({ type: m.type(), text: m.text() });
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: 0 });
  if (bridge) {
    await page.addInitScript((windowLabel) => {
      const listeners = new Map();
      window.calls = [];
      window.answer = window.answer || {};
      // Commands whose answer the test gives later: window.defer(cmd) makes the next calls of cmd
      // wait for window.settle(cmd, value) or window.settle(cmd, undefined, error).
      window.pending = {};
      window.defer = (cmd) => {
        window.answer[cmd] = () => new Promise((resolve, reject) => {
          (window.pending[cmd] ||= []).push({ resolve, reject });
        });
      };
      window.settle = (cmd, value, error) => {
        const p = window.pending[cmd].shift();
        if (error !== undefined) p.reject(error); else p.resolve(value);
      };
      window.fire = (event, payload) => (listeners.get(event) || []).forEach((fn) => fn({ event, id: 1, payload }));
      window.listenedTo = () => [...listeners.keys()].filter((k) => listeners.get(k).length).sort();
      window.__TINDRELOW_BRIDGE__ = {
        label: windowLabel,
        async invoke(cmd, args) {
          window.calls.push([cmd, args ?? {}]);
          const fn = window.answer[cmd];
          return fn ? fn(args ?? {}) : null;
        },
        async listen(event, fn) {
          if (!listeners.has(event)) listeners.set(event, []);
          listeners.get(event).push(fn);
          return listeners.get(event).length;
        },
        async unlisten(event, id) {
          const list = listeners.get(event);
          if (list) list[id - 1] = null;
          listeners.set(event, (list || []).filter(Boolean));
        },
      };
    }, label);
  }
  if (init) await page.addInitScript(init, initArg);
  await page.goto(`${browser.origin}${path}`);
  return { page, errors, logs };
}
