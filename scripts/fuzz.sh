#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang into build-fuzz/ (or $TINDRELOW_FUZZ_BUILD)
# and runs each one for a fixed time, several at once.
#
#   scripts/fuzz.sh            every target, $TINDRELOW_FUZZ_SECONDS (default 10) seconds each
#   scripts/fuzz.sh PATTERN    only the targets whose name contains PATTERN
#
# A crash or a broken invariant stops that target; its input is kept under build-fuzz/artifacts/
# and the script ends with a failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TINDRELOW_FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_EACH="${TINDRELOW_FUZZ_SECONDS:-10}"
JOBS="${TINDRELOW_JOBS:-$(nproc)}"
PATTERN="${1:-}"
DEPS="${TINDRELOW_DEPS:-$HOME/.cache/tindrelow-deps}"

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "[fuzz] clang not found: no fuzzing" >&2
  exit 0
fi

# shellcheck disable=SC1091
source "$DEPS/env.sh"
mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTINDRELOW_DEPS="$DEPS" -DTINDRELOW_FUZZ=ON -DTINDRELOW_DESKTOP=OFF \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
       cmake --build "$BUILD" --target fuzz_all --parallel "$JOBS"; } >"$BUILD/build.log" 2>&1; then
  echo "[fuzz] building the fuzz targets failed; last lines of $BUILD/build.log:" >&2
  tail -n 40 "$BUILD/build.log" >&2
  exit 1
fi

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
mapfile -t TARGETS < <(grep -F "$PATTERN" "$BUILD/fuzz_targets.txt" || true)
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  echo "[fuzz] no target matches '$PATTERN'" >&2
  exit 1
fi

run_one() {  # binary [dictionary]
  local bin=$1 dict=${2:-} name corpus
  name=$(basename "$bin")
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  local args=(-max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" "${args[@]}" "$corpus" >"$BUILD/logs/$name.log" 2>&1; then
    local execs
    execs=$(grep -m1 'stat::number_of_executed_units' "$BUILD/logs/$name.log" | awk '{print $2}')
    echo "[fuzz] $name: ${execs:-?} runs, no failure"
  else
    echo "[fuzz] $name FAILED; last lines of its log:"
    tail -n 30 "$BUILD/logs/$name.log"
    return 1
  fi
}

status=0
pids=()
for line in "${TARGETS[@]}"; do
  # shellcheck disable=SC2086
  run_one $line &
  pids+=($!)
  if [[ ${#pids[@]} -ge $JOBS ]]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
if [[ $status -eq 0 ]]; then
  echo "[fuzz] all ${#TARGETS[@]} targets ran ${SECONDS_EACH} s each without a failure"
fi
exit $status
