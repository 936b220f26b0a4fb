// The AI formatting, text processing and snippets cards, and the dictation history.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_APP_STYLES, callsOf, clearCalls, openCard, openSettings, setAnswer, setFailure, startBrowser, text,
  visible, waitForCall,
} from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const STYLES = 'email / chat / document / code / ticket';

describe('the AI formatting card', () => {
  test('the switch shows the options and asks for the status; the provider picks the status text', async () => {
    const { page } = await openSettings(browser, { results: { ai_status: { groq_key: true, ollama: false } } });
    await openCard(page, 'ai-card');
    assert.equal(await visible(page, '#ai-options'), false);
    await clearCalls(page);
    await page.click('#ai-card .field .switch');
    assert.equal(await visible(page, '#ai-options'), true);
    await waitForCall(page, 'ai_status');
    assert.equal(await text(page, '#ai-status-note'), 'Ollama not detected. Install it from https://ollama.com, then run '
      + 'ollama pull llama3.2:3b. Until then, dictation pastes unformatted.');
    assert.equal(await page.locator('#ai-status-note code').textContent(), 'ollama pull llama3.2:3b');
    // The install link leaves through the shell's URL opener, not inside the window.
    await page.click('#ai-status-note a');
    assert.deepEqual(await callsOf(page, 'plugin:opener|open_url'), [{ url: 'https://ollama.com' }]);

    await page.click('label[for=ai-groq]');
    await waitForCall(page, 'ai_status', 2);
    await page.waitForFunction(() => document.getElementById('ai-status-note').textContent.startsWith('Uses your saved Groq key'));
    assert.equal(await visible(page, '#ollama-model-row'), false);
    await setAnswer(page, 'ai_status', { groq_key: false, ollama: true });
    await page.click('label[for=ai-ollama]');
    await page.waitForFunction(() => document.getElementById('ai-status-note').textContent
      === 'Ollama detected ✓ — formatting runs on this machine, nothing leaves it.');
    assert.equal(await visible(page, '#ollama-model-row'), true);
    assert.deepEqual(await callsOf(page, 'set_ai_format'), [{ enabled: true }]);
    assert.deepEqual(await callsOf(page, 'set_ai_provider'), [{ provider: 'groq' }, { provider: 'ollama' }]);

    // Switching off hides the options and does not ask again; a refusal shows in the state line.
    await setFailure(page, 'set_ai_format', 'settings save failed');
    await page.click('#ai-card .field .switch');
    assert.equal(await visible(page, '#ai-options'), false);
    await page.waitForFunction(() => document.getElementById('detail').textContent === 'settings save failed');
    assert.equal((await callsOf(page, 'ai_status')).length, 3);
    assert.equal(await text(page, '#val-ai'), 'Off');
    await page.close();
  });

  test('the model name is sent trimmed', async () => {
    const { page } = await openSettings(browser, { settings: { ai_format: true }, clock: true });
    await openCard(page, 'ai-card');
    await page.fill('#ollama-model', '  qwen2.5:7b ');
    await page.click('#ollama-model-save');
    await page.waitForFunction(() => document.getElementById('ollama-model-save').textContent === 'Saved ✓');
    assert.deepEqual(await callsOf(page, 'set_ollama_model'), [{ model: 'qwen2.5:7b' }]);
    await page.clock.runFor(1200);
    assert.equal(await text(page, '#ollama-model-save'), 'Save');
    await page.close();
  });

  test('application styles: every bad line is named, nothing is sent; good lines are saved and read back', async () => {
    const { page } = await openSettings(browser, { settings: { ai_format: true } });
    await openCard(page, 'ai-card');
    await page.fill('#app-styles', 'slack\n\n= chat\nslack = default\nSlack = Chat\nmail = \n');
    await page.click('#app-styles-save');
    assert.equal(await text(page, '#app-styles-error'), [
      'line 1: no “=” — write it as app = style',
      'line 3: missing the app name before “=”',
      `line 4: “default” is not a style (${STYLES})`,
      `line 6: “” is not a style (${STYLES})`,
    ].join(' · '));
    assert.deepEqual(await callsOf(page, 'set_app_styles'), []);

    await clearCalls(page);
    await page.fill('#app-styles', 'Slack = Chat\n  My Editor = CODE  ');
    await page.click('#app-styles-save');
    await page.waitForFunction(() => document.getElementById('app-styles-save').textContent === 'Saved ✓');
    assert.equal(await visible(page, '#app-styles-error'), false);
    assert.deepEqual(await callsOf(page, 'set_app_styles'), [{ pairs: [['Slack', 'chat'], ['My Editor', 'code']] }]);
    // The stored list is read back into every card.
    assert.ok((await callsOf(page, 'get_settings')).length >= 1);
    assert.equal((await page.inputValue('#app-styles')).split('\n').length, DEFAULT_APP_STYLES.length);

    await page.fill('#app-styles', 'x');
    await page.click('#app-styles-save');
    await page.click('#app-styles-defaults');
    await page.waitForFunction(() => document.getElementById('app-styles').value.startsWith('outlook = email\nolk = email'));
    assert.equal(await visible(page, '#app-styles-error'), false);
    assert.equal((await callsOf(page, 'set_app_styles')).length, 1, 'restoring stores nothing');
    await page.close();
  });
});

