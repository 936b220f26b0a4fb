// The Activation card: the dictation mode, the pause length, launch at login and the hotkey
// capture with the global hotkeys switched off while the page listens.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  calls, callsOf, clearCalls, openCard, openSettings, setFailure, startBrowser, text, visible, waitForCall,
} from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const SHOW_HINT = 'Brings the Tindrelow bar up (muted) or hides it.';
const MUTE_HINT = 'Tap to start/stop (Toggle, Continuous). Hold to talk (Push-to-talk). Or click the mic on the bar.';
const LISTENING_HINT = 'Listening — press your combo now, or Escape to cancel.';

async function activation(options = {}) {
  const opened = await openSettings(browser, options);
  await openCard(opened.page, 'fold-activation');
  await clearCalls(opened.page);
  return opened;
}

const row = (page, box, note) => page.evaluate(([b, n]) => ({
  box: document.getElementById(b).textContent,
  capturing: document.getElementById(b).classList.contains('capturing'),
  hint: document.getElementById(n).textContent,
}), [box, note]);

// Only the hotkey traffic, in order.
const hotkeyCalls = async (page) => (await calls(page)).filter(([c]) => /shortcuts|hotkey/.test(c));

describe('hotkey capture', () => {
  test('a combination is sent in the parser\'s form; modifiers alone and plain keys make none', async () => {
    const { page } = await activation();
    await page.click('#hk-change');
    assert.deepEqual(await row(page, 'hkval', 'hk-note'), { box: 'press keys…', capturing: true, hint: LISTENING_HINT });
    await page.keyboard.press('Shift');
    await page.keyboard.press('KeyH');
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('KeyH');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await page.waitForFunction(() => document.getElementById('hk-note').textContent === 'Active now — try it.');
    assert.deepEqual(await row(page, 'hkval', 'hk-note'), { box: 'Ctrl + Shift + H', capturing: false, hint: 'Active now — try it.' });
    assert.deepEqual(await hotkeyCalls(page), [
      ['suspend_shortcuts', {}], ['set_hotkey', { hotkey: 'Ctrl+Shift+KeyH' }], ['resume_shortcuts', {}],
    ]);

    // Command and Option with the space bar, pressed in that order, give Alt before Super; the
    // released space does not start a new capture on the focused "Change" button.
    await clearCalls(page);
    await page.focus('#mute-hk-change');
    await page.keyboard.press('Enter');
    await page.keyboard.down('Meta');
    await page.keyboard.down('Alt');
    await page.keyboard.press('Space');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Meta');
    await page.waitForFunction(() => document.getElementById('mute-hk-note').textContent === 'Active now — try it.');
    assert.deepEqual(await hotkeyCalls(page), [
      ['suspend_shortcuts', {}], ['set_mute_hotkey', { hotkey: 'Alt+Super+Space' }], ['resume_shortcuts', {}],
    ]);
    assert.equal(await text(page, '#mute-hkval'), 'Alt + Super + Space');
    await page.close();
  });

  test('a refused combination shows the error in the row\'s hint and reloads the settings', async () => {
    const conflict = '"Ctrl+KeyH" is already used by the other Tindrelow hotkey';
    const { page } = await activation({ fail: { set_hotkey: conflict } });
    await page.click('#hk-change');
    await page.keyboard.press('Control+KeyH');
    await page.waitForFunction((t) => document.getElementById('hk-note').textContent === t, conflict);
    await waitForCall(page, 'get_settings');
    assert.deepEqual(await row(page, 'hkval', 'hk-note'), { box: 'Ctrl + Shift + H', capturing: false, hint: conflict });
    assert.deepEqual((await hotkeyCalls(page)).map(([c]) => c), ['suspend_shortcuts', 'set_hotkey', 'resume_shortcuts']);
    // A key press after the capture is an ordinary key press again.
    await page.keyboard.press('Control+KeyJ');
    assert.equal((await callsOf(page, 'set_hotkey')).length, 1);
    await page.close();
  });

  test('Escape, the 20 s timeout, leaving the window and the other row each end the capture', async () => {
    const { page } = await activation({ clock: true });
    await page.click('#hk-change');
    await page.keyboard.press('Escape');
    assert.deepEqual(await row(page, 'hkval', 'hk-note'), { box: 'Ctrl + Shift + H', capturing: false, hint: SHOW_HINT });
    await waitForCall(page, 'get_settings');
    assert.deepEqual((await hotkeyCalls(page)).map(([c]) => c), ['suspend_shortcuts', 'resume_shortcuts']);

    await clearCalls(page);
    await page.click('#mute-hk-change');
    await page.clock.runFor(10_000);
    // "Change" on the other row restores this one and captures there with a fresh 20 s.
    await page.click('#hk-change');
    assert.deepEqual(await row(page, 'mute-hkval', 'mute-hk-note'), { box: 'Ctrl + H', capturing: false, hint: MUTE_HINT });
    assert.equal((await row(page, 'hkval', 'hk-note')).capturing, true);
    await page.clock.runFor(19_000);
    assert.equal((await row(page, 'hkval', 'hk-note')).capturing, true);
    await page.clock.runFor(1_000);
    assert.deepEqual(await row(page, 'hkval', 'hk-note'), { box: 'Ctrl + Shift + H', capturing: false, hint: SHOW_HINT });
    assert.deepEqual((await hotkeyCalls(page)).map(([c]) => c), ['suspend_shortcuts', 'suspend_shortcuts', 'resume_shortcuts']);

    await clearCalls(page);
    await page.click('#mute-hk-change');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepEqual(await row(page, 'mute-hkval', 'mute-hk-note'), { box: 'Ctrl + H', capturing: false, hint: MUTE_HINT });
    assert.deepEqual((await hotkeyCalls(page)).map(([c]) => c), ['suspend_shortcuts', 'resume_shortcuts']);
    await page.close();
  });

  test('the display form of stored combos', async () => {
    const rows = [
      ['Ctrl+Shift+KeyH', 'Ctrl + Shift + H'], ['Ctrl+Shift+H', 'Ctrl + Shift + H'], ['Alt+Digit5', 'Alt + 5'],
      ['CmdOrCtrl+F5', 'Ctrl + F5'], ['commandorcontrol+Space', 'Ctrl + Space'], ['Super+Backquote', 'Super + Backquote'],
    ];
    for (const [stored, shown] of rows) {
      const { page } = await openSettings(browser, { settings: { hotkey: stored } });
      await page.waitForFunction(() => document.getElementById('hkval').textContent !== '…');
      assert.equal(await text(page, '#hkval'), shown, stored);
      await page.close();
    }
  });
});

