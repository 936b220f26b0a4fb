// The version pill, the "What's new" card and the what's-new banner, on a fixture page holding
// just the header, the banner and the card, over a mock bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { CHANGELOG, parseChangelog } from '../../src/settings/changelog.js';
import { openPage, startBrowser } from './harness.mjs';

const FIXTURE = '/tests/pages_extra/settings_fixture.html';
const UPDATED = "Updated to v0.1.27 — see what's new.";
const GREETING = 'New: click “What’s new” any time to see what changed.';

describe('the release notes', () => {
  test('parsing the line format', () => {
    const text = [
      '# Changelog', 'Preamble line.', '- not in a release',
      '## 1.2.3 - 2026-01-02 ', '- one', '-   ', '  - indented is no item', '-two', '', '- three  ',
      '## Unreleased', '- dropped',
      '## 1.2.2 - 2026-01-01', '',
      '## 1.2 - 2026-01-01', '- no release: two numbers',
      '## 1.2.1 - 2026-1-01', '- no release: short month',
      '## 1.2.0 - 2025-12-31 trailing words', '- no release either',
      '## 1.1.0 - 2025-12-30', '- kept',
    ].join('\n');
    assert.deepEqual(parseChangelog(text), [
      { version: '1.2.3', date: '2026-01-02', items: ['one', 'three'] },
      { version: '1.1.0', date: '2025-12-30', items: ['kept'] },
    ]);
  });

  test('the notes shipped: newest is the running version, two releases carry no items', () => {
    const all = [...CHANGELOG.matchAll(/^## (\S+) - (\S+)$/gm)].map((m) => m[1]);
    assert.equal(all.length, 24);
    const shown = parseChangelog(CHANGELOG).map((r) => r.version);
    assert.equal(shown.length, 22);
    assert.equal(shown[0], '0.1.27');
    assert.deepEqual(all.filter((v) => !shown.includes(v)), ['0.1.25', '0.1.24']);
  });
});

describe('the what\'s-new banner and card', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.close(); });

  const open = (stored, extra = {}) => openPage(browser, FIXTURE, {
    init: ([entries, version]) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      window.answer = { 'plugin:app|version': version === null ? () => { throw 'no version'; } : () => version };
    },
    initArg: [stored, extra.version === undefined ? '0.1.27' : extra.version],
  });
  const look = (page) => page.evaluate(async () => {
    await window.whatsNewReady;
    return {
      pill: document.getElementById('app-version').textContent,
      banner: document.getElementById('whatsnew-banner').hidden ? null
        : document.getElementById('whatsnew-banner-text').textContent,
      stored: { ...localStorage },
    };
  });

  // stored keys, version answer → pill, banner, storage after the load
  const rows = [
    ['fresh install', {}, '0.1.27', 'v0.1.27', GREETING, {}],
    ['after an update', { 'tl.lastSeenVersion': '0.1.26', 'tl.changelogIntroGreeted': '1' }, '0.1.27', 'v0.1.27',
      UPDATED, { 'tl.lastSeenVersion': '0.1.26', 'tl.changelogIntroGreeted': '1' }],
    ['an older version seen, never greeted', { 'tl.lastSeenVersion': '0.1.26' }, '0.1.27', 'v0.1.27', UPDATED,
      { 'tl.lastSeenVersion': '0.1.26' }],
    ['same version, greeted', { 'tl.lastSeenVersion': '0.1.27', 'tl.changelogIntroGreeted': '1' }, '0.1.27',
      'v0.1.27', null, { 'tl.lastSeenVersion': '0.1.27', 'tl.changelogIntroGreeted': '1' }],
    ['greeted, no version stored yet', { 'tl.changelogIntroGreeted': '1' }, '0.1.27', 'v0.1.27', null,
      { 'tl.lastSeenVersion': '0.1.27', 'tl.changelogIntroGreeted': '1' }],
    ['same version, not greeted', { 'tl.lastSeenVersion': '0.1.27' }, '0.1.27', 'v0.1.27', GREETING,
      { 'tl.lastSeenVersion': '0.1.27' }],
    ['version query failed', { 'tl.lastSeenVersion': '0.1.26' }, null, '', null, { 'tl.lastSeenVersion': '0.1.26' }],
  ];
  for (const [name, stored, version, pill, banner, after] of rows) {
    test(`at load: ${name}`, async () => {
      const { page, errors } = await open(stored, { version });
      assert.deepEqual(await look(page), { pill, banner, stored: after });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('"See what\'s new" marks the version seen and opens the card; "×" only marks it', async () => {
    for (const button of ['#whatsnew-open', '#whatsnew-dismiss']) {
      const { page } = await open({ 'tl.lastSeenVersion': '0.1.26' });
      assert.equal((await look(page)).banner, UPDATED);
      await page.click(button);
      assert.deepEqual(await look(page), {
        pill: 'v0.1.27', banner: null, stored: { 'tl.lastSeenVersion': '0.1.27', 'tl.changelogIntroGreeted': '1' },
      });
      assert.equal(await page.isVisible('#changelog-card'), button === '#whatsnew-open', button);
      await page.close();
    }
  });

  test('storage that cannot be read shows no banner; storage that cannot be written still hides it', async () => {
    const { page } = await openPage(browser, FIXTURE, {
      init: () => { Storage.prototype.getItem = () => { throw new Error('denied'); }; window.answer = { 'plugin:app|version': () => '0.1.27' }; },
    });
    await page.evaluate(() => window.whatsNewReady);
    assert.equal(await page.isVisible('#whatsnew-banner'), false);
    assert.equal(await page.textContent('#app-version'), 'v0.1.27');
    await page.close();

    const { page: p2, errors } = await openPage(browser, FIXTURE, {
      init: () => { localStorage.clear(); Storage.prototype.setItem = () => { throw new Error('full'); }; window.answer = { 'plugin:app|version': () => '0.1.27' }; },
    });
    await p2.evaluate(() => window.whatsNewReady);
    assert.equal(await p2.isVisible('#whatsnew-banner'), true);
    await p2.click('#whatsnew-dismiss');
    assert.equal(await p2.isVisible('#whatsnew-banner'), false);
    assert.deepEqual(errors, []);
    await p2.close();
  });

  test('the card lists the releases as text; the pill and the link toggle it, "×" closes it', async () => {
    const { page, errors } = await open({ 'tl.lastSeenVersion': '0.1.27', 'tl.changelogIntroGreeted': '1' });
    await page.evaluate(() => window.whatsNewReady);
    assert.equal(await page.getAttribute('#app-version', 'title'), "See what's new");
    assert.equal(await page.isVisible('#changelog-card'), false);
    const list = await page.evaluate(() => [...document.querySelectorAll('#changelog-list .cl-entry')].map((e) => ({
      version: e.querySelector('.cl-version').firstChild.textContent,
      date: e.querySelector('.cl-date').textContent,
      items: e.querySelectorAll('.cl-items > li').length,
      colour: getComputedStyle(e.querySelector('.cl-items li')).color,
    })));
    assert.equal(list.length, 22);
    assert.deepEqual(list[0], { version: 'v0.1.27', date: '2026-08-07', items: 2, colour: 'rgb(232, 232, 236)' });
    assert.ok(list.slice(1).every((e) => e.colour === 'rgb(138, 138, 150)'));
    assert.ok(!list.some((e) => e.version === 'v0.1.25' || e.version === 'v0.1.24'));
    assert.equal(list.at(-1).version, 'v0.1.1');
    assert.ok(await page.evaluate(() => [...document.querySelectorAll('.cl-items li')]
      .some((li) => li.textContent.includes('Model downloads now show live progress (percent and MB)'))));

    await page.click('#app-version');
    assert.equal(await page.isVisible('#changelog-card'), true);
    // Scrolled only as far as needed: the card's bottom edge sits at the bottom of the window.
    const box = await page.evaluate(() => [document.getElementById('changelog-card').getBoundingClientRect().bottom, innerHeight]);
    assert.ok(Math.abs(box[0] - box[1]) < 2, JSON.stringify(box));
    await page.click('#app-version');
    assert.equal(await page.isVisible('#changelog-card'), false);
    await page.click('#whatsnew-link');
    assert.equal(await page.isVisible('#changelog-card'), true);
    await page.click('#changelog-close');
    assert.equal(await page.isVisible('#changelog-card'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('tl.lastSeenVersion')), '0.1.27');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
