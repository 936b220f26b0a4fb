// What the bar shows, as a pure function of the events that reached it. The state is replaced
// whole on every change; timers and the page are the caller's business (bar.js).

// phase: "muted" (no dictation), "listening" (recording), "working" (transcribing, formatting or
// pasting), "done" (a take just finished), "parked" (a lasting status text), "error".
// hotkeyFailure: why a hotkey could not be registered, shown whenever the bar rests, until a
// hotkey registers.
export const initialBarState = Object.freeze({
  phase: 'muted', caption: 'muted', dim: true, notice: null, hotkeyFailure: null,
});

// The details of "idle" that end a take.
export const DONE_TEXTS = Object.freeze(['typed ✓', '(nothing recognized)']);

const muted = (s) => (s.hotkeyFailure
  ? { ...s, phase: 'muted', caption: s.hotkeyFailure, dim: false }
  : { ...s, phase: 'muted', caption: 'muted', dim: true });

function reduceState(s, state, detail) {
  // While recording the native side also reports on the segments it pastes in continuous mode;
  // the bar keeps showing the live caption.
  if (s.phase === 'listening') return s;
  switch (state) {
    case 'transcribing':
      return { ...s, phase: 'working', caption: detail || 'transcribing…', dim: true };
    case 'pasting':
      return { ...s, phase: 'working', caption: detail || 'typing…', dim: true };
    case 'info':
      return detail ? { ...s, notice: detail } : s;
    case 'idle':
      if (DONE_TEXTS.includes(detail)) {
        const caption = s.notice ? `${detail} · ${s.notice}` : detail;
        return { ...s, phase: 'done', caption, dim: true, notice: null };
      }
      if (detail) return { ...s, phase: 'parked', caption: detail, dim: false, notice: null };
      return { ...muted(s), notice: null };
    case 'error':
      return { ...s, phase: 'error', caption: detail || 'error', dim: false };
    default:
      return s;
  }
}

// (state, action) -> state. Actions: {kind: "mode", mode}, {kind: "state", state, detail},
// {kind: "partial", text}, {kind: "doneTick"}, {kind: "watchdogWarn"}, {kind: "watchdogReset"},
// {kind: "hotkeyFailure", text} (an empty text: none). Anything not covered returns the state
// itself.
export function reduceBarState(s, action) {
  switch (action?.kind) {
    case 'hotkeyFailure': {
      const next = { ...s, hotkeyFailure: action.text || null };
      // Start-up also reports the failure as an error state: once it is over, so is that caption.
      const showsIt = s.phase === 'error' && s.hotkeyFailure !== null && s.caption === s.hotkeyFailure;
      return s.phase === 'muted' || showsIt ? muted(next) : next;
    }
    case 'mode':
      if (action.mode === 'listening') return { ...s, phase: 'listening', caption: 'Listening…', dim: true, notice: null };
      if (s.phase === 'listening') return { ...s, phase: 'working', caption: 'transcribing…', dim: true };
      if (s.phase === 'muted' || s.phase === 'done') return muted(s);
      return s;
    case 'state':
      return reduceState(s, action.state, action.detail ?? '');
    case 'partial':
      if (s.phase !== 'listening') return s;
      return { ...s, caption: action.text, dim: action.text === 'Listening…' };
    case 'doneTick':
      return s.phase === 'done' ? muted(s) : s;
    case 'watchdogWarn':
      return s.phase === 'working' ? { ...s, caption: 'still working…', dim: true } : s;
    case 'watchdogReset':
      return s.phase === 'working' ? muted(s) : s;
    default:
      return s;
  }
}

// Hebrew, Arabic, Syriac, Thaana and N'Ko letters, the right-to-left mark and the Hebrew and
// Arabic presentation forms.
const RTL = /[\u0591-\u07FF\u200F\uFB1D-\uFDFD\uFE70-\uFEFC]/;

export function isRightToLeft(text) {
  return RTL.test(text);
}
