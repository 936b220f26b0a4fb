// The settings page's frame as the user meets it: the load sequence, the state line, the model
// banner and the model download with its progress.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  STATE_NOT_MANAGED, calls, callsOf, fire, openSettings, release, setAnswer, startBrowser, stateLine,
  text, visible, waitForCall,
} from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const STATE = 'tindrelow://state';
const PROGRESS = 'tindrelow://download-progress';
const rgb = { ok: 'rgb(62, 207, 110)', danger: 'rgb(229, 72, 77)', warn: 'rgb(245, 165, 36)', mutedSoft: 'rgb(111, 111, 122)' };

describe('the load sequence', () => {
  test('fills every card from the settings, then reads the model, the AI status, the devices and the permissions', async () => {
    const { page, errors } = await openSettings(browser, {
      settings: {
        hotkey: 'Ctrl+Shift+KeyJ', mute_hotkey: 'Ctrl+Digit5', dictation_mode: 'continuous',
        auto_stop_silence_secs: 1.5, language: 'de', whisper_accuracy: true, groq_api_key: 'gsk_secret',
        ai_format: true, ai_provider: 'groq', cleanup: false, autostart: true,
        dictionary: [['tyndrelow', 'Tindrelow'], ['a', 'b = c']], custom_styles: [['email', 'Be brief.']],
      },
      results: { model_status: { engine: 'whisper', effective: 'whisper', exists: true, loaded: true } },
    });
    await page.waitForFunction(() => document.getElementById('state').className === 'idle');
    assert.equal(await page.title(), 'Tindrelow');
    const seen = await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        show: $('hkval').textContent, mute: $('mute-hkval').textContent, pause: $('autostop').value,
        continuous: $('dm-continuous').checked, note: $('pause-note').textContent, lang: $('whisper-lang').value,
        accurate: $('whisper-accuracy').checked, key: $('groq-key').value, ai: $('ai-format').checked,
        groq: $('ai-groq').checked, cleanup: $('cleanup').checked, login: $('autostart').checked,
        dict: $('dict').value, custom: $('custom-styles').value, snippets: $('snippets').value,
        heads: [$('val-engine').textContent, $('val-activation').textContent, $('val-ai').textContent],
        open: [...document.querySelectorAll('details')].filter((d) => d.open).length,
        options: $('whisper-lang').options.length,
      };
    });
    assert.deepEqual(seen, {
      show: 'Ctrl + Shift + J', mute: 'Ctrl + 5', pause: '1.5', continuous: true,
      note: 'Silence this long types the current segment, then Tindrelow keeps listening. 0 = never segment.',
      lang: 'de', accurate: true, key: 'gsk_secret', ai: true, groq: true, cleanup: false, login: true,
      dict: 'tyndrelow = Tindrelow\na = b = c', custom: 'email = Be brief.',
      snippets: 'sign off = Best,\\nSam\nmy email = sam@example.com',
      heads: ['German · Whisper', 'Continuous', 'On'], open: 0, options: 100,
    });
    assert.equal(await text(page, '#detail'), 'whisper ready — press your hotkey and speak');
    const names = (await calls(page, { polls: true })).map(([c]) => c);
    // The version (what's new) and the silent update check start before the settings load.
    assert.deepEqual(names.slice(0, 4), ['plugin:app|version', 'plugin:updater|check', 'get_settings', 'model_status']);
    for (const c of ['ai_status', 'list_audio_devices', 'permission_status', 'history_list']) assert.ok(names.includes(c), c);
    assert.deepEqual(await page.evaluate(() => window.listenedTo()), [PROGRESS, 'tindrelow://hotkey-failure', STATE]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('"state not managed" is waited out for 40 retries; the 41st refusal shows the settings alert', async () => {
    const ok = await openSettings(browser, { notManaged: { get_settings: 40 } });
    assert.equal((await calls(ok.page)).filter(([c]) => c === 'get_settings').length, 41);
    assert.equal(await ok.page.locator('[role=alert]').count(), 0);
    assert.equal(await text(ok.page, '#hkval'), 'Ctrl + Shift + H');
    await ok.page.close();

    const { page, logged } = await openSettings(browser, { notManaged: { get_settings: 41 }, wait: false });
    await page.waitForSelector('[role=alert]', { timeout: 5000 });
    assert.equal((await calls(page)).filter(([c]) => c === 'get_settings').length, 41);
    assert.equal(await text(page, '[role=alert]'), `Could not load your settings (${STATE_NOT_MANAGED}). What you see below are `
      + 'placeholders, not your saved values — changing them could overwrite your real settings.');
    assert.ok(logged.some((l) => l.startsWith('[tindrelow] loading settings failed')));
    await page.waitForTimeout(200);
    const names = (await calls(page, { polls: true })).map(([c]) => c);
    for (const c of ['model_status', 'ai_status', 'permission_status']) assert.ok(!names.includes(c), c);
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.badge]), ['', 'STARTING']);
    assert.equal(await text(page, '#hkval'), '…');
    assert.equal(await page.evaluate(() => document.body.firstElementChild.getAttribute('role')), 'alert');
    await page.close();
  });

  test('any other refusal of the settings shows the alert at once, with the text as text', async () => {
    const { page } = await openSettings(browser, { fail: { get_settings: 'disk <b>on fire</b>' }, wait: false });
    await page.waitForSelector('[role=alert]');
    // Only the load sequence's own asks count: the device poll reads the settings too, and on a
    // loaded machine it can come round before the alert is seen.
    assert.equal((await calls(page)).filter(([c]) => c === 'get_settings').length, 1);
    assert.match(await text(page, '[role=alert]'), /^Could not load your settings \(disk <b>on fire<\/b>\)\./);
    assert.equal(await page.locator('[role=alert] b').count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('[role=alert]')).position), 'fixed');
    await page.close();
  });
});

