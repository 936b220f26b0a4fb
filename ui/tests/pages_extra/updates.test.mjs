// The update row over the shell's updater: the state machine on its own, and the row on a fixture
// page (header, update row) with a mock bridge whose updater answers when the test says.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createUpdateMachine, downloadPercent } from '../../src/settings/update_state.js';
import { openPage, startBrowser } from './harness.mjs';

const FIXTURE = '/tests/pages_extra/settings_fixture.html';
const CHECK = 'plugin:updater|check';
const DOWNLOAD = 'plugin:updater|download';
const INSTALL = 'plugin:updater|install';
const CLOSE = 'plugin:resources|close';
const RESTART = 'plugin:process|restart';
const RELEASE = { rid: 7, version: '0.1.28', currentVersion: '0.1.27', body: '  Faster start.\n  Fewer   spaces.  ' };

describe('the update state machine', () => {
  test('percent of a download', () => {
    for (const [received, total, percent] of [
      [0, 0, null], [10, 0, null], [0, 1000, 0], [5, 1000, 1], [4, 1000, 0], [335, 1000, 34], [999, 1000, 100],
      [1500, 1000, 100], [1, 3, 33],
    ]) assert.equal(downloadPercent(received, total), percent, `${received}/${total}`);
  });

  test('an abandoned download that ends after a new one started leaves the new one alone', async () => {
    const downloads = [];
    const release = (version) => ({
      version, body: null, closed: 0,
      download(onEvent) { return new Promise((resolve, reject) => downloads.push({ resolve, reject, onEvent })); },
      install: async () => {},
      close() { this.closed++; },
    });
    const releases = [release('0.1.28'), release('0.1.29')];
    const m = createUpdateMachine({ inShell: () => true, check: async () => releases.shift(), restart: async () => {},
      warn: () => {} });
    const seen = [];
    m.subscribe((s) => seen.push(s.phase));
    await m.checkForUpdates(false);
    m.downloadUpdate();
    m.cancelUpdate();
    assert.equal(m.state.phase, 'idle');
    await m.checkForUpdates(true);
    assert.deepEqual(m.state, { phase: 'available', version: '0.1.29', notes: null });
    m.downloadUpdate();
    downloads[0].onEvent({ event: 'Started', data: { contentLength: 10 } });
    downloads[0].onEvent({ event: 'Progress', data: { chunkLength: 5 } });
    downloads[0].reject('connection reset');
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(m.state, { phase: 'downloading', percent: null });
    downloads[1].resolve();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(m.state.phase, 'ready');
    assert.deepEqual(seen, ['idle', 'available', 'downloading', 'idle', 'checking', 'available', 'downloading', 'ready']);
  });
});

