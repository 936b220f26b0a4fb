// The page side in a real browser (Debian's Chromium, headless, through playwright-core): the
// bridge the shell injects, over a stand-in for WebKit's message handler, and the built pages
// with their modules over a mock bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { startBrowser } from './support/browser.mjs';

const here = import.meta.dirname;
const bridgeSource = readFileSync(process.env.TINDRELOW_BRIDGE_JS || resolve(here, '../../src/shell/bridge.js'), 'utf8');

let browser;
let origin;
let context;

before(async () => {
  browser = await startBrowser({
    serve: (path, res) => {
      if (path !== '/blank.html') return false;
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>blank</title>');
      return true;
    },
  });
  ({ origin, context } = browser);
});

after(async () => {
  await browser?.close();
});

// A page with the shell's bridge over a scripted message handler. `answer` (page side) turns a
// posted message into the envelope the native side would send back.
async function bridgePage(answer) {
  const page = await context.newPage();
  await page.addInitScript(([source, answerSource]) => {
    window.posted = [];
    const answerFn = new Function('msg', answerSource);
    window.webkit = { messageHandlers: { tindrelow: {
      postMessage(text) {
        const msg = JSON.parse(text);
        window.posted.push(msg);
        return Promise.resolve(JSON.stringify(answerFn(msg)));
      },
    } } };
    (0, eval)(source.replace('__WINDOW_LABEL__', '"bar"'));
  }, [bridgeSource, answer]);
  await page.goto(`${origin}/blank.html`);
  return page;
}

describe('the injected bridge', () => {
  test('command calls carry JSON or bytes and answer with the value or the error text', async () => {
    const page = await bridgePage(`
      if (msg.cmd === 'fails') return { ok: false, error: 'it went wrong' };
      return { ok: true, value: { echo: msg } };`);
    const r = await page.evaluate(async () => {
      const b = window.__TINDRELOW_BRIDGE__;
      const out = { label: b.label };
      out.value = await b.invoke('set_cleanup', { enabled: true });
      out.noArgs = await b.invoke('bar_mute');
      out.bytes = await b.invoke('upload', new Uint8Array([0, 1, 254, 255]));
      try { await b.invoke('fails', {}); } catch (e) { out.error = e; out.errorType = typeof e; }
      try { await b.invoke(42); } catch (e) { out.badName = e; }
      window.__TINDRELOW_BRIDGE__ = null;
      out.stillThere = window.__TINDRELOW_BRIDGE__ === b;
      return out;
    });
    assert.equal(r.label, 'bar');
    assert.deepEqual(r.value, { echo: { cmd: 'set_cleanup', args: { enabled: true } } });
    assert.deepEqual(r.noArgs, { echo: { cmd: 'bar_mute', args: {} } });
    assert.deepEqual(r.bytes, { echo: { cmd: 'upload', bytes: 'AAH+/w==' } });
    assert.equal(r.error, 'it went wrong');
    assert.equal(r.errorType, 'string');
    assert.equal(r.badName, 'a command name must be a string');
    assert.equal(r.stillThere, true);
    await page.close();
  });

  test('events reach the listeners of their name until they let go', async () => {
    const page = await bridgePage(`
      if (msg.cmd === 'plugin:event|listen' && msg.args.event === 'refused') return { ok: false, error: 'no' };
      return { ok: true, value: msg.args.handler ?? null };`);
    const r = await page.evaluate(async () => {
      const b = window.__TINDRELOW_BRIDGE__;
      const got = [];
      const id1 = await b.listen('tindrelow://state', (e) => got.push(['one', e.event, e.payload]));
      await b.listen('tindrelow://state', () => { throw new Error('a broken listener'); });
      const id3 = await b.listen('tindrelow://state', (e) => got.push(['three', e.payload]));
      await b.listen('tindrelow://mode', (e) => got.push(['mode', e.payload]));
      let refused = null;
      try { await b.listen('refused', () => got.push(['refused'])); } catch (e) { refused = e; }
      b.deliver('tindrelow://state', '{"detail":"","state":"idle"}');
      b.deliver('tindrelow://mode', '"listening"');
      b.deliver('refused', '1');
      b.deliver('tindrelow://state', 'not json');
      await b.unlisten('tindrelow://state', id1);
      b.deliver('tindrelow://state', '2');
      return { got, refused, id1, id3, posted: window.posted.map((m) => [m.cmd, m.args]) };
    });
    assert.deepEqual(r.got, [
      ['one', 'tindrelow://state', { detail: '', state: 'idle' }],
      ['three', { detail: '', state: 'idle' }],
      ['mode', 'listening'],
      ['three', 2],
    ]);
    assert.equal(r.refused, 'no');
    assert.deepEqual(r.posted.at(-1), ['plugin:event|unlisten', { event: 'tindrelow://state', eventId: r.id1 }]);
    assert.deepEqual(r.posted[0], ['plugin:event|listen', { event: 'tindrelow://state', handler: r.id1 }]);
    await page.close();
  });

  test('no bridge where the shell has no message handler', async () => {
    const page = await context.newPage();
    await page.addInitScript((source) => (0, eval)(source.replace('__WINDOW_LABEL__', '"main"')), bridgeSource);
    await page.goto(`${origin}/blank.html`);
    assert.equal(await page.evaluate(() => '__TINDRELOW_BRIDGE__' in window), false);
    await page.close();
  });
});

