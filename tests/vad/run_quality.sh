#!/usr/bin/env bash
# Builds (or reuses) the seeded held-out set, then prints the detector's quality on it.
#   run_quality.sh PYTHON MAKE_DATA OUT_DIR VAD_QUALITY
set -euo pipefail
python=$1 make_data=$2 out=$3 quality=$4
"$python" "$make_data" --set heldout --out "$out" --jobs 4
exec "$quality" "$out/manifest.json"
