// The update row's state machine over the shell's updater. Pure: the updater, the restart and the
// "inside the shell" test are handed in, so it runs in tests without a page.

export const CHECK_TIMEOUT_MS = 10000;

// The percent shown for `received` of `total` bytes: nearest whole number, halves up, at most 100.
export function downloadPercent(received, total) {
  if (!(total > 0)) return null;
  return Math.round(Math.min(100, (received * 100) / total));
}

// deps: {inShell(): bool, check({timeout}): Promise<Update|null>, restart(): Promise, warn(...args)}
export function createUpdateMachine(deps) {
  let state = { phase: 'idle' };
  let handle = null;
  let busy = false;
  let cancelled = false;
  let checking = false;
  let listener = null;
  // Each download start gets a new number; the progress and the end of an abandoned download
  // (cancelled, and perhaps followed by a new one) never touch the row.
  let generation = 0;

  const set = (next) => {
    state = next;
    if (listener) listener(state);
  };

  async function checkForUpdates(manual) {
    if (!deps.inShell()) {
      if (manual) set({ phase: 'error', message: 'Updates need the desktop app.' });
      return;
    }
    if (busy || checking) return;
    checking = true;
    if (manual) set({ phase: 'checking' });
    try {
      let found;
      try {
        found = await deps.check({ timeout: CHECK_TIMEOUT_MS });
      } catch (e) {
        deps.warn('update check failed:', e);
        if (busy) return;
        const text = String(e);
        if (/fallback platform/i.test(text)) set(manual ? { phase: 'noBuildForPlatform' } : { phase: 'idle' });
        else set(manual ? { phase: 'error', message: text } : { phase: 'idle' });
        return;
      }
      if (busy) return;
      if (found) {
        handle = found;
        const notes = typeof found.body === 'string' ? found.body.trim() : '';
        set({ phase: 'available', version: String(found.version), notes: notes || null });
      } else {
        set(manual ? { phase: 'upToDate' } : { phase: 'idle' });
      }
    } finally {
      checking = false;
    }
  }

  async function downloadUpdate() {
    if (!handle || busy) return;
    const update = handle;
    const mine = ++generation;
    const current = () => mine === generation && !cancelled;
    busy = true;
    cancelled = false;
    set({ phase: 'downloading', percent: null });
    let total = 0;
    let received = 0;
    let lastShown = -1;
    try {
      await update.download((ev) => {
        if (!ev) return;
        if (ev.event === 'Started') {
          total = Number(ev.data?.contentLength) || 0;
        } else if (ev.event === 'Progress') {
          received += Number(ev.data?.chunkLength) || 0;
          const percent = downloadPercent(received, total);
          if (percent !== null && percent !== lastShown && current()) {
            lastShown = percent;
            set({ phase: 'downloading', percent });
          }
        }
      });
    } catch (e) {
      if (!current()) {
        if (mine === generation) cancelled = false;
        return;
      }
      busy = false;
      set({ phase: 'error', message: String(e) });
      return;
    }
    if (!current()) {
      if (mine === generation) cancelled = false;
      return;
    }
    set({ phase: 'ready' });
  }

  function cancelUpdate() {
    if (state.phase !== 'downloading') return;
    cancelled = true;
    busy = false;
    const taken = handle;
    handle = null;
    set({ phase: 'idle' });
    if (taken) Promise.resolve().then(() => taken.close()).catch(() => {});
  }

  async function installUpdate() {
    if (state.phase !== 'ready' || !handle) return;
    try {
      await handle.install();
      await deps.restart();
    } catch (e) {
      set({ phase: 'error', message: String(e) });
    }
  }

  function dismissUpdate() {
    if (state.phase === 'error' && busy) {
      set({ phase: 'ready' });
    } else if (['available', 'upToDate', 'noBuildForPlatform', 'error'].includes(state.phase)) {
      set({ phase: 'idle' });
    }
  }

  function subscribe(fn) {
    listener = fn;
    fn(state);
  }

  return {
    checkForUpdates,
    downloadUpdate,
    cancelUpdate,
    installUpdate,
    dismissUpdate,
    subscribe,
    get state() { return state; },
  };
}
