// The bridge modules on their own (also those no page uses yet), over a mock bridge in Node.
import { beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';

const calls = [];
const listeners = new Map();
let nextId = 1;
globalThis.__TINDRELOW_BRIDGE__ = {
  label: 'bar',
  async invoke(cmd, args) {
    calls.push([cmd, args]);
    if (cmd === 'fails') throw 'it failed';
    return cmd === 'plugin:app|version' ? '0.1.27' : null;
  },
  async listen(event, fn) {
    const id = nextId++;
    listeners.set(id, { event, fn });
    return id;
  },
  async unlisten(event, id) {
    calls.push(['unlisten', { event, id }]);
    listeners.delete(id);
  },
};
const fire = (event, payload) => {
  for (const [id, l] of [...listeners]) if (l.event === event) l.fn({ event, id, payload });
};

const core = await import('../src/bridge/core.js');
const events = await import('../src/bridge/event.js');
const app = await import('../src/bridge/app.js');
const win = await import('../src/bridge/window.js');
const opener = await import('../src/bridge/opener/index.js');
const processControl = await import('../src/bridge/process.js');

beforeEach(() => { calls.length = 0; listeners.clear(); });

test('each module calls its command with its arguments', async () => {
  assert.equal(core.isInShell(), true);
  assert.equal(core.windowLabel(), 'bar');
  assert.equal(await app.getVersion(), '0.1.27');
  await win.startDragging();
  await opener.openUrl('https://ollama.com/');
  await opener.openUrl('mailto:a@b.c', 'thunderbird');
  await processControl.restart();
  await processControl.exit(3);
  await events.emit('x', { a: 1 });
  await events.emitTo('main', 'y');
  await core.invoke('bar_mute');
  await assert.rejects(core.invoke('fails'), (e) => e === 'it failed');
  assert.deepEqual(calls, [
    ['plugin:app|version', {}],
    ['plugin:window|start_dragging', {}],
    ['plugin:opener|open_url', { url: 'https://ollama.com/' }],
    ['plugin:opener|open_url', { url: 'mailto:a@b.c', with: 'thunderbird' }],
    ['plugin:process|restart', {}],
    ['plugin:process|exit', { code: 3 }],
    ['plugin:event|emit', { event: 'x', payload: { a: 1 } }],
    ['plugin:event|emit_to', { target: 'main', event: 'y', payload: null }],
    ['bar_mute', {}],
    ['fails', {}],
  ]);
});

test('listeners get events until they are removed; once fires once', async () => {
  const got = [];
  const stop = await events.listen('tindrelow://mode', (e) => got.push(e.payload));
  await events.once('tindrelow://haslast', (e) => got.push(['once', e.payload]));
  await win.onMoved((p) => got.push(p));
  fire('tindrelow://mode', 'listening');
  fire('tindrelow://haslast', true);
  fire('tindrelow://haslast', true);
  fire('window://moved', { x: 10, y: -4, extra: 1 });
  await stop();
  fire('tindrelow://mode', 'muted');
  assert.deepEqual(got, ['listening', ['once', true], { x: 10, y: -4 }]);
});

test('outside the shell every call is refused with one text', async () => {
  const saved = globalThis.__TINDRELOW_BRIDGE__;
  delete globalThis.__TINDRELOW_BRIDGE__;
  try {
    assert.equal(core.isInShell(), false);
    assert.equal(core.windowLabel(), null);
    await assert.rejects(app.getVersion(), (e) => e === core.NOT_IN_SHELL);
    await assert.rejects(events.listen('x', () => {}), (e) => e === core.NOT_IN_SHELL);
  } finally {
    globalThis.__TINDRELOW_BRIDGE__ = saved;
  }
});
