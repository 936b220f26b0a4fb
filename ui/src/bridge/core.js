// Command calls to the native side. The shell injects one bridge object before any page script
// runs; every module of ours goes through it, so the same modules run in a plain browser against
// a mock bridge.
const BRIDGE_KEY = '__TINDRELOW_BRIDGE__';

export const NOT_IN_SHELL = 'not running inside the Tindrelow shell';

export function bridge() {
  return globalThis[BRIDGE_KEY] ?? null;
}

// True inside the shell (the page bridge is present).
export function isInShell() {
  return bridge() !== null;
}

// The label of the window showing this page ("main", "bar" or "guide"), or null outside the shell.
export function windowLabel() {
  return bridge()?.label ?? null;
}

// Calls a command with a JSON argument object. Resolves with the result; rejects with the error
// text (a string) of the command or of the shell.
export function invoke(cmd, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(NOT_IN_SHELL);
  return b.invoke(cmd, args);
}
