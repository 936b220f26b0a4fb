#!/usr/bin/env bash
# Installs everything, builds into build/ and runs every test (CTest), display tests under Xvfb.
# Afterwards one area can be rerun alone:  ctest --test-dir build -L AREA
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/deps.sh --test
scripts/build.sh "$ROOT/build" -DBUILD_TESTING=ON

# The tests run on a virtual display of their own, out of the desktop session this was started
# from: they grab keys and type, and the program under test would otherwise probe that session's
# compositor, portal and buses. Tests that need a bus, a compositor or a sound server start their
# own.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR PULSE_SERVER
display_file="$(mktemp)"
cleanup() {
  [[ -n "${XVFB_PID:-}" ]] && kill "$XVFB_PID" 2>/dev/null
  rm -f "$display_file"
}
trap cleanup EXIT
# Xvfb picks a free display number itself and writes it once it accepts clients. It never resets:
# by default it does so whenever its last client leaves, and a test connecting during the reset of
# a busy machine is refused.
Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s "$display_file" ]] && break; sleep 0.1; done
[[ -s "$display_file" ]] || { echo "test.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$display_file")"

# PortAudio's start-up reaches JACK, whose client library keeps a lock in shared memory; a process
# killed while holding it (an earlier run's time-out) would freeze every later PortAudio start.
jack_db="/dev/shm/jack_db-$(id -u)"
if [[ -d "$jack_db" ]] && ! grep -qs "$jack_db" /proc/[0-9]*/maps; then rm -rf "$jack_db"; fi

# Where the system allows it (root, or a user namespace), the tests get a /dev/shm of their own,
# out of reach of a lock left there by any other process of the machine. In it, a plain file
# stands where JACK's client library would make its metadata store: the store's locks live in
# shared memory, and a test process that ends (or is killed) while PortAudio starts would leave
# one held, freezing every later PortAudio start of the run. Without the store JACK's client
# gives up at once, as it does anyway without a JACK server.
private_shm() {
  if unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private sh -c \
      'mount -t tmpfs -o mode=1777 tmpfs /dev/shm 2>/dev/null && : > "/dev/shm/jack_db-$(id -u)"; exec "$@"' sh "$@"
  else
    "$@"
  fi
}

status=0
quality_report="$ROOT/build/tests/vad/quality_report.txt"
rm -f "$quality_report"
private_shm ctest --test-dir build --output-on-failure -j "${TINDRELOW_JOBS:-$(nproc)}" "$@" || status=$?
# The voice-activity figures, shown whether or not the trained table meets its floors yet.
if [[ -f "$quality_report" ]]; then
  echo "== voice-activity quality on the held-out set (vad_quality_report)"
  cat "$quality_report"
fi

# The unit tests again with AddressSanitizer and UndefinedBehaviorSanitizer.
if [[ "${TINDRELOW_SKIP_SANITIZERS:-0}" != 1 ]]; then
  scripts/build.sh "$ROOT/build-asan" -DTINDRELOW_SANITIZE=ON -DTINDRELOW_DESKTOP=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$ROOT/tests/leaks.supp" \
    private_shm ctest --test-dir build-asan --output-on-failure -j "${TINDRELOW_JOBS:-$(nproc)}" -LE 'display|nosan' "$@" || status=$?
fi
# The tests of the core's threads (the pipeline, the live loops, the recording state machine, the
# audio thread, the headless driver: label tsan) once more with ThreadSanitizer, building only them.
if [[ "${TINDRELOW_SKIP_SANITIZERS:-0}" != 1 ]]; then
  TINDRELOW_TARGETS="pipeline_test audio_thread_test capture_race_test" \
    scripts/build.sh "$ROOT/build-tsan" -DTINDRELOW_TSAN=ON -DTINDRELOW_DESKTOP=OFF -DBUILD_TESTING=ON
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    private_shm ctest --test-dir build-tsan --output-on-failure -j "${TINDRELOW_JOBS:-$(nproc)}" -L tsan "$@" || status=$?
fi
# A short fixed-time libFuzzer run of every fuzz target, when Debian's clang is there.
if [[ "${TINDRELOW_SKIP_FUZZ:-0}" != 1 ]] && command -v clang++ >/dev/null; then
  scripts/fuzz.sh || status=$?
fi
exit $status
