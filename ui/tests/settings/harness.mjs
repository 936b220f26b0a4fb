// The built settings page in Debian's Chromium (headless, through playwright-core), served from
// the page build over loopback, with a mock bridge in place of the shell's. The bridge records
// every command call and answers it from a table the test can change while the page runs: a
// result, an error text, a number of "state not managed" refusals, or a held answer that the test
// releases later. Events are delivered to the page's listeners the way the shell does.
import { startBrowser as startPages } from '../support/browser.mjs';

// The settings window's inner size.
export const MAIN_VIEWPORT = { width: 560, height: 640 };

export const DEFAULT_APP_STYLES = [
  ['outlook', 'email'], ['olk', 'email'], ['thunderbird', 'email'], ['gmail', 'email'], ['whatsapp', 'chat'],
  ['slack', 'chat'], ['telegram', 'chat'], ['teams', 'chat'], ['discord', 'chat'], ['winword', 'document'],
  ['microsoft word', 'document'], ['notion', 'document'], ['obsidian', 'document'], ['notepad', 'document'],
  ['wordpad', 'document'], ['compose', 'email'], ['code', 'code'], ['devenv', 'code'], ['jira', 'ticket'],
];

export const DEFAULT_SETTINGS = {
  hotkey: 'Ctrl+Shift+H', mute_hotkey: 'Ctrl+H', autostart: false, dictation_mode: 'toggle', input_device: null,
  language: 'en', engine: 'auto', cleanup: true, bar_x: null, bar_y: null,
  dictionary: [['tyndrelow', 'Tindrelow']], groq_api_key: '', cloud_base_url: 'https://cloud.invalid/openai/v1',
  cloud_model: 'large-v3', snippets: [['sign off', 'Best,\\nSam'], ['my email', 'sam@example.com']],
  auto_stop_silence_secs: 2.0, whisper_fast: false, whisper_accuracy: false, ai_format: false,
  ai_provider: 'ollama', ollama_model: 'llama3.2:3b', app_styles: DEFAULT_APP_STYLES, custom_styles: [],
};

export const STATE_NOT_MANAGED = 'state not managed for field `state` on command `get_settings`. '
  + 'You must call `.manage()` before using this command';

export function startBrowser() {
  return startPages({ viewport: MAIN_VIEWPORT, name: 'settings', grant: ['clipboard-read', 'clipboard-write'] });
}

// Options: `settings` is merged into what get_settings answers; `results` and `fail` map command
// names to answers and error texts; `notManaged` maps a command to how many calls are refused
// with the "state not managed" text first; `hold` lists commands whose calls wait until the test
// releases them; `clock` installs Playwright's clock before the page loads; `wait` (default true)
// waits until the load sequence has asked for the permission status.
export async function openSettings(browser, {
  settings = {}, results = {}, fail = {}, notManaged = {}, hold = [], clock = false, wait = true,
} = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  const logged = [];
  page.on('console', (m) => {
    logged.push(m.text());
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: 0 });
  const answers = {
    get_settings: { ...DEFAULT_SETTINGS, ...settings },
    model_status: { engine: 'auto', effective: 'parakeet', exists: true, loaded: true },
    permission_status: { relevant: true, microphone: 'granted', accessibility: 'granted' },
    list_audio_devices: [],
    history_list: [],
    ai_status: { groq_key: false, ollama: false },
    get_default_app_styles: DEFAULT_APP_STYLES,
    'plugin:app|version': '0.1.27',
    ...results,
  };
  await page.addInitScript(([config, notManagedText]) => {
    const listeners = new Map();
    window.calls = [];
    window.mock = { ...config, held: [] };
    window.fire = (event, payload) => {
      for (const fn of listeners.get(event) || []) fn({ event, id: 1, payload });
    };
    window.listenedTo = () => [...listeners.keys()].sort();
    window.release = (cmd, answer) => {
      const at = window.mock.held.findIndex((h) => h.cmd === cmd);
      if (at < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = window.mock.held.splice(at, 1);
      if (Object.hasOwn(answer, 'error')) h.no(answer.error);
      else h.ok(answer.value);
    };
    window.__TINDRELOW_BRIDGE__ = {
      label: 'main',
      async invoke(cmd, args) {
        const previous = window.calls.at(-1)?.[0];
        window.calls.push([cmd, args ?? {}]);
        const m = window.mock;
        if ((m.notManaged[cmd] ?? 0) > 0) {
          // The device poll asks for the settings together with the device list; its refusals
          // do not count, so a count of refusals means calls of the load sequence.
          if (!(cmd === 'get_settings' && previous === 'list_audio_devices')) m.notManaged[cmd] -= 1;
          throw notManagedText.replace('get_settings', cmd);
        }
        if (m.hold.includes(cmd)) return new Promise((ok, no) => m.held.push({ cmd, ok, no }));
        if (Object.hasOwn(m.fail, cmd)) throw m.fail[cmd];
        if (Object.hasOwn(m.answers, cmd)) return structuredClone(m.answers[cmd]);
        return null;
      },
      async listen(event, fn) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(fn);
        return listeners.get(event).length;
      },
      async unlisten() {},
    };
  }, [{ answers, fail, notManaged, hold }, STATE_NOT_MANAGED]);
  await page.goto(`${browser.origin}/index.html`);
  if (wait) await waitForCall(page, 'permission_status');
  // From here on the page's timers run only when the test moves the clock.
  if (clock) await page.clock.pauseAt(10_000);
  return { page, errors, logged };
}

// The commands called so far, leaving out the device and permission polls (a device refresh is
// the device list and the settings asked for together) unless asked for.
export function calls(page, { polls = false } = {}) {
  return page.evaluate((withPolls) => window.calls.filter(([c], i, all) => withPolls
    || !(c === 'list_audio_devices' || c === 'permission_status'
      || (c === 'get_settings' && all[i - 1]?.[0] === 'list_audio_devices'))), polls);
}

export function callsOf(page, cmd) {
  return page.evaluate((name) => window.calls.filter(([c]) => c === name).map(([, a]) => a), cmd);
}

export function waitForCall(page, cmd, count = 1) {
  return page.waitForFunction(([name, n]) => window.calls.filter(([c]) => c === name).length >= n, [cmd, count]);
}

export function clearCalls(page) {
  return page.evaluate(() => { window.calls.length = 0; });
}

export function setAnswer(page, cmd, value) {
  return page.evaluate(([name, v]) => { window.mock.answers[name] = v; }, [cmd, value]);
}

export function setFailure(page, cmd, text) {
  return page.evaluate(([name, t]) => {
    if (t === null) delete window.mock.fail[name];
    else window.mock.fail[name] = t;
  }, [cmd, text]);
}

export function fire(page, event, payload) {
  return page.evaluate(([e, p]) => window.fire(e, p), [event, payload]);
}

export function release(page, cmd, answer) {
  return page.evaluate(([name, a]) => window.release(name, a), [cmd, answer]);
}

// What the state line shows: its class, the badge as seen (upper case), the detail and the dot.
export function stateLine(page) {
  return page.evaluate(() => ({
    cls: document.getElementById('state').className,
    badge: document.getElementById('badge').innerText,
    detail: document.getElementById('detail').textContent,
    dot: getComputedStyle(document.querySelector('#state .dot')).backgroundColor,
  }));
}

export const text = (page, selector) => page.locator(selector).textContent();
export const visible = (page, selector) => page.isVisible(selector);

export async function openCard(page, id) {
  if (!(await page.evaluate((i) => document.getElementById(i).open, id))) await page.click(`#${id} > summary`);
}