describe('the update row', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.close(); });

  // Opens the fixture with the check deferred (or answered by `check`); the silent check is then
  // in flight until the test settles it.
  const open = (opts = {}) => openPage(browser, FIXTURE, {
    bridge: opts.bridge ?? true,
    init: () => {
      window.answer = window.answer || {};
      window.answer['plugin:app|version'] = () => '0.1.27';
      if (!window.defer) return; // no bridge
      for (const cmd of ['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install']) window.defer(cmd);
    },
  });
  const row = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden && $(id).getClientRects().length > 0;
    return {
      shown: shown('update-row'),
      text: $('update-text').textContent,
      notes: shown('update-notes') ? $('update-notes').textContent : null,
      action: shown('update-action') ? $('update-action').textContent : null,
      dismiss: shown('update-dismiss'),
    };
  });
  const settle = (page, cmd, value, error) => page.evaluate(([c, v, e]) => window.settle(c, v ?? undefined, e ?? undefined),
    [cmd, value ?? null, error ?? null]);
  const calls = (page, name) => page.evaluate((n) => window.calls.filter(([c]) => c === n), name);
  const tick = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const progress = (page, rid, ...events) => page.evaluate(([r, list]) => {
    for (const e of list) window.fire(`updater://download/${r}`, e);
  }, [rid, events]);

  test('no newer release: the silent check stays hidden, the button says up to date, "×" hides it', async () => {
    const { page, errors } = await open();
    await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
    assert.deepEqual(await calls(page, CHECK), [[CHECK, { timeout: 10000 }]]);
    await page.click('#check-updates'); // dropped: a check is in flight
    assert.equal((await calls(page, CHECK)).length, 1);
    await settle(page, CHECK, null);
    await tick(page);
    assert.equal((await row(page)).shown, false);

    await page.click('#check-updates');
    assert.deepEqual(await row(page), { shown: true, text: 'Checking for updates…', notes: null, action: null, dismiss: false });
    await settle(page, CHECK, null);
    await tick(page);
    assert.deepEqual(await row(page), { shown: true, text: "You're up to date.", notes: null, action: null, dismiss: true });
    await page.click('#update-dismiss');
    assert.equal((await row(page)).shown, false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('failed checks: no package for this platform, any other failure', async () => {
    const { page, logs } = await open();
    const NO_BUILD = 'None of the fallback platforms ["linux-x86_64"] is listed in the update manifest';
    await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
    await settle(page, CHECK, null, NO_BUILD);
    await tick(page);
    assert.equal((await row(page)).shown, false);
    for (const [error, text] of [
      [NO_BUILD.toUpperCase(), "No update published for your platform yet. You're running the newest build available here."],
      ['update check failed: HTTP status 500', 'Update error: update check failed: HTTP status 500'],
    ]) {
      await page.click('#check-updates');
      await settle(page, CHECK, null, error);
      await tick(page);
      assert.deepEqual(await row(page), { shown: true, text, notes: null, action: null, dismiss: true });
    }
    await page.click('#update-dismiss');
    assert.equal((await row(page)).shown, false);
    const warned = logs.filter((l) => l.type === 'warning').map((l) => l.text);
    assert.equal(warned.length, 3);
    assert.ok(warned.every((w) => w.startsWith('update check failed:')), JSON.stringify(warned));
    await page.close();
  });

  test('a release found silently shows its version and notes; blank notes show no block', async () => {
    for (const [body, notes] of [[RELEASE.body, 'Faster start.\n  Fewer   spaces.'], ['  \n ', null], [undefined, null]]) {
      const { page, errors } = await open();
      await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
      await settle(page, CHECK, { ...RELEASE, body });
      await tick(page);
      assert.deepEqual(await row(page),
        { shown: true, text: 'Tindrelow 0.1.28 available.', notes, action: 'Update and restart', dismiss: true });
      if (notes) {
        // Line breaks kept, runs of spaces collapsed.
        const lines = await page.evaluate(() => document.getElementById('update-notes').innerText);
        assert.equal(lines, 'Faster start.\nFewer spaces.');
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('download with progress, checks ignored meanwhile, then install and restart', async () => {
    const { page, errors } = await open();
    await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
    await settle(page, CHECK, RELEASE);
    await tick(page);
    await page.click('#update-action');
    assert.deepEqual(await row(page), { shown: true, text: 'Downloading update…', notes: null, action: 'Cancel', dismiss: false });
    await page.waitForFunction(() => window.pending['plugin:updater|download']?.length === 1);
    assert.deepEqual(await calls(page, DOWNLOAD), [[DOWNLOAD, { rid: 7 }]]);

    // Each event on its own; a percent that did not change does not touch the row.
    await page.evaluate(() => {
      window.renders = 0;
      new MutationObserver((records) => { window.renders += records.length; })
        .observe(document.getElementById('update-text'), { childList: true, characterData: true, subtree: true });
    });
    const texts = [];
    for (const e of [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 1 } }, { event: 'Progress', data: { chunkLength: 1 } },
      { event: 'Progress', data: { chunkLength: 665 } }]) {
      await progress(page, 7, e);
      texts.push(await page.textContent('#update-text'));
    }
    assert.deepEqual(texts, ['Downloading update…', 'Downloading update… 33%', 'Downloading update… 33%',
      'Downloading update… 34%', 'Downloading update… 100%']);
    assert.equal(await page.evaluate(() => window.renders), 3);
    await page.click('#check-updates');
    assert.equal((await calls(page, CHECK)).length, 1);

    await progress(page, 7, { event: 'Finished' });
    await settle(page, DOWNLOAD, null);
    await tick(page);
    assert.deepEqual(await row(page), { shown: true, text: 'Update downloaded.', notes: null, action: 'Restart now', dismiss: false });
    await page.click('#check-updates');
    assert.equal((await calls(page, CHECK)).length, 1);

    // A failed install shows its text; "×" brings back "Restart now"; the second try restarts.
    await page.click('#update-action');
    await settle(page, INSTALL, null, 'the update package could not be unpacked: disk full');
    await tick(page);
    assert.deepEqual(await row(page), { shown: true, text: 'Update error: the update package could not be unpacked: disk full',
      notes: null, action: null, dismiss: true });
    await page.click('#update-dismiss');
    assert.deepEqual(await row(page), { shown: true, text: 'Update downloaded.', notes: null, action: 'Restart now', dismiss: false });
    await page.click('#update-action');
    await settle(page, INSTALL, null);
    await tick(page);
    assert.deepEqual((await page.evaluate(() => window.calls)).map(([c]) => c).slice(-3), [INSTALL, INSTALL, RESTART]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a download without a total shows no percent; a failed one shows its error', async () => {
    const { page } = await open();
    await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
    await settle(page, CHECK, RELEASE);
    await tick(page);
    await page.click('#update-action');
    await page.waitForFunction(() => window.pending['plugin:updater|download']?.length === 1);
    await progress(page, 7, { event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 4096 } });
    await tick(page);
    assert.equal((await row(page)).text, 'Downloading update…');
    await settle(page, DOWNLOAD, null, 'the signature of the update package does not match the public key; the update was refused');
    await tick(page);
    assert.deepEqual(await row(page), { shown: true, notes: null, action: null, dismiss: true,
      text: 'Update error: the signature of the update package does not match the public key; the update was refused' });
    // The handle is still held: "×" hides the row, and "Check for updates" works again.
    await page.click('#update-dismiss');
    assert.equal((await row(page)).shown, false);
    await page.click('#check-updates');
    assert.equal((await calls(page, CHECK)).length, 2);
    await page.close();
  });

  test('"Cancel" hides the row at once, closes the handle, and the late end changes nothing', async () => {
    const { page, errors } = await open();
    await page.waitForFunction(() => window.pending['plugin:updater|check']?.length === 1);
    await settle(page, CHECK, RELEASE);
    await tick(page);
    await page.click('#update-action');
    await page.waitForFunction(() => window.pending['plugin:updater|download']?.length === 1);
    await page.click('#update-action');
    assert.equal((await row(page)).shown, false);
    await tick(page);
    assert.deepEqual(await calls(page, CLOSE), [[CLOSE, { rid: 7 }]]);
    await progress(page, 7, { event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 10 } });
    await settle(page, DOWNLOAD, null);
    await tick(page);
    assert.equal((await row(page)).shown, false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('outside the desktop app the button says so and the silent check stays quiet', async () => {
    const { page, errors } = await open({ bridge: false });
    await page.waitForFunction(() => window.machine !== undefined);
    assert.equal((await row(page)).shown, false);
    await page.click('#check-updates');
    assert.deepEqual(await row(page),
      { shown: true, text: 'Update error: Updates need the desktop app.', notes: null, action: null, dismiss: true });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
