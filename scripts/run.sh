#!/usr/bin/env bash
# Installs everything, builds and starts Tindrelow (needs an X11 desktop session).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build"
exec "$ROOT/build/tindrelow" "$@"
