// The Permissions and Speech engine cards: what they show for a model status, what each control
// sends, the microphone list and the permission poll.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callsOf, clearCalls, calls, openCard, openSettings, setAnswer, setFailure, startBrowser, stateLine, text,
  visible, waitForCall,
} from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const NOTE = {
  auto: 'Picks the best engine for your language and what\'s available: local when local can do it, and the cloud engine for languages the local engines handle poorly.',
  parakeet: 'Fastest local engine, English and 24 other European languages. Near-instant on modern CPUs; a few seconds per phrase on older Macs. Runs fully offline, so nothing leaves this device.',
  whisper: 'Local engine, 100+ languages (pick one below). More accurate across languages than Parakeet but slower on CPU. Runs fully offline.',
  groq: 'Cloud engine. The most accurate option, especially for Urdu, Hindi and other non-European languages. Uses your own free API key, and your audio is sent to the provider you choose.',
};

function card(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden;
    return {
      checked: document.querySelector('input[name=engine]:checked')?.value ?? null,
      ring: [...document.querySelectorAll('.segmented label.eng-effective')].map((l) => l.htmlFor),
      fast: shown('fast-row'), accuracy: shown('accuracy-row'), key: shown('groq-row'), ai: shown('ai-card'),
      note: $('eng-note').textContent, head: $('val-engine').textContent,
    };
  });
}

