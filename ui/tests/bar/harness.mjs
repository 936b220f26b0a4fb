// The built bar page in Debian's Chromium (headless, through playwright-core), served from the
// page build over loopback, with a mock bridge in place of the shell's: it records every command
// call, answers or refuses them as a test says, and lets the test deliver events to the page's
// listeners the way the shell does.
import { startBrowser as startPages } from '../support/browser.mjs';

// The bar window's inner size.
export const BAR_VIEWPORT = { width: 580, height: 108 };

export function startBrowser() {
  return startPages({ viewport: BAR_VIEWPORT, name: 'bar' });
}

// Options: `fail` maps a command name to the error text it rejects with, `results` to the answer
// it gives (null for any other); `refuseListen` lists the
// events whose listening the bridge refuses; `clock` installs Playwright's controlled clock
// before the page loads (then pauses it at `clock` ms, or a second after the page is ready when
// loading took longer) so timers and frames run only when the test says; `frames` records every
// animation frame's time stamp and the wave's point list after it, and the page's timers (see
// below).
export async function openBar(browser, { fail = {}, results = {}, refuseListen = [], clock = null, frames = false } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock !== null) await page.clock.install({ time: 0 });
  await page.addInitScript(([failures, answers, refused, recordFrames]) => {
    const listeners = new Map();
    window.calls = [];
    window.frameLog = [];
    window.fire = (event, payload) => {
      if (event === 'tindrelow://level' || event === 'tindrelow://mode') window.frameLog.push({ event, payload });
      for (const fn of listeners.get(event) || []) fn({ event, id: 1, payload });
    };
    window.listenedTo = () => [...listeners.keys()].sort();
    window.__TINDRELOW_BRIDGE__ = {
      label: 'bar',
      async invoke(cmd, args) {
        window.calls.push([cmd, args ?? {}]);
        if (Object.hasOwn(failures, cmd)) throw failures[cmd];
        return Object.hasOwn(answers, cmd) ? answers[cmd] : null;
      },
      async listen(event, fn) {
        if (refused.includes(event)) throw 'refused by the test';
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(fn);
        return listeners.get(event).length;
      },
      async unlisten() {},
    };
    if (recordFrames) {
      // The page's timers: when each timer callback ran, and when each short timeout was due
      // (the level line's staleness check arms one for its next tick that can act).
      window.timerRuns = [];
      window.shortTimeoutsDue = [];
      const counted = (fn) => (...args) => { window.timerRuns.push(performance.now()); fn(...args); };
      const later = window.setTimeout.bind(window);
      window.setTimeout = (fn, ms = 0, ...rest) => {
        if (ms < 300) window.shortTimeoutsDue.push(performance.now() + ms);
        return later(counted(fn), ms, ...rest);
      };
      const every = window.setInterval.bind(window);
      window.setInterval = (fn, ms, ...rest) => every(counted(fn), ms, ...rest);
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => raf((t) => {
        cb(t);
        window.frameLog.push({ t, points: document.getElementById('wline').getAttribute('points') });
      });
    }
  }, [fail, results, refuseListen, frames]);
  await page.goto(`${browser.origin}/bar.html`);
  await page.waitForFunction((n) => window.listenedTo().length === n, 7 - refuseListen.length);
  // The page asks once at load for a standing hotkey failure; the calls a test sees start after.
  await page.waitForFunction(() => window.calls.some(([c]) => c === 'hotkey_failure'));
  await page.evaluate(() => { window.calls.length = 0; });
  if (clock !== null) await pauseAtOrAfter(page, clock);
  return { page, errors };
}

// The clock runs in real time until it is paused, and a busy machine can take longer than
// `at` to load the page; the tests only count time from the pause, so a later point serves.
async function pauseAtOrAfter(page, at) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(Math.max(at, now + 1000));
      return;
    } catch (e) {
      if (!String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
}

// What the user sees of the bar state.
export function view(page) {
  return page.evaluate(() => {
    const c = document.getElementById('caption');
    return {
      caption: c.textContent,
      dim: c.classList.contains('dim'),
      shown: c.classList.contains('show'),
      listening: !document.body.classList.contains('muted'),
    };
  });
}

export function fire(page, events) {
  return page.evaluate((list) => { for (const [event, payload] of list) window.fire(event, payload); }, events);
}

export function calls(page, { moves = false } = {}) {
  return page.evaluate((withMoves) => window.calls.filter(([c]) => withMoves || c !== 'save_bar_pos'), moves);
}
