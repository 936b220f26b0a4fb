#!/usr/bin/env bash
# Configures and builds into build/ (or $1), with the dependencies that scripts/deps.sh cached.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
DEPS="${TINDRELOW_DEPS:-$HOME/.cache/tindrelow-deps}"
# shellcheck disable=SC1091
source "$DEPS/env.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTINDRELOW_DEPS="$DEPS" "$@" >/dev/null
# TINDRELOW_TARGETS: build only these targets (space-separated), not everything.
targets=()
for t in ${TINDRELOW_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$BUILD" --parallel "${TINDRELOW_JOBS:-$(nproc)}" "${targets[@]}"
