#!/usr/bin/env bash
# Builds (or reuses) the seeded held-out set, then prints the detector's quality on it.
#   run_quality.sh PYTHON MAKE_DATA OUT_DIR VAD_QUALITY [REPORT]
# With REPORT the figures are also written there and missed floors do not fail the run (the
# check exits 1 for those); a set that cannot be built or read still does.
set -euo pipefail
python=$1 make_data=$2 out=$3 quality=$4 report=${5:-}
"$python" "$make_data" --set heldout --out "$out" --jobs 4
if [[ -z "$report" ]]; then exec "$quality" "$out/manifest.json"; fi
status=0
"$quality" "$out/manifest.json" >"$report" 2>&1 || status=$?
cat "$report"
[[ $status -le 1 ]]
