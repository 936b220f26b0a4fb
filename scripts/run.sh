#!/usr/bin/env bash
# Installs what building and running Tindrelow needs, builds it into build/ and starts it in the
# current desktop session. Run it as yourself, never as root: only the Debian packages are
# installed as root (sudo asks for your password); the build, its cache and the program are yours.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ $(id -u) -eq 0 ]]; then
  echo "scripts/run.sh: run this as your desktop user, not as root: it asks for your password through sudo to install Debian packages, and builds and starts the program as you" >&2
  exit 1
fi
"$ROOT/scripts/deps.sh"
"$ROOT/scripts/build.sh" "$ROOT/build" -DBUILD_TESTING=OFF
exec "$ROOT/build/tindrelow" "$@"
