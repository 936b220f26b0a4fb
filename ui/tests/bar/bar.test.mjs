// The floating bar as the user meets it: the built page in headless Chromium over a mock bridge.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, fire, openBar, startBrowser, view } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const MODE = 'tindrelow://mode';
const STATE = 'tindrelow://state';
const PARTIAL = 'tindrelow://partial';
const LEVEL = 'tindrelow://level';
const HASLAST = 'tindrelow://haslast';
const HOTKEY_FAILURE = 'tindrelow://hotkey-failure';
const MOVED = 'window://moved';

const mode = (m) => [MODE, m];
const state = (s, detail) => [STATE, detail === undefined ? { state: s } : { state: s, detail }];
const partial = (t) => [PARTIAL, t];

describe('the bar state', () => {
  test('before any event the caption is empty and hidden, the bar muted and the insert button hidden', async () => {
    const { page, errors } = await openBar(browser);
    assert.equal(await page.title(), 'Tindrelow bar');
    assert.deepEqual(await view(page), { caption: '', dim: false, shown: false, listening: false });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('caption')).opacity), '0');
    assert.equal(await page.isVisible('#insert'), false);
    assert.equal(await page.isVisible('#mic .slash'), true);
    assert.deepEqual(await page.evaluate(() => window.listenedTo()),
      [HASLAST, HOTKEY_FAILURE, LEVEL, MODE, PARTIAL, STATE, MOVED].sort());
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Each row starts a fresh page in a given phase, applies one event and looks at what the bar
  // shows. The phase is told by how the bar goes on: "done" falls back to "muted" after 1.5 s,
  // "working" warns after 45 s, "parked" and "error" stay (they behave alike from there on).
  const start = {
    muted: [],
    listening: [mode('listening')],
    listeningPartial: [mode('listening'), partial('hello there')],
    working: [mode('listening'), mode('muted')],
    done: [state('idle', 'typed ✓')],
    parked: [state('idle', 'model ready')],
    error: [state('error', 'no model loaded — download it in the Tindrelow window')],
  };
  const NO_MODEL = 'no model loaded — download it in the Tindrelow window';
  const rows = [
    ['mode listening from muted', 'muted', mode('listening'), 'Listening…', true, 'listening'],
    ['mode listening from working', 'working', mode('listening'), 'Listening…', true, 'listening'],
    ['mode listening from error', 'error', mode('listening'), 'Listening…', true, 'listening'],
    ['mode listening while listening puts the caption back', 'listeningPartial', mode('listening'), 'Listening…', true, 'listening'],
    ['mode muted ends listening', 'listeningPartial', mode('muted'), 'transcribing…', true, 'working'],
    ['another mode counts as muted', 'listening', mode('paused'), 'transcribing…', true, 'working'],
    ['mode muted keeps working', 'working', mode('muted'), 'transcribing…', true, 'working'],
    ['mode muted keeps a parked text', 'parked', mode('muted'), 'model ready', false, 'parked'],
    ['mode muted keeps an error', 'error', mode('muted'), NO_MODEL, false, 'error'],
    ['mode muted while muted', 'muted', mode('muted'), 'muted', true, 'muted'],
    ['mode muted while done', 'done', mode('muted'), 'muted', true, 'muted'],
    ['state ignored while listening', 'listeningPartial', state('error', 'boom'), 'hello there', false, 'listening'],
    ['idle ignored while listening', 'listeningPartial', state('idle', 'typed ✓'), 'hello there', false, 'listening'],
    ['transcribing with a detail', 'muted', state('transcribing', 'formatting…'), 'formatting…', true, 'working'],
    ['transcribing without a detail', 'done', state('transcribing', ''), 'transcribing…', true, 'working'],
    ['transcribing with the detail missing', 'error', state('transcribing'), 'transcribing…', true, 'working'],
    ['pasting with a detail', 'working', state('pasting', 'typing…'), 'typing…', true, 'working'],
    ['pasting without a detail', 'parked', state('pasting', ''), 'typing…', true, 'working'],
    ['idle typed', 'working', state('idle', 'typed ✓'), 'typed ✓', true, 'done'],
    ['idle nothing recognized', 'muted', state('idle', '(nothing recognized)'), '(nothing recognized)', true, 'done'],
    ['idle with a status text parks it', 'working', state('idle', 'model ready'), 'model ready', false, 'parked'],
    ['idle with an empty detail', 'error', state('idle', ''), 'muted', true, 'muted'],
    ['error with a detail', 'working', state('error', NO_MODEL), NO_MODEL, false, 'error'],
    ['error without a detail', 'muted', state('error', ''), 'error', false, 'error'],
    ['recording is not shown', 'parked', state('recording', 'listening…'), 'model ready', false, 'parked'],
    ['listening state is not shown', 'done', state('listening', 'listening…'), 'typed ✓', true, 'done'],
    ['downloading is not shown', 'error', state('downloading', 'whisper'), NO_MODEL, false, 'error'],
    ['an unknown state is not shown', 'working', state('sleeping', 'zzz'), 'transcribing…', true, 'working'],
    ['an empty info is not shown', 'parked', state('info', ''), 'model ready', false, 'parked'],
    ['an info keeps the caption', 'muted', state('info', 'No previous dictation to rewrite — pasted as spoken'), 'muted', true, 'muted'],
    ['a partial replaces the caption', 'listening', partial('  so this is what I said  '), 'so this is what I said', false, 'listening'],
    ['the partial Listening… is dim', 'listeningPartial', partial('Listening…'), 'Listening…', true, 'listening'],
    ['a blank partial empties the caption', 'listeningPartial', partial(' \t '), '', false, 'listening'],
    ['a missing partial empties the caption', 'listeningPartial', partial(null), '', false, 'listening'],
    ['a partial outside listening is ignored', 'muted', partial('muted'), 'muted', true, 'muted'],
    ['a partial while working is ignored', 'working', partial('late words'), 'transcribing…', true, 'working'],
  ];

  async function phaseOf(page) {
    const now = await view(page);
    if (now.listening) return 'listening';
    // Jumps fire each due timer once, which is all the phase timers need.
    await page.clock.fastForward(1500);
    const later = await view(page);
    if (later.caption === 'muted' && now.caption !== 'muted') return 'done';
    await page.clock.fastForward(45_000 - 1500);
    if ((await view(page)).caption === 'still working…') return 'working';
    return now.dim ? 'muted' : 'parked or error';
  }

  test('each event moves the bar as the state table says', async () => {
    const { page, errors } = await openBar(browser, { clock: 5000 });
    // From any phase back to muted, with no notice and no timer pending.
    const reset = [mode('listening'), mode('muted'), state('idle', '')];
    const wrong = [];
    for (const [name, from, event, caption, dim, phase] of rows) {
      await fire(page, [...reset, ...start[from], event]);
      const got = await view(page);
      const gotPhase = await phaseOf(page);
      const wantPhase = phase === 'parked' || phase === 'error' ? 'parked or error' : phase;
      const want = { caption, dim, shown: caption !== '', listening: phase === 'listening', phase: wantPhase };
      const seen = { ...got, phase: gotPhase };
      if (JSON.stringify(seen) !== JSON.stringify(want)) wrong.push({ name, want, seen });
    }
    assert.deepEqual(wrong, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('an info waits for the next done caption and is dropped while listening', async () => {
    const { page } = await openBar(browser);
    const notice = 'No previous dictation to rewrite — pasted as spoken';
    await fire(page, [mode('listening'), mode('muted'), state('info', notice), state('transcribing', 'formatting…'),
      state('pasting', 'typing…'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, `typed ✓ · ${notice}`);
    // Used once.
    await fire(page, [state('idle', '(nothing recognized)')]);
    assert.equal((await view(page)).caption, '(nothing recognized)');
    // An info that comes while listening is lost; so is one pending when listening starts.
    await fire(page, [mode('listening'), state('info', 'lost'), mode('muted'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓');
    await fire(page, [state('info', 'discarded'), mode('listening'), mode('muted'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓');
    // A parked text or an empty idle also ends a pending notice.
    await fire(page, [state('info', 'gone'), state('idle', 'model ready'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓');
    await page.close();
  });

  test('texts from the native side show as text, never as markup', async () => {
    const { page, errors } = await openBar(browser);
    const markup = '<img src=x onerror="window.pwned=1"><b>bold</b> &amp; more';
    await fire(page, [mode('listening'), partial(markup)]);
    assert.equal((await view(page)).caption, markup);
    await fire(page, [mode('muted'), state('error', markup)]);
    assert.equal((await view(page)).caption, markup);
    await fire(page, [state('info', '<i>note</i>'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓ · <i>note</i>');
    assert.equal(await page.locator('#caption *').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the caption scrolls to its newest words, to the left for right-to-left text', async () => {
    const { page } = await openBar(browser);
    const long = (words) => Array.from({ length: 14 }, () => words).join(' ');
    const cases = [
      ['English', long('and then we went home'), 'end'],
      ['with a dash', `${long('fine')} — and more`, 'end'],
      ['Arabic', long('مرحبا بكم في البيت'), 'start'],
      ['Hebrew', long('שלום לכולם'), 'start'],
      ['Urdu', long('یہ بہت اچھا ہے'), 'start'],
    ];
    await fire(page, [mode('listening')]);
    for (const [name, text, side] of cases) {
      await fire(page, [partial(text)]);
      const { left, max } = await page.evaluate(() => {
        const c = document.getElementById('caption');
        return { left: c.scrollLeft, max: c.scrollWidth - c.clientWidth };
      });
      assert.ok(max > 0, `${name}: the caption should overflow`);
      // Right-to-left offsets may stop a fraction short of the end.
      assert.ok(Math.abs(Math.abs(left) - max) <= 1, `${name}: scrolled ${left} of ${max}`);
      assert.equal(left > 0 ? 'end' : 'start', side, name);
    }
    // Short captions fit and need no scrolling.
    for (const text of ['Listening…', 'typed ✓']) {
      await fire(page, [partial(text)]);
      assert.equal(await page.evaluate(() => document.getElementById('caption').scrollLeft), 0);
    }
    await page.close();
  });
});

describe('a hotkey that could not be registered', () => {
  const FAILURE = 'hotkey "Ctrl+H" unavailable (grabbed by another client) — another app may own it — rebind it in Settings';
  const resting = (caption) => ({ caption, dim: caption === 'muted', shown: true, listening: false });

  test('the bar rests on it, from its answer at load or its event, until a hotkey registers', async () => {
    const { page, errors } = await openBar(browser, { results: { hotkey_failure: FAILURE }, clock: 5000 });
    await page.waitForFunction((f) => document.getElementById('caption').textContent === f, FAILURE);
    assert.deepEqual(await view(page), resting(FAILURE));
    // A take shows itself as ever, and the bar comes back to the failure when it is done.
    await fire(page, [mode('listening'), partial('hello there'), mode('muted'), state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓');
    await page.clock.fastForward(1500);
    assert.deepEqual(await view(page), resting(FAILURE));
    await fire(page, [state('error', 'no model loaded — download it in the Tindrelow window'), state('idle', '')]);
    assert.deepEqual(await view(page), resting(FAILURE));
    // Start-up reports it as an error state too. A hotkey registered: the bar rests muted; a
    // later failure comes through the event.
    await fire(page, [state('error', FAILURE)]);
    assert.deepEqual(await view(page), resting(FAILURE));
    await fire(page, [[HOTKEY_FAILURE, null]]);
    assert.deepEqual(await view(page), resting('muted'));
    await fire(page, [[HOTKEY_FAILURE, `${FAILURE}!`]]);
    assert.deepEqual(await view(page), resting(`${FAILURE}!`));
    assert.deepEqual(errors, []);
    await page.close();

    // With no failure (the page was opened once it had asked) the answer changes nothing.
    const plain = await openBar(browser);
    assert.deepEqual(await view(plain.page), { caption: '', dim: false, shown: false, listening: false });
    await plain.page.close();
  });
});

describe('the bar timers', () => {
  test('done falls back to muted 1.5 s after it was entered, whatever comes meanwhile', async () => {
    const { page } = await openBar(browser, { clock: 5000 });
    await fire(page, [state('idle', 'typed ✓')]);
    await page.clock.runFor(1000);
    // Neither changes the phase, so the count goes on.
    await fire(page, [partial('late'), state('idle', '(nothing recognized)'), state('recording', '')]);
    await page.clock.runFor(499);
    assert.equal((await view(page)).caption, '(nothing recognized)');
    await page.clock.runFor(1);
    assert.deepEqual(await view(page), { caption: 'muted', dim: true, shown: true, listening: false });
    await page.close();
  });

  test('a hung take warns after 45 s and goes back to muted at 90 s, counted from entering working', async () => {
    const { page } = await openBar(browser, { clock: 5000 });
    await fire(page, [mode('listening'), mode('muted')]);
    await page.clock.runFor(30_000);
    await fire(page, [state('transcribing', 'formatting…')]);
    await page.clock.runFor(14_999);
    assert.equal((await view(page)).caption, 'formatting…');
    await page.clock.runFor(1);
    assert.deepEqual(await view(page), { caption: 'still working…', dim: true, shown: true, listening: false });
    await page.clock.runFor(44_999);
    assert.equal((await view(page)).caption, 'still working…');
    await page.clock.runFor(1);
    assert.equal((await view(page)).caption, 'muted');
    // The take's late end still shows, and then goes the usual way.
    await fire(page, [state('idle', 'typed ✓')]);
    assert.equal((await view(page)).caption, 'typed ✓');
    await page.clock.runFor(1500);
    assert.equal((await view(page)).caption, 'muted');
    await page.close();
  });

  test('leaving working stops the watchdog; coming back starts it afresh', async () => {
    const { page } = await openBar(browser, { clock: 5000 });
    await fire(page, [state('transcribing', '')]);
    await page.clock.runFor(40_000);
    await fire(page, [state('error', 'paste failed')]);
    await page.clock.runFor(10_000);
    assert.equal((await view(page)).caption, 'paste failed');
    await fire(page, [state('pasting', '')]);
    await page.clock.runFor(44_000);
    assert.equal((await view(page)).caption, 'typing…');
    await page.clock.runFor(1000);
    assert.equal((await view(page)).caption, 'still working…');
    // A new recording ends the watchdog too.
    await fire(page, [mode('listening')]);
    await page.clock.runFor(60_000);
    assert.equal((await view(page)).caption, 'Listening…');
    await page.close();
  });
});

describe('the bar under the mouse', () => {
  async function pillPoint(page) {
    const box = await page.locator('#caption').boundingBox();
    return { x: Math.round(box.x + 30), y: Math.round(box.y + box.height / 2) };
  }

  test('a press that moves less than 4 px is a click; 4 px or more starts a drag and toggles nothing', async () => {
    const moves = [
      [[0, 0], 'click'],
      [[3, 0], 'click'],
      [[0, -3], 'click'],
      [[2, 2], 'click'],
      [[-2, 3], 'click'],
      [[4, 0], 'drag'],
      [[0, 4], 'drag'],
      [[-3, -3], 'drag'],
      [[30, 12], 'drag'],
    ];
    const { page, errors } = await openBar(browser, { fail: { 'plugin:window|start_dragging': 'no mouse button is down on the window' } });
    const at = await pillPoint(page);
    const wrong = [];
    for (const [[dx, dy], want] of moves) {
      await page.evaluate(() => { window.calls.length = 0; });
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + dx, at.y + dy);
      // Back to where it began: once a drag, always a drag.
      await page.mouse.move(at.x, at.y);
      await page.mouse.up();
      const got = (await calls(page)).map(([c]) => c);
      const expected = want === 'click' ? ['bar_toggle_settings'] : ['plugin:window|start_dragging'];
      if (JSON.stringify(got) !== JSON.stringify(expected)) wrong.push({ move: [dx, dy], got });
    }
    assert.deepEqual(wrong, []);
    // The refused drags were ignored without a word.
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('buttons click and never drag; other presses are ignored', async () => {
    const { page } = await openBar(browser);
    await fire(page, [[HASLAST, true]]);
    await page.click('#insert');
    await page.click('#mic');
    await page.click('#close');
    assert.deepEqual(await calls(page), [['bar_insert_last', {}], ['bar_mute', {}], ['bar_close', {}]]);

    const press = async (from, to, button = 'left') => {
      await page.evaluate(() => { window.calls.length = 0; });
      await page.mouse.move(from.x, from.y);
      await page.mouse.down({ button });
      await page.mouse.move(to.x, to.y);
      await page.mouse.up({ button });
      return (await calls(page)).map(([c]) => c);
    };
    const mic = await page.locator('#mic').boundingBox();
    const onMic = { x: mic.x + 12, y: mic.y + 12 };
    // In the gap before the mic button, on the pill, and 3 px from just inside the button.
    const beside = { x: mic.x - 2, y: mic.y + 12 };
    const justIn = { x: mic.x + 1, y: mic.y + 12 };
    const at = await pillPoint(page);
    // Dragging from a button moves nothing, and releasing off it clicks nothing.
    assert.deepEqual(await press(onMic, { x: onMic.x - 40, y: onMic.y }), []);
    // A press on the pill released over a button is no click.
    assert.deepEqual(await press(beside, justIn), []);
    // Secondary and middle buttons do nothing.
    assert.deepEqual(await press(at, at, 'right'), []);
    assert.deepEqual(await press(at, { x: at.x + 10, y: at.y }, 'middle'), []);
    // A press outside the pill (on the transparent stage) records nothing.
    const card = await page.locator('#card').boundingBox();
    assert.deepEqual(await press({ x: card.x - 10, y: card.y + 20 }, { x: card.x - 10, y: card.y + 20 }), []);

    // A release the page never saw (the system held the pointer) is forgotten on the next move
    // without buttons, so the release that follows opens nothing.
    await page.evaluate(() => { window.calls.length = 0; });
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.evaluate(({ x, y }) => document.dispatchEvent(new MouseEvent('mousemove', { screenX: x, screenY: y, buttons: 0 })), at);
    await page.mouse.up();
    assert.deepEqual(await calls(page), []);
    await page.close();
  });

  test('failed commands only write their console error', async () => {
    const { page, errors } = await openBar(browser, { fail: { bar_mute: 'no bar session', bar_toggle_settings: 'main window missing' } });
    await page.click('#mic');
    await page.click('#caption');
    await page.waitForFunction(() => window.calls.length === 2);
    await page.waitForTimeout(50);
    assert.deepEqual(errors, ['[bar] bar_mute: no bar session', '[bar] bar_toggle_settings: main window missing']);
    await page.close();
  });

  test('a listener that cannot be registered writes its console error; the others still work', async () => {
    const { page, errors } = await openBar(browser, { refuseListen: [LEVEL, HASLAST] });
    assert.deepEqual(errors.sort(), ['[bar] listen haslast: refused by the test', '[bar] listen level: refused by the test']);
    await fire(page, [mode('listening')]);
    assert.equal((await view(page)).caption, 'Listening…');
    await page.close();
  });
});

describe('the bar window', () => {
  test('every moved event saves the position', async () => {
    const { page } = await openBar(browser, { fail: { save_bar_pos: 'disk full' } });
    await fire(page, [[MOVED, { x: 832, y: 722 }], [MOVED, { x: 833, y: 722 }], [MOVED, { x: 833, y: 722 }],
      [MOVED, { x: -1500, y: 300 }]]);
    await page.waitForFunction(() => window.calls.length === 4);
    assert.deepEqual(await calls(page, { moves: true }), [
      ['save_bar_pos', { x: 832, y: 722 }], ['save_bar_pos', { x: 833, y: 722 }],
      ['save_bar_pos', { x: 833, y: 722 }], ['save_bar_pos', { x: -1500, y: 300 }],
    ]);
    await page.close();
  });

  test('the insert button shows once a last take exists and takes room from the wave', async () => {
    const { page } = await openBar(browser);
    const eqWidth = () => page.evaluate(() => document.getElementById('eq').getBoundingClientRect().width);
    const without = await eqWidth();
    await fire(page, [[HASLAST, true]]);
    assert.equal(await page.isVisible('#insert'), true);
    assert.equal(without - (await eqWidth()), 24 + 11);
    await fire(page, [[HASLAST, false]]);
    assert.equal(await page.isVisible('#insert'), false);
    assert.equal(await eqWidth(), without);
    await page.close();
  });
});

// The line's formula, written out independently of the page: 84 points, amplitude
// 11 × (0.03 + 0.97 × level), phase t × 0.006, three sines under a sin^0.55 envelope.
function formulaPoints(t, level) {
  const a = 11 * (0.03 + 0.97 * level);
  const n = t * 0.006;
  const points = [];
  for (let i = 0; i <= 83; i++) {
    const d = i / 83;
    const e = Math.pow(Math.sin(Math.PI * d), 0.55);
    const w = (Math.sin(11 * d - n) + 0.55 * Math.sin(23 * d + 0.8 * n + 1.3) + 0.35 * Math.sin(37 * d - 1.4 * n)) / 1.9;
    points.push([240 * d, 12 + w * a * e]);
  }
  return points;
}
const formatted = (points) => points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(2)}`).join(' ');
const REST = 0.04;

// Replays a recorded stretch of frames and events on the level rules: level events set the
// target (clamped; anything but a number counts as 0) only while listening, leaving listening
// sets it to 0, and from frame `staleFrom` on the staleness tick has set it to the rest value.
function replay(log, start, staleFrom = Infinity) {
  let { level, target, listening } = start;
  const frames = [];
  for (const e of log) {
    if (e.event === MODE) {
      listening = e.payload === 'listening';
      if (!listening) target = 0;
    } else if (e.event === LEVEL) {
      if (listening) target = typeof e.payload === 'number' ? Math.min(Math.max(e.payload, 0), 1) : 0;
    } else {
      if (frames.length === staleFrom) target = REST;
      level += (target - level) * 0.4;
      frames.push({ t: e.t, level, points: e.points });
    }
  }
  return { frames, end: { level, target, listening } };
}

// The first frame whose point list does not match the formula, or null.
function mismatch(frames) {
  for (const f of frames) {
    const want = formulaPoints(f.t, f.level);
    const got = f.points.split(' ').map((p) => p.split(',').map(Number));
    const off = got.length !== want.length || got.some(([x, y], i) => Math.abs(x - want[i][0]) > 0.051 || Math.abs(y - want[i][1]) > 0.0101);
    if (off) return { t: f.t, level: f.level, got: f.points, want: formatted(want) };
  }
  return null;
}

// The frame from which the replay matches when the rest value took over there.
function staleFrame(log, start) {
  const n = log.filter((e) => !e.event).length;
  for (let k = 0; k <= n; k++) {
    const r = replay(log, start, k);
    if (!mismatch(r.frames)) return { k, ...r };
  }
  return null;
}

describe('the level line', () => {
  test('the formula gives the documented start and end of the line', () => {
    const line = formatted(formulaPoints(0, 1));
    assert.ok(line.startsWith('0.0,12.00 2.9,12.80 5.8,13.49 '), line);
    assert.ok(line.endsWith(' 240.0,12.00'), line);
  });

  test('every frame draws the formula for the smoothed level', async () => {
    const { page, errors } = await openBar(browser, { clock: 5000, frames: true });
    const take = () => page.evaluate(() => window.frameLog.splice(0));
    const look = () => page.evaluate(() => {
      const line = getComputedStyle(document.getElementById('wline'));
      return { stroke: line.stroke, glow: getComputedStyle(document.getElementById('wave')).filter !== 'none' };
    });
    const grey = { stroke: 'rgb(85, 85, 95)', glow: false };

    // At rest: grey, without glow, rippling around 12 by less than one unit.
    await page.clock.runFor(3000);
    let log = await take();
    assert.equal(mismatch(replay(log.slice(-1), { level: REST, target: REST, listening: false }).frames), null);
    const rest = log.at(-1).points.split(' ').map((p) => Number(p.split(',')[1]));
    assert.ok(Math.max(...rest.map((y) => Math.abs(y - 12))) < 1);
    assert.deepEqual(await look(), grey);

    // Listening with a level every 60 ms, as the native side sends it; out-of-range and
    // non-numeric levels included.
    await fire(page, [mode('listening')]);
    assert.deepEqual(await look(), { stroke: 'url("#wgrad")', glow: true });
    for (const v of [2.5, 2.5, 2.5, 0.5, 0.5, -1, -1, null, 0.7, 'loud', 1, 1, 1]) {
      await fire(page, [[LEVEL, v]]);
      await page.clock.runFor(60);
    }
    log = await take();
    let r = replay(log, { level: REST, target: REST, listening: false });
    assert.equal(mismatch(r.frames), null);
    assert.ok(r.frames.some((f) => f.level > 0.9), 'the line should have swollen');
    for (const f of r.frames) {
      assert.ok(f.points.startsWith('0.0,12.00 ') && f.points.endsWith(' 240.0,12.00'));
    }

    // No level for a while: the rest value takes over at the first tick of the 120 ms staleness
    // check (ticking from page load) that comes more than 140 ms after the last level. The last
    // level goes out 250 ms before a tick, so the ticks 10 and 130 ms after it must not act and
    // the one 250 ms after must. The page arms only the tick that can act; any armed one shows
    // where the ticks lie.
    const grid = await page.evaluate(() => window.shortTimeoutsDue.at(-1));
    const now = () => page.evaluate(() => performance.now());
    let tick = grid;
    while (tick - 250 < (await now()) + 1) tick += 120;
    const lastLevelAt = tick - 250;
    while ((await now()) + 60 < lastLevelAt) {
      await fire(page, [[LEVEL, 1]]);
      await page.clock.runFor(60);
    }
    await page.clock.runFor(lastLevelAt - (await now()));
    await fire(page, [[LEVEL, 1]]);
    await page.clock.runFor(400);
    log = await take();
    const stale = staleFrame(log, r.end);
    assert.ok(stale && stale.k > 0, 'no point in time where the rest value took over matches the frames');
    assert.ok(stale.frames[stale.k - 1].t <= tick && stale.frames[stale.k].t >= tick,
      `rest value from the frame at ${stale.frames[stale.k].t}, tick at ${tick}`);

    // Leaving listening: grey at once, target 0, levels ignored, the rest value again on the
    // first tick more than 140 ms after the last level that was taken.
    const mutedAt = await page.evaluate(() => performance.now());
    await fire(page, [[LEVEL, 1], mode('muted')]);
    assert.deepEqual(await look(), grey);
    for (let i = 0; i < 10; i++) {
      await fire(page, [[LEVEL, 1]]);
      await page.clock.runFor(60);
    }
    log = await take();
    const muted = staleFrame(log, stale.end);
    assert.ok(muted, 'the frames after leaving listening do not match levels being ignored');
    assert.ok(muted.frames.every((f) => f.level < 0.5));
    assert.ok(muted.frames[muted.k].t > mutedAt + 140 && muted.frames[muted.k - 1].t <= mutedAt + 260);

    // At rest (the bar hidden between dictations, most of the day) the line still ripples, but no
    // timer of the page wakes it: the staleness check has nothing left to change.
    await fire(page, [state('idle', '')]);
    await page.clock.runFor(300);
    const ran = await page.evaluate(() => window.timerRuns.length);
    await page.clock.runFor(10_000);
    assert.equal(await page.evaluate(() => window.timerRuns.length), ran);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