describe('pair boxes', () => {
  // The dictionary and the snippets box save alike; each row: the box text, the pairs sent (null:
  // nothing sent) and the button's answer.
  const rows = [
    ['a = b = c\n = x\nfoo\nfoo =\r\n', [['a', 'b = c'], ['foo', '']], 'Saved 2 ✓'],
    ['hello', null, null],
    ['  \n ', [], 'Cleared'],
  ];
  for (const [box, button, command, rest, hint] of [
    ['dict', 'dict-save', 'set_dictionary', 'Save dictionary', 'Use: heard = correct'],
    ['snippets', 'snippets-save', 'set_snippets', 'Save snippets', 'Use: trigger = expansion'],
  ]) {
    test(`${command}: the box is read line by line; a box without a usable line shows the format`, async () => {
      const { page, errors } = await openSettings(browser, { clock: true });
      await openCard(page, box === 'dict' ? 'fold-text' : 'fold-snippets');
      for (const [typed, pairs, answer] of rows) {
        await clearCalls(page);
        await page.fill(`#${box}`, typed);
        await page.click(`#${button}`);
        if (pairs === null) {
          assert.equal(await text(page, `#${button}`), hint);
          await page.clock.runFor(2000);
          assert.deepEqual(await callsOf(page, command), []);
        } else {
          await page.waitForFunction(([b, a]) => document.getElementById(b).textContent === a, [button, answer]);
          assert.deepEqual(await callsOf(page, command), [{ pairs }]);
          await page.clock.runFor(1600);
        }
        assert.equal(await text(page, `#${button}`), rest);
        assert.equal(await page.inputValue(`#${box}`), typed.replaceAll('\r', ''), 'the box is not refilled');
      }
      await setFailure(page, command, 'settings save failed');
      await page.fill(`#${box}`, 'x = y');
      await page.click(`#${button}`);
      await page.waitForFunction((b) => document.getElementById(b).textContent === 'Save failed', button);
      assert.ok(errors.some((e) => e.startsWith(`${command} failed:`)));
      await page.close();
    });
  }

  test('own rewrite styles: unknown names are listed; good ones are sent as written', async () => {
    const { page } = await openSettings(browser, { clock: true });
    await openCard(page, 'fold-snippets');
    const save = async (typed) => {
      await page.fill('#custom-styles', typed);
      await page.click('#custom-styles-save');
      return page.evaluate(() => ({
        error: document.getElementById('custom-styles-error').hidden ? null : document.getElementById('custom-styles-error').textContent,
        button: document.getElementById('custom-styles-save').textContent,
      }));
    };
    assert.deepEqual(await save('memo = shorter\nEMAIL = Be brief\nMemo = x'),
      { error: 'Unknown style: memo, memo. Use email, chat, document, code, ticket.', button: 'Save styles' });
    assert.deepEqual(await save('just words'), { error: 'Use: style = your instruction', button: 'Save styles' });
    assert.deepEqual(await callsOf(page, 'set_custom_styles'), []);
    assert.deepEqual((await save('EMAIL = Be brief\nemail =')).error, null);
    await page.waitForFunction(() => document.getElementById('custom-styles-save').textContent === 'Saved 2 ✓');
    assert.deepEqual(await callsOf(page, 'set_custom_styles'), [{ pairs: [['EMAIL', 'Be brief'], ['email', '']] }]);
    await page.clock.runFor(1600);
    assert.equal(await text(page, '#custom-styles-save'), 'Save styles');
    await save('');
    await page.waitForFunction(() => document.getElementById('custom-styles-save').textContent === 'Cleared');
    await page.close();
  });

  test('the cleanup switch sends its state', async () => {
    const { page } = await openSettings(browser);
    await openCard(page, 'fold-text');
    await page.click('#fold-text .switch');
    await waitForCall(page, 'set_cleanup');
    assert.deepEqual(await callsOf(page, 'set_cleanup'), [{ enabled: false }]);
    await page.close();
  });
});

