// The thin level line of the bar: a curve that ripples all the time and swells with the input
// level while the bar is listening.

export const POINTS = 84;
// The level the line falls back to when no level has come for a while.
export const REST_LEVEL = 0.04;
export const STALE_AFTER_MS = 140;
export const STALE_CHECK_MS = 120;

// A level event's payload as a target between 0 and 1. Anything that is not a finite number
// (null, a string, NaN) counts as silence: one bad payload must not stop the line for good.
export function levelTarget(payload) {
  const v = typeof payload === 'number' && Number.isFinite(payload) ? payload : 0;
  return Math.min(Math.max(v, 0), 1);
}

// The polyline's point list at frame time t (ms) for a smoothed level in 0..1: 84 points across
// the 240 x 24 view box, x with one decimal, y with two.
export function wavePoints(t, level) {
  const amplitude = 11 * (0.03 + 0.97 * level);
  const n = t * 0.006;
  const out = new Array(POINTS);
  for (let i = 0; i < POINTS; i++) {
    const d = i / (POINTS - 1);
    const envelope = Math.sin(Math.PI * d) ** 0.55;
    const w = (Math.sin(11 * d - n) + 0.55 * Math.sin(23 * d + 0.8 * n + 1.3) + 0.35 * Math.sin(37 * d - 1.4 * n)) / 1.9;
    out[i] = `${(240 * d).toFixed(1)},${(12 + w * amplitude * envelope).toFixed(2)}`;
  }
  return out.join(' ');
}

// Drives the line element from level inputs and animation frames. `now` is the page clock (ms).
export function startWave(line, { now = () => performance.now() } = {}) {
  let target = 0.03;
  let smoothed = 0;
  let lastLevelAt = 0;

  const frame = (t) => {
    // Once per frame, so the easing follows the frame rate (about 0.1 s for a step at 60 fps).
    smoothed += (target - smoothed) * 0.4;
    line.setAttribute('points', wavePoints(t, smoothed));
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);

  // A stalled level stream (or none at all outside listening) drops the line to its rest value:
  // the staleness check ticks every 120 ms from load and acts at the first tick more than 140 ms
  // after the last level. A tick that cannot change the target does nothing, so only the tick
  // that can is armed: the same moments as a timer that never stops, but a bar at rest (hidden,
  // all day) wakes for nothing.
  const origin = now();
  let staleTimer = null;
  const armStaleCheck = () => {
    clearTimeout(staleTimer);
    const due = Math.max(now(), lastLevelAt + STALE_AFTER_MS);
    const tick = origin + (Math.floor((due - origin) / STALE_CHECK_MS) + 1) * STALE_CHECK_MS;
    staleTimer = setTimeout(() => {
      staleTimer = null;
      if (now() - lastLevelAt > STALE_AFTER_MS) {
        target = REST_LEVEL;
      } else {
        armStaleCheck();
      }
    }, tick - now());
  };
  armStaleCheck();

  return {
    // A level event the bar accepted (only while listening).
    level(payload) {
      lastLevelAt = now();
      target = levelTarget(payload);
      armStaleCheck();
    },
    silence() {
      target = 0;
      armStaleCheck();
    },
  };
}