describe('the state line', () => {
  // Each row: the events sent, then the class, the badge as shown, the detail and the dot colour.
  const rows = [
    ['idle', [['idle', 'typed ✓']], 'idle', 'IDLE', 'typed ✓', rgb.ok],
    ['recording', [['recording', 'listening…']], 'recording', 'RECORDING', 'listening…', rgb.danger],
    ['listening', [['listening', 'listening…']], 'listening', 'LISTENING', 'listening…', rgb.danger],
    ['transcribing with no detail', [['transcribing', '']], 'transcribing', 'TRANSCRIBING', '', rgb.warn],
    ['pasting', [['pasting', 'typing…']], 'pasting', 'PASTING', 'typing…', rgb.warn],
    ['downloading', [['downloading', 'whisper']], 'downloading', 'DOWNLOADING', 'whisper', rgb.warn],
    ['error', [['error', 'no model loaded — download it in the Tindrelow window']], 'error', 'ERROR',
      'no model loaded — download it in the Tindrelow window', rgb.danger],
    ['an unknown word', [['sleeping', 'zzz']], 'sleeping', 'SLEEPING', 'zzz', rgb.mutedSoft],
    ['info changes the detail only', [['transcribing', 'formatting…'],
      ['info', 'No previous dictation to rewrite — pasted as spoken']], 'transcribing', 'TRANSCRIBING',
      'No previous dictation to rewrite — pasted as spoken', rgb.warn],
    ['a detail is text, never markup', [['error', '<img src=x onerror="window.pwned=1"> hotkey — rebind it in Settings']],
      'error', 'ERROR', '<img src=x onerror="window.pwned=1"> hotkey — rebind it in Settings', rgb.danger],
  ];
  test('each state event sets the class, the badge, the detail and the dot', async () => {
    const { page, errors } = await openSettings(browser, { fail: { model_status: 'not yet' } });
    for (const [name, events, cls, badge, detail, dot] of rows) {
      for (const [state, d] of events) await fire(page, STATE, { state, detail: d });
      assert.deepEqual(await stateLine(page), { cls, badge, detail, dot }, name);
    }
    assert.equal(await page.locator('#detail img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.ok(errors.some((e) => e.includes('[tindrelow] refreshModel failed')));
    await page.close();
  });
});

describe('the state line for a screen reader', () => {
  // Chromium's own accessibility tree: the live status region and the texts inside it.
  async function statusRegions(page) {
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    await cdp.detach();
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const texts = (n) => (n.role?.value === 'StaticText' ? [n.name?.value ?? '']
      : (n.childIds ?? []).flatMap((id) => (byId.has(id) ? texts(byId.get(id)) : [])));
    const prop = (n, name) => n.properties?.find((p) => p.name === name)?.value?.value;
    return nodes.filter((n) => n.role?.value === 'status' && !n.ignored)
      .map((n) => ({ live: prop(n, 'live'), atomic: prop(n, 'atomic'), text: texts(n).join(' ') }));
  }

  test('is a polite live status region that carries the state and its detail', async () => {
    const { page } = await openSettings(browser);
    await fire(page, STATE, { state: 'error', detail: 'hotkey "Ctrl+H" unavailable — rebind it in Settings' });
    assert.deepEqual(await statusRegions(page), [
      { live: 'polite', atomic: true, text: 'ERROR hotkey "Ctrl+H" unavailable — rebind it in Settings' },
    ]);
    await fire(page, STATE, { state: 'idle', detail: 'typed ✓' });
    assert.deepEqual((await statusRegions(page)).map((r) => r.text), ['IDLE typed ✓']);
    await page.close();
  });
});

describe('the model banner', () => {
  const DOWNLOAD_PARAKEET = 'Download Parakeet model (~600 MB, one-time)';
  const DOWNLOAD_WHISPER = 'Download Whisper model (~75–150 MB, one-time)';
  // Each row: the model status, then the state, the detail and the download button (null: hidden).
  const rows = [
    [{ engine: 'groq', effective: 'groq', exists: true, loaded: true }, 'idle', 'groq ready — press your hotkey and speak', null],
    [{ engine: 'auto', effective: 'groq', exists: false, loaded: false }, 'error', 'enter your Groq API key below to use the groq engine', null],
    [{ engine: 'auto', effective: 'parakeet', exists: true, loaded: true }, 'idle', 'parakeet ready — press your hotkey and speak', null],
    [{ engine: 'auto', effective: 'parakeet', exists: false, loaded: false }, 'error', 'parakeet model not downloaded yet', DOWNLOAD_PARAKEET],
    [{ engine: 'whisper', effective: 'whisper', exists: false, loaded: false }, 'error', 'whisper model not downloaded yet', DOWNLOAD_WHISPER],
    [{ engine: 'whisper', exists: false, loaded: false }, 'error', 'whisper model not downloaded yet', DOWNLOAD_WHISPER],
    [{ engine: 'auto', effective: 'future', exists: false, loaded: false }, 'error', 'future model not downloaded yet', 'Download model'],
  ];
  for (const [status, cls, detail, button] of rows) {
    test(`${status.effective ?? status.engine}, ${status.loaded ? 'loaded' : status.exists ? 'present' : 'missing'}: ${detail}`, async () => {
      const { page } = await openSettings(browser, { results: { model_status: status } });
      await page.waitForFunction((d) => document.getElementById('detail').textContent === d, detail);
      assert.equal((await stateLine(page)).cls, cls);
      assert.equal(await visible(page, '#dl'), button !== null);
      if (button !== null) {
        assert.equal(await text(page, '#dl'), button);
        assert.equal(await page.isEnabled('#dl'), true);
      }
      await page.close();
    });
  }

  test('a model present but failing to load keeps the button as it was; groq hides it', async () => {
    const { page } = await openSettings(browser, {
      results: { model_status: { engine: 'auto', effective: 'whisper', exists: false, loaded: false } },
    });
    await page.waitForSelector('#dl', { state: 'visible' });
    await page.click('#fold-engine > summary');
    await setAnswer(page, 'model_status', { engine: 'auto', effective: 'whisper', exists: true, loaded: false });
    await page.selectOption('#whisper-lang', 'de');
    await page.waitForFunction(() => document.getElementById('detail').textContent === 'whisper model present but failed to load');
    assert.equal(await visible(page, '#dl'), true);
    await setAnswer(page, 'model_status', { engine: 'groq', effective: 'groq', exists: false, loaded: false });
    await page.selectOption('#whisper-lang', 'fr');
    await page.waitForFunction(() => document.getElementById('detail').textContent.startsWith('enter your Groq API key'));
    assert.equal(await visible(page, '#dl'), false);
    await page.close();
  });
});

describe('the settings kept aside', () => {
  test('a settings file that start-up could not read is told once, over the first banner', async () => {
    const notice = 'your settings file could not be read, so Tindrelow started with the defaults — your old settings '
      + 'were kept as settings.json.invalid';
    const { page } = await openSettings(browser, { results: { settings_notice: notice } });
    await page.waitForFunction((d) => document.getElementById('detail').textContent === d, notice);
    assert.equal((await stateLine(page)).cls, 'error');
    // The engine card's next refresh shows the banner again; the notice is not asked for again.
    await page.click('#fold-engine > summary');
    await page.selectOption('#whisper-lang', 'de');
    await waitForCall(page, 'model_status', 2);
    await page.waitForFunction(() => document.getElementById('detail').textContent.endsWith('ready — press your hotkey and speak'));
    assert.equal((await callsOf(page, 'settings_notice')).length, 1);
    await page.close();

    // Nothing kept aside: the ready line stays.
    const plain = await openSettings(browser);
    await waitForCall(plain.page, 'settings_notice');
    await plain.page.waitForFunction(() => document.getElementById('detail').textContent === 'parakeet ready — press your hotkey and speak');
    await plain.page.close();
  });
});

describe('a hotkey that could not be registered', () => {
  const FAILURE = 'hotkey "Ctrl+H" unavailable (grabbed by another client) — another app may own it — rebind it in Settings';
  const READY = 'parakeet ready — press your hotkey and speak';
  const HOTKEY_FAILURE = 'tindrelow://hotkey-failure';

  test('stands in for the ready line and every idle text until a hotkey registers', async () => {
    const { page, errors } = await openSettings(browser, { results: { hotkey_failure: FAILURE } });
    await waitForCall(page, 'model_status');
    await page.waitForFunction(() => document.querySelector('input[name="engine"]:checked') !== null);
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.detail]), ['error', FAILURE]);
    // A take ends in an idle text; at rest the failure is back on the line. Other news shows.
    await fire(page, STATE, { state: 'transcribing', detail: '' });
    assert.equal((await stateLine(page)).cls, 'transcribing');
    await fire(page, STATE, { state: 'idle', detail: 'typed ✓' });
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.detail]), ['error', FAILURE]);
    // Registered at last: the ready line comes back. A new failure shows at once.
    await fire(page, HOTKEY_FAILURE, null);
    await page.waitForFunction((d) => document.getElementById('detail').textContent === d, READY);
    assert.equal((await stateLine(page)).cls, 'idle');
    await fire(page, HOTKEY_FAILURE, FAILURE);
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.detail]), ['error', FAILURE]);
    assert.equal((await callsOf(page, 'hotkey_failure')).length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the model download', () => {
  const missing = { engine: 'auto', effective: 'parakeet', exists: false, loaded: false };

  test('the button starts the download; progress fills the detail and the bar; success reloads the model', async () => {
    const { page } = await openSettings(browser, { results: { model_status: missing }, hold: ['download_model'] });
    await page.click('#dl');
    assert.equal(await visible(page, '#dl'), false);
    assert.equal(await page.isDisabled('#dl'), true);
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.detail]),
      ['downloading', 'downloading model — this can take a minute…']);
    assert.deepEqual(await callsOf(page, 'download_model'), [{}]);

    const progress = async (payload) => {
      await fire(page, PROGRESS, payload);
      return page.evaluate(() => ({
        detail: document.getElementById('detail').textContent,
        track: !document.getElementById('dl-progress-track').hidden,
        width: document.getElementById('dl-progress-bar').style.width,
      }));
    };
    // The native side's own state event during the download replaces the detail.
    await fire(page, STATE, { state: 'downloading', detail: 'parakeet' });
    assert.equal(await text(page, '#detail'), 'parakeet');
    assert.deepEqual(await progress({ pct: 42, done_mb: 250.3, total_mb: 585.2 }),
      { detail: '42% · 250.3/585.2 MB', track: true, width: '42%' });
    assert.deepEqual(await progress({ pct: 12, done_mb: 70, total_mb: 585.2 }),
      { detail: '12% · 70/585.2 MB', track: true, width: '12%' });
    assert.deepEqual(await progress({ pct: null, done_mb: 12.5, total_mb: null }),
      { detail: '12.5 MB downloaded…', track: false, width: '12%' });
    assert.deepEqual(await progress({ pct: 50, done_mb: 70, total_mb: null }),
      { detail: '70 MB downloaded…', track: false, width: '12%' });
    await progress({ pct: 99, done_mb: 580, total_mb: 585.2 });

    await fire(page, STATE, { state: 'idle', detail: 'model ready' });
    // Not downloading any more: progress is not shown.
    assert.deepEqual(await progress({ pct: 100, done_mb: 585.2, total_mb: 585.2 }),
      { detail: 'model ready', track: true, width: '99%' });

    await setAnswer(page, 'model_status', { ...missing, exists: true, loaded: true });
    await release(page, 'download_model', { value: 'downloaded' });
    await page.waitForFunction(() => document.getElementById('detail').textContent === 'parakeet ready — press your hotkey and speak');
    assert.equal(await visible(page, '#dl-progress-track'), false);
    assert.equal(await visible(page, '#dl'), false);
    await page.close();
  });

  test('a failed download shows its error and puts the button back with its label', async () => {
    const { page } = await openSettings(browser, { results: { model_status: missing }, hold: ['download_model'] });
    await page.click('#dl');
    await fire(page, PROGRESS, { pct: 10, done_mb: 58.5, total_mb: 585.2 });
    assert.equal(await visible(page, '#dl-progress-track'), true);
    await release(page, 'download_model', { error: 'download failed: HTTP 503 <i>busy</i>' });
    await page.waitForSelector('#dl', { state: 'visible' });
    assert.deepEqual(await stateLine(page).then((s) => [s.cls, s.detail]), ['error', 'download failed: HTTP 503 <i>busy</i>']);
    assert.equal(await text(page, '#dl'), 'Download Parakeet model (~600 MB, one-time)');
    assert.equal(await page.isEnabled('#dl'), true);
    assert.equal(await visible(page, '#dl-progress-track'), false);
    await page.close();
  });
});

