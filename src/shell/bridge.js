// The page bridge: injected by the shell into the main frame of every page of the program before
// the page's own scripts run. Command calls go to the native side as JSON text through the
// "tindrelow" script-message handler and come back as {ok, value} or {ok, error}; events come in
// through deliver(), which the native side calls with the event name and the payload's JSON text
// as arguments (never as script text built from data).
((label) => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tindrelow;
  if (!handler || Object.prototype.hasOwnProperty.call(window, '__TINDRELOW_BRIDGE__')) return;

  const listeners = new Map(); // event name -> Map(listener id -> function)
  let nextId = 1;

  const post = (message) =>
    Promise.resolve(handler.postMessage(JSON.stringify(message))).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw String(answer.error);
    });

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  // Resolves with the command's result; rejects with its error text.
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('a command name must be a string');
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        return post({ cmd, bytes: toBase64(bytes) });
      }
      return post({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
  };

  const listen = async (event, fn) => {
    if (typeof event !== 'string') throw 'an event name must be a string';
    if (typeof fn !== 'function') throw 'a listener must be a function';
    const id = nextId++;
    let byId = listeners.get(event);
    if (!byId) listeners.set(event, (byId = new Map()));
    byId.set(id, fn);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (e) {
      byId.delete(id);
      throw e;
    }
    return id;
  };

  const unlisten = (event, id) => {
    const byId = listeners.get(event);
    if (!byId || !byId.delete(id)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => undefined, () => undefined);
  };

  const deliver = (event, payloadText) => {
    const byId = listeners.get(event);
    if (!byId || byId.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error('[bridge] undecodable payload for', event);
      return;
    }
    for (const [id, fn] of [...byId]) {
      try {
        fn({ event, id, payload });
      } catch (e) {
        console.error('[bridge] listener of', event, 'failed:', e);
      }
    }
  };

  Object.defineProperty(window, '__TINDRELOW_BRIDGE__', {
    value: Object.freeze({ label, invoke, listen, unlisten, deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})(__WINDOW_LABEL__);