describe('the dictation history', () => {
  const entries = [
    { at: Date.UTC(2026, 7, 7, 9, 30), text: 'Second <img src=x onerror="window.pwned=1">\nline two', app: 'Slack <b>' },
    { at: Date.UTC(2026, 7, 6, 18, 5), text: 'first take', app: '' },
  ];

  test('shows every entry as text, newest first, with a working Copy', async () => {
    const { page } = await openSettings(browser, { results: { history_list: entries } });
    await openCard(page, 'fold-snippets');
    await page.waitForFunction(() => document.querySelectorAll('#history-list .hist-row').length === 2);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#history-list .hist-row')].map((r) => ({
      meta: r.querySelector('.field-hint').textContent, text: r.querySelector('.hist-text').textContent,
    })));
    const when = await page.evaluate((at) => at.map((t) => new Date(t).toLocaleString()), entries.map((e) => e.at));
    assert.deepEqual(rows, [
      { meta: `${when[0]} · Slack <b>`, text: entries[0].text },
      { meta: when[1], text: 'first take' },
    ]);
    assert.equal(await page.locator('#history-list img, #history-list b').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await visible(page, '#history-empty'), false);

    await page.locator('.hist-copy').first().click();
    await page.waitForFunction(() => document.querySelector('.hist-copy').textContent === 'Copied ✓');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), entries[0].text);
    await page.close();
  });

  test('the search asks 150 ms after the last key with the text as typed; no hits show the empty note', async () => {
    const { page } = await openSettings(browser, { results: { history_list: entries }, clock: true });
    await openCard(page, 'fold-snippets');
    await page.waitForFunction(() => document.querySelectorAll('#history-list .hist-row').length === 2);
    await page.clock.pauseAt(100_000);
    await clearCalls(page);
    await setAnswer(page, 'history_list', []);
    await page.type('#history-search', '  Hel');
    await page.clock.runFor(100);
    await page.type('#history-search', 'lo ');
    await page.clock.runFor(149);
    assert.deepEqual(await callsOf(page, 'history_list'), []);
    await page.clock.runFor(1);
    await waitForCall(page, 'history_list');
    assert.deepEqual(await callsOf(page, 'history_list'), [{ query: '  Hello ' }]);
    await page.waitForSelector('#history-empty', { state: 'visible' });
    assert.equal(await text(page, '#history-empty'), 'Nothing yet. Your next dictation will appear here.');
    assert.equal(await page.locator('.hist-row').count(), 0);
    await page.close();
  });

  test('Clear history asks first; only a yes clears and reloads', async () => {
    const { page, errors } = await openSettings(browser, { results: { history_list: entries } });
    await openCard(page, 'fold-snippets');
    const questions = [];
    let answer = false;
    page.on('dialog', (d) => {
      questions.push([d.type(), d.message()]);
      if (answer) d.accept(); else d.dismiss();
    });
    await page.click('#history-clear');
    assert.deepEqual(await callsOf(page, 'history_clear'), []);
    answer = true;
    await clearCalls(page);
    await setAnswer(page, 'history_list', []);
    await page.click('#history-clear');
    await waitForCall(page, 'history_list');
    assert.deepEqual((await callsOf(page, 'history_clear')), [{}]);
    await page.waitForSelector('#history-empty', { state: 'visible' });
    assert.deepEqual(questions, Array(2).fill(['confirm', 'Delete all saved dictation history on this device? This cannot be undone.']));

    // A failure goes to the console only and the list stays.
    await setAnswer(page, 'history_list', entries);
    await setFailure(page, 'history_clear', 'Permission denied (os error 13)');
    await page.click('#history-clear');
    await page.waitForFunction(() => window.calls.filter(([c]) => c === 'history_clear').length === 2);
    await page.waitForTimeout(50);
    assert.ok(errors.some((e) => e.startsWith('history_clear failed:')));
    assert.equal(await visible(page, '#history-empty'), true);
    await page.close();
  });
});