// A mock bridge for the built pages: records every call, answers a few, and lets the test send
// events to the page's listeners.
async function pageWithMockBridge(path, label) {
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((windowLabel) => {
    const listeners = new Map();
    window.calls = [];
    window.fire = (event, payload) => (listeners.get(event) || []).forEach((fn) => fn({ event, id: 1, payload }));
    const answers = {
      'plugin:app|version': () => '0.1.27',
      open_guide: () => { throw 'guide window missing'; },
    };
    window.__TINDRELOW_BRIDGE__ = {
      label: windowLabel,
      async invoke(cmd, args) {
        window.calls.push([cmd, args ?? {}]);
        if (answers[cmd]) return answers[cmd]();
        return null;
      },
      async listen(event, fn) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(fn);
        return listeners.get(event).length;
      },
      async unlisten() {},
    };
  }, label);
  await page.goto(`${origin}${path}`);
  return { page, errors };
}

describe('the built pages over the bridge modules', () => {
  test('the settings page shows the state as text over the real bridge modules', async () => {
    const { page, errors } = await pageWithMockBridge('/index.html', 'main');
    await page.waitForFunction(() => window.calls.some(([c]) => c === 'get_settings'));
    await page.evaluate(() => window.fire('tindrelow://state', { state: 'error', detail: '<b>bold</b> — rebind it in Settings' }));
    assert.equal(await page.textContent('#badge'), 'error');
    assert.equal(await page.textContent('#detail'), '<b>bold</b> — rebind it in Settings');
    assert.equal(await page.locator('#detail b').count(), 0);
    await page.click('#guide-link');
    await page.waitForFunction(() => document.getElementById('guide-link').textContent === 'Guide unavailable');
    assert.deepEqual(errors.filter((e) => !e.startsWith('open_guide failed:')), []);
    await page.close();
  });

  test('the guide opens its link through the opener', async () => {
    const { page } = await pageWithMockBridge('/guide.html', 'guide');
    await page.click('a[data-external]');
    const calls = await page.evaluate(() => window.calls);
    assert.deepEqual(calls, [['plugin:opener|open_url', { url: 'https://ollama.com/' }]]);
    assert.equal(page.url(), `${origin}/guide.html`);
    await page.close();
  });

  test('outside the shell the modules refuse politely', async () => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector('[role=alert]');
    assert.deepEqual(errors, []);
    assert.match(await page.textContent('[role=alert]'), /^Could not load your settings \(not running inside the Tindrelow shell\)/);
    await page.close();
});
});