describe('the speech engine card', () => {
  // Each row: the saved language, the model status, then what the card shows.
  const rows = [
    ['auto picks parakeet for English', 'en', { engine: 'auto', effective: 'parakeet' },
      { checked: 'auto', ring: ['eng-parakeet'], fast: false, accuracy: false, key: false, ai: true,
        note: `${NOTE.auto} Currently: Parakeet (local).`, head: 'English · Auto' }],
    ['whisper for English shows the fast row', 'en', { engine: 'whisper', effective: 'whisper' },
      { checked: 'whisper', ring: [], fast: true, accuracy: false, key: false, ai: true, note: NOTE.whisper, head: 'English · Whisper' }],
    ['whisper for German shows the accuracy row and hides the AI card', 'de', { engine: 'whisper', effective: 'whisper' },
      { checked: 'whisper', ring: [], fast: false, accuracy: true, key: false, ai: false, note: NOTE.whisper, head: 'German · Whisper' }],
    ['whisper on auto-detect counts as not English', 'auto', { engine: 'whisper', effective: 'whisper' },
      { checked: 'whisper', ring: [], fast: false, accuracy: true, key: false, ai: false, note: NOTE.whisper, head: 'Auto-detect · Whisper' }],
    ['parakeet rerouted to the cloud for Urdu', 'ur', { engine: 'parakeet', effective: 'groq' },
      { checked: 'parakeet', ring: ['eng-groq'], fast: false, accuracy: false, key: true, ai: false,
        note: `${NOTE.parakeet} Parakeet doesn't support Urdu, so Tindrelow uses the cloud engine for it instead.`, head: 'Urdu · Parakeet' }],
    ['parakeet rerouted to whisper', 'ur', { engine: 'parakeet', effective: 'whisper' },
      { checked: 'parakeet', ring: ['eng-whisper'], fast: false, accuracy: true, key: false, ai: false,
        note: `${NOTE.parakeet} Parakeet doesn't support Urdu, so Tindrelow uses Whisper (local) for it instead.`, head: 'Urdu · Parakeet' }],
    ['groq chosen shows the key row', 'en', { engine: 'groq', effective: 'groq' },
      { checked: 'groq', ring: [], fast: false, accuracy: false, key: true, ai: true, note: NOTE.groq, head: 'English · Cloud' }],
    ['auto with the cloud', 'hi', { engine: 'auto', effective: 'groq' },
      { checked: 'auto', ring: ['eng-groq'], fast: false, accuracy: false, key: true, ai: false,
        note: `${NOTE.auto} Currently: Groq (cloud).`, head: 'Hindi · Auto' }],
    ['a language not in the table leaves the select empty', 'xx', { engine: 'whisper', effective: 'whisper' },
      { checked: 'whisper', ring: [], fast: false, accuracy: true, key: false, ai: false, note: NOTE.whisper, head: 'Whisper' }],
    ['an engine value not in the table', 'en', { engine: 'turbo', effective: 'whisper' },
      { checked: null, ring: ['eng-whisper'], fast: true, accuracy: false, key: false, ai: true,
        note: ' Parakeet doesn\'t support English, so Tindrelow uses Whisper (local) for it instead.', head: 'English' }],
  ];
  for (const [name, language, status, expected] of rows) {
    test(name, async () => {
      const { page } = await openSettings(browser, {
        settings: { language },
        results: { model_status: { exists: true, loaded: true, ...status } },
      });
      await page.waitForFunction(() => document.getElementById('state').className !== '');
      assert.deepEqual(await card(page), expected);
      await page.close();
    });
  }

  test('each control sends its command and then reloads the model status; failures show in the state line', async () => {
    const { page } = await openSettings(browser, { results: { model_status: { engine: 'whisper', effective: 'whisper', exists: true, loaded: true } } });
    await openCard(page, 'fold-engine');
    await clearCalls(page);
    await page.selectOption('#whisper-lang', 'fr');
    await waitForCall(page, 'model_status');
    await page.click('label[for=eng-parakeet]');
    await waitForCall(page, 'model_status', 2);
    await page.selectOption('#whisper-lang', 'en');
    await waitForCall(page, 'model_status', 3);
    await page.click('#fast-row .switch');
    await waitForCall(page, 'model_status', 4);
    assert.deepEqual((await calls(page)).filter(([c]) => c !== 'history_list'), [
      ['set_language', { language: 'fr' }], ['model_status', {}],
      ['set_engine', { engine: 'parakeet' }], ['model_status', {}],
      ['set_language', { language: 'en' }], ['model_status', {}],
      ['set_whisper_fast', { fast: true }], ['model_status', {}],
    ]);

    // The fast switch keeps its new position on failure; the accuracy switch goes back.
    await setFailure(page, 'set_whisper_fast', 'settings save failed: disk full');
    await page.click('#fast-row .switch');
    await page.waitForFunction(() => document.getElementById('state').className === 'error');
    assert.equal(await text(page, '#detail'), 'settings save failed: disk full');
    assert.equal(await page.isChecked('#whisper-fast'), false);
    await page.selectOption('#whisper-lang', 'de');
    await page.waitForSelector('#accuracy-row', { state: 'visible' });
    await setFailure(page, 'set_whisper_accuracy', 'cannot load the small model');
    await page.click('#accuracy-row .switch');
    await page.waitForFunction(() => document.getElementById('detail').textContent === 'cannot load the small model');
    assert.equal(await page.isChecked('#whisper-accuracy'), false);
    assert.deepEqual((await callsOf(page, 'set_whisper_accuracy')), [{ accurate: true }]);
    await page.close();
  });

  test('the cloud key is saved trimmed; the saved state shows in the row and the placeholder', async () => {
    const { page, logged } = await openSettings(browser, {
      settings: { groq_api_key: 'gsk_old' },
      results: { model_status: { engine: 'groq', effective: 'groq', exists: true, loaded: true } },
      clock: true,
    });
    await openCard(page, 'fold-engine');
    const keyRow = () => page.evaluate(() => ({
      mark: document.getElementById('groq-key-state').textContent,
      saved: !document.getElementById('groq-key-saved-hint').hidden,
      howto: !document.getElementById('groq-key-howto').hidden,
      placeholder: document.getElementById('groq-key').placeholder,
      type: document.getElementById('groq-key').type,
    }));
    assert.deepEqual(await keyRow(), { mark: 'Saved ✓', saved: true, howto: false, placeholder: '•••••••• (saved)', type: 'password' });
    await page.fill('#groq-key', '  gsk_new  ');
    await page.click('#groq-key-save');
    await page.waitForFunction(() => document.getElementById('groq-key-save').textContent === 'Saved ✓');
    assert.deepEqual(await callsOf(page, 'set_groq_key'), [{ key: 'gsk_new' }]);

    // Saving an empty field clears the key; the status then says no key exists.
    await setAnswer(page, 'model_status', { engine: 'groq', effective: 'groq', exists: false, loaded: false });
    await page.fill('#groq-key', '');
    await page.click('#groq-key-save');
    await page.waitForFunction(() => document.getElementById('groq-key-howto').hidden === false);
    assert.deepEqual(await keyRow(), { mark: '', saved: false, howto: true, placeholder: 'gsk_…', type: 'password' });
    await page.clock.runFor(1300);
    assert.equal(await text(page, '#groq-key-save'), 'Save key');
    const link = page.locator('#groq-key-howto a');
    assert.deepEqual([await link.getAttribute('target'), await link.getAttribute('rel')], ['_blank', 'noopener noreferrer']);
    assert.ok(!logged.some((l) => l.includes('gsk_')), 'the key never reaches the console');
    await page.close();
  });
});