describe('mode, pause and login', () => {
  test('push-to-talk hides the pause field at once; the mode is sent and its notes follow', async () => {
    const { page } = await activation({ fail: { set_dictation_mode: 'unknown dictation mode: x' } });
    await page.click('label[for=dm-ptt]');
    assert.equal(await visible(page, '#pause-field'), false);
    assert.equal(await text(page, '#dmode-note'), 'Hold the dictation key while you talk; it types the moment you release.');
    await page.waitForFunction(() => document.getElementById('state').className === 'error');
    assert.equal(await page.isChecked('#dm-ptt'), true);
    await page.click('label[for=dm-continuous]');
    assert.equal(await visible(page, '#pause-field'), true);
    assert.match(await text(page, '#pause-note'), /0 = never segment\.$/);
    assert.deepEqual(await callsOf(page, 'set_dictation_mode'), [{ mode: 'push_to_talk' }, { mode: 'continuous' }]);
    await page.close();
  });

  test('an unknown stored mode checks no radio and shows the toggle texts', async () => {
    const { page } = await openSettings(browser, { settings: { dictation_mode: 'sometimes' } });
    await page.waitForFunction(() => document.getElementById('dmode-note').textContent !== '');
    assert.equal(await page.locator('input[name=dmode]:checked').count(), 0);
    assert.match(await text(page, '#dmode-note'), /^Tap the dictation key to start/);
    assert.match(await text(page, '#pause-note'), /0 = disable\.$/);
    assert.equal(await text(page, '#val-activation'), '');
    await page.close();
  });

  test('the pause length is read as a number, written back and sent', async () => {
    const { page } = await activation();
    const rows = [['-1', '0', 0], ['', '0', 0], ['2.50', '2.5', 2.5], ['3', '3', 3], ['0.5', '0.5', 0.5]];
    for (const [typed, shown] of rows) {
      await page.fill('#autostop', typed);
      await page.locator('#autostop').dispatchEvent('change');
      assert.equal(await page.inputValue('#autostop'), shown, typed);
    }
    assert.deepEqual((await callsOf(page, 'set_auto_stop')).map((a) => a.secs), rows.map((r) => r[2]));
    await page.close();
  });

  test('a refused start at login puts the switch back and shows the error', async () => {
    const { page } = await activation({ fail: { set_autostart: 'cannot write the autostart entry: Permission denied (os error 13)' } });
    await page.click('#fold-activation .switch');
    await page.waitForFunction(() => document.getElementById('state').className === 'error');
    assert.equal(await page.isChecked('#autostart'), false);
    assert.equal(await text(page, '#detail'), 'cannot write the autostart entry: Permission denied (os error 13)');
    assert.deepEqual(await callsOf(page, 'set_autostart'), [{ enabled: true }]);
    await setFailure(page, 'set_autostart', null);
    await page.click('#fold-activation .switch');
    await waitForCall(page, 'set_autostart', 2);
    assert.equal(await page.isChecked('#autostart'), true);
    await page.close();
  });
});
