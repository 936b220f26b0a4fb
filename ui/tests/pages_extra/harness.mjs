// The guide and the settings page's update and what's-new modules in Debian's Chromium (headless,
// through playwright-core). The built pages come from the page build; the settings modules are
// served as plain ES modules from ui/src into a small fixture page of their own, so they are
// tested without the rest of the settings page. A mock bridge stands in for the shell's.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const ui = resolve(import.meta.dirname, '../..');
const dist = process.env.TINDRELOW_UI_DIST || join(ui, 'dist');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };

export async function startBrowser() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const root = path.startsWith('/src/') || path.startsWith('/tests/') ? ui : dist;
    let body;
    try {
      body = readFileSync(join(root, path));
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(path)] || 'application/octet-stream' }).end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'tindrelow-pages-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 560, height: 640 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    origin,
    context,
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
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