describe('the microphone list', () => {
  test('lists the devices as text, selects the saved one, and sends the choice', async () => {
    const { page } = await openSettings(browser, {
      settings: { input_device: 'USB <b>Mic</b>' },
      results: { list_audio_devices: ['Built-in', 'USB <b>Mic</b>'] },
    });
    await page.waitForFunction(() => document.getElementById('mic-device').options.length === 3);
    const options = await page.evaluate(() => [...document.getElementById('mic-device').options].map((o) => [o.value, o.text]));
    assert.deepEqual(options, [['', 'System default'], ['Built-in', 'Built-in'], ['USB <b>Mic</b>', 'USB <b>Mic</b>']]);
    assert.equal(await page.inputValue('#mic-device'), 'USB <b>Mic</b>');
    await openCard(page, 'fold-engine');
    await page.selectOption('#mic-device', 'Built-in');
    await page.selectOption('#mic-device', '');
    await waitForCall(page, 'set_input_device', 2);
    assert.deepEqual(await callsOf(page, 'set_input_device'), [{ name: 'Built-in' }, { name: null }]);
    await page.close();
  });

  test('a changed device list re-selects the system default, but never during a take', async () => {
    const { page } = await openSettings(browser, {
      settings: { input_device: 'Gone' }, results: { list_audio_devices: ['Built-in'] }, clock: true,
    });
    await page.waitForFunction(() => document.getElementById('mic-device').options.length === 2);
    // The saved device is missing: the select shows the default and the setting stays.
    assert.equal(await page.inputValue('#mic-device'), '');
    await page.clock.runFor(2000);
    assert.deepEqual(await callsOf(page, 'set_input_device'), [], 'the same list is left alone');

    await setAnswer(page, 'list_audio_devices', ['Built-in', 'Headset']);
    await page.clock.runFor(2000);
    await waitForCall(page, 'set_input_device');
    assert.deepEqual(await callsOf(page, 'set_input_device'), [{ name: null }]);
    assert.equal(await page.locator('#mic-device option').count(), 3);

    await page.evaluate(() => window.fire('tindrelow://state', { state: 'transcribing', detail: '' }));
    await setAnswer(page, 'list_audio_devices', ['Built-in']);
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.getElementById('mic-device').options.length === 2);
    assert.deepEqual(await callsOf(page, 'set_input_device'), [{ name: null }]);
    await page.close();
  });
});

describe('the polls', () => {
  // What the shell's web view does when the settings window is closed into the tray or shown.
  const showWindow = (page, shown) => page.evaluate((visible) => {
    Object.defineProperty(document, 'hidden', { value: !visible, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: visible ? 'visible' : 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, shown);
  const polls = async (page) => ({
    devices: (await callsOf(page, 'list_audio_devices')).length,
    permissions: (await callsOf(page, 'permission_status')).length,
  });

  test('rest while the window is hidden and run again at once when it shows', async () => {
    const { page } = await openSettings(browser, { clock: true });
    await clearCalls(page);
    await page.clock.runFor(4000);
    assert.deepEqual(await polls(page), { devices: 2, permissions: 2 });

    await showWindow(page, false);
    await clearCalls(page);
    await page.clock.runFor(60_000);
    assert.deepEqual(await polls(page), { devices: 0, permissions: 0 }, 'a hidden window polls nothing');

    // Shown again: both lists are asked for before any time passes, then every 2 s as before.
    await setAnswer(page, 'list_audio_devices', ['Headset']);
    await showWindow(page, true);
    await page.waitForFunction(() => document.getElementById('mic-device').options.length === 2);
    assert.deepEqual(await polls(page), { devices: 1, permissions: 1 });
    await page.clock.runFor(2000);
    assert.deepEqual(await polls(page), { devices: 2, permissions: 2 });
    // Hiding and showing twice in a row starts one poll of each, not two.
    await showWindow(page, false);
    await showWindow(page, true);
    await showWindow(page, true);
    await clearCalls(page);
    await page.clock.runFor(4000);
    assert.deepEqual(await polls(page), { devices: 2, permissions: 2 });
    await page.close();
  });
});

describe('the permissions card', () => {
  test('shows while a permission is missing and hides once both are granted', async () => {
    const { page } = await openSettings(browser, {
      results: { permission_status: { relevant: true, microphone: 'undetermined', accessibility: 'granted' } },
      clock: true,
    });
    await page.waitForSelector('#perm-card', { state: 'visible' });
    assert.equal(await page.evaluate(() => document.getElementById('perm-card').open), false);
    assert.deepEqual([await text(page, '#perm-mic-state'), await text(page, '#perm-ax-state')], ['✗ not granted', '✓ granted']);
    await page.click('#perm-card > summary');
    await page.click('#perm-mic-open');
    await page.click('#perm-ax-open');
    assert.deepEqual(await callsOf(page, 'open_privacy_settings'), [{ pane: 'microphone' }, { pane: 'accessibility' }]);

    await setAnswer(page, 'permission_status', { relevant: true, microphone: 'granted', accessibility: 'granted' });
    await page.clock.runFor(2000);
    await page.waitForSelector('#perm-card', { state: 'hidden' });
    await setAnswer(page, 'permission_status', { relevant: true, microphone: 'granted', accessibility: 'denied' });
    await page.clock.runFor(2000);
    await page.waitForSelector('#perm-card', { state: 'visible' });
    await setFailure(page, 'permission_status', 'boom');
    await page.clock.runFor(2000);
    await page.waitForSelector('#perm-card', { state: 'hidden' });
    await page.close();
  });
});
