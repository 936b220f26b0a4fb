#!/usr/bin/env bash
# Builds (or reuses) the seeded held-out set, then prints the detector's quality on it.
#   run_quality.sh PYTHON TOOLS OUT_DIR VAD_QUALITY SILERO_MODEL SILERO_PROBS [REPORT]
# TOOLS is tools/vad_train. Where Silero VAD v5's model file exists (scripts/deps.sh --train), its
# figures are printed beside ours, and where the recorded voices of tuxpaint-stamps-default and
# hedgewars-data are installed too, their held-out set is built and judged as well (CI has
# neither). With REPORT the figures are also written there and missed floors do not fail the run
# (the check exits 1 for those); a set that cannot be built or read still does.
set -euo pipefail
python=$1 tools=$2 out=$3 quality=$4 silero_model=$5 silero_probs=$6 report=${7:-}
"$python" "$tools/make_data.py" --set heldout --out "$out" --jobs 4
args=("$out/manifest.json")
if [[ -f "$silero_model" ]]; then
  args+=(--silero "$silero_model")
  if [[ -d /usr/share/tuxpaint/stamps && -d /usr/share/games/hedgewars/Data/Sounds/voices ]]; then
    "$python" "$tools/make_real.py" --set voices-heldout --out "$out/../voices-heldout" --jobs 4 \
      --silero-tool "$silero_probs" --silero-model "$silero_model"
    args+=(--real "$out/../voices-heldout/manifest.json")
  fi
fi
if [[ -z "$report" ]]; then exec "$quality" "${args[@]}"; fi
status=0
"$quality" "${args[@]}" >"$report" 2>&1 || status=$?
cat "$report"
[[ $status -le 1 ]]