describe('the header and the cards', () => {
  test('the Guide link opens the guide; a refusal reads "Guide unavailable" for 2 s', async () => {
    const { page, errors } = await openSettings(browser, { fail: { open_guide: 'guide window missing' }, clock: true });
    await page.click('#guide-link');
    await page.waitForFunction(() => document.getElementById('guide-link').textContent === 'Guide unavailable');
    assert.ok(errors.some((e) => e.startsWith('open_guide failed:')));
    await page.clock.runFor(1900);
    assert.equal(await text(page, '#guide-link'), 'Guide unavailable');
    await page.clock.runFor(200);
    assert.equal(await text(page, '#guide-link'), 'Guide');
    assert.deepEqual(await callsOf(page, 'open_guide'), [{}]);
    await page.close();
  });

  test('a head value hides while its card is open and follows every change', async () => {
    const { page } = await openSettings(browser);
    await page.waitForFunction(() => document.getElementById('val-engine').textContent === 'English · Auto');
    assert.equal(await visible(page, '#val-activation'), true);
    await page.click('#fold-activation > summary');
    assert.equal(await visible(page, '#val-activation'), false);
    await page.click('label[for=dm-ptt]');
    await page.click('#fold-activation > summary');
    assert.equal(await visible(page, '#val-activation'), true);
    assert.equal(await text(page, '#val-activation'), 'Push to talk');
    await page.click('#ai-card > summary');
    await page.click('#ai-card .switch');
    assert.equal(await text(page, '#val-ai'), 'On');
    await page.close();
  });
});
