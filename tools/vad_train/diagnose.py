#!/usr/bin/python3
"""Where a table or checkpoint loses what the quality report counts, on the held-out sets the
report judges (the trainer's `heldout_sets`):

    diagnose.py --features BUILD/tools/vad_train/vad_features TABLE_OR_CHECKPOINT [--teacher]

- the recorded voices' figures by source: clips of read sentences only, of exclamation packs
  only, and of both;
- each recorded clip cut at its first word whose first word is lost: how late a fresh detector
  first voices it, against Silero VAD v5 on the clean recording (`labels_teacher`);
- runs of 20 or more labelled speech frames the detector leaves unvoiced, inside an utterance,
  with the share of them Silero voices;
- each noise- or music-only clip with a voiced frame, and how much of it is voiced;
- the recorded voices' frame AUC by SNR, over all frames and over those more than the quality
  check's edge tolerance from a change of label: how much of the shortfall lies in fuzzy label
  edges.

Training and the report are untouched by it; it only reads the cached sets.
"""

import argparse
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import train as T  # noqa: E402

LONG_RUN = 20  # frames (320 ms): a missed stretch of a word, not a fuzzy edge


def source(voices):
    """read: tuxpaint-stamps-default's readers only; packs: hedgewars-data's voice packs only."""
    kinds = {v.split(":")[1] for v in voices}
    return {frozenset({"tuxpaint"}): "read", frozenset({"hedgewars"}): "packs"}.get(frozenset(kinds), "mixed")


def load(path, teacher):
    net = T.Teacher() if teacher else T.Net(torch.Generator().manual_seed(T.SEED))
    if path.suffix == ".cpp":
        T.load_table(net, path)
    else:
        net.load_state_dict(torch.load(path)["state"])
    return net.eval()


def by_source(net, clips, starts):
    for name in ("read", "packs", "mixed"):
        keep = [c for c in clips if c["kind"] != "speech" or source(c["voices"]) == name]
        n = sum(c["kind"] == "speech" for c in keep)
        if not n:
            continue
        r = T.evaluate(net, keep, True)
        s = [c for c in starts if source(c["voices"]) == name]
        first = T.evaluate(net, s)["lead_words"] if s else float("nan")
        print(f"  {name:5s} {n:3d} clips: every word {r['words_ok']:.1%}, first word {first:.1%}, "
              f"splits {r['cut']:.2%}, AUC {r['auc']:.4f}, recall {r['recall']:.3f}, false positives {r['fpr']:.3f}")


def first_words(net, starts):
    with torch.no_grad():
        probs = T.probabilities(net, [c["features"] for c in starts])
    late, lost = Counter(), 0
    allowed = T.LEAD_FRAMES + T.EDGE_TOLERANCE
    for c, p in zip(starts, probs):
        speech, voiced = np.flatnonzero(c["labels"] > 0.5), np.flatnonzero(p > 0.5)
        if not len(speech) or (len(voiced) and voiced[0] <= speech[0] + allowed):
            continue
        lost += 1
        at = int(voiced[0] - speech[0]) if len(voiced) else None
        band = "never" if at is None else "16-24" if at <= 24 else "25-63" if at < 64 else ">= 64"
        silero = np.flatnonzero(c["teacher"] > 0.5)
        fast = bool(len(silero)) and silero[0] <= speech[0] + allowed
        late[band, fast] += 1
    print(f"  {lost} of {len(starts)} first words lost; first voiced frame after the first labelled one, "
          "and whether Silero voices it in time:")
    for band in ("16-24", "25-63", ">= 64", "never"):
        print(f"    {band:6s} frames: {late[band, True]:3d} Silero in time, {late[band, False]:3d} Silero late too")


def missed_runs(net, clips):
    with torch.no_grad():
        probs = T.probabilities(net, [c["features"] for c in clips])
    found, frames, silero, near = Counter(), 0, 0.0, 0
    labelled = 0
    for c, p in zip(clips, probs):
        lab = c["labels"] > 0.5
        labelled += int(lab.sum())
        for a, b in T.runs(lab & (p <= 0.5)):
            if b - a < LONG_RUN:
                continue
            found[source(c["voices"])] += 1
            frames += b - a
            silero += float(c["teacher"][a:b].sum())
            near += int((p[a:b] > 0.3).sum())
    print(f"  {sum(found.values())} runs of {LONG_RUN} or more labelled frames unvoiced ({frames} of {labelled} "
          f"labelled frames; by source {dict(found)}); Silero voices {silero / max(frames, 1):.0%} of them, and "
          f"ours gives {near / max(frames, 1):.0%} of them a probability above 0.3")


def near_edges(labels, k):
    """Frames within k of a change of label: the last k before it and the first k after it."""
    y = (labels > 0.5).astype(np.int8)
    near = np.zeros(len(y), bool)
    for t in np.flatnonzero(np.diff(y)):
        near[max(0, t - k + 1):t + k + 1] = True
    return near


def edge_auc(net, clips):
    clips = [c for c in clips if c["kind"] == "speech" and (c["labels"] > 0.5).any()]
    with torch.no_grad():
        probs = T.probabilities(net, [c["features"] for c in clips])
    far = [~near_edges(c["labels"], T.EDGE_TOLERANCE) for c in clips]
    share = 1 - sum(f.sum() for f in far) / sum(len(f) for f in far)
    print(f"  {share:.1%} of the frames lie within {T.EDGE_TOLERANCE} of a change of label")

    for name, pick in (("all", lambda c: True), ("clean", lambda c: c["snr"] is None),
                       ("20 dB", lambda c: c["snr"] is not None and c["snr"] >= 15),
                       ("10 dB", lambda c: c["snr"] is not None and c["snr"] < 15)):
        chosen = [i for i, c in enumerate(clips) if pick(c)]
        every = T.auc(np.concatenate([probs[i] for i in chosen]), np.concatenate([clips[i]["labels"] for i in chosen]))
        away = T.auc(np.concatenate([probs[i][far[i]] for i in chosen]),
                     np.concatenate([clips[i]["labels"][far[i]] for i in chosen]))
        print(f"  {name:5s} AUC {every:.4f} over all frames, {away:.4f} away from label edges")


def backgrounds(net, clips):
    bg = [c for c in clips if c["kind"] in ("noise", "music")]
    with torch.no_grad():
        probs = T.probabilities(net, [c["features"] for c in bg])
    total = Counter()
    for c, p in zip(bg, probs):
        total[c["kind"]] += len(p)
    for c, p in sorted(zip(bg, probs), key=lambda cp: -(cp[1] > 0.5).sum()):
        voiced = int((p > 0.5).sum())
        if voiced:
            print(f"  {c['kind']:5s} {c['noise']:12s} band {c['band'] or 'full':14s} {voiced:4d} of {len(p):4d} "
                  f"frames voiced ({voiced / total[c['kind']]:.2%} of all {c['kind']} frames)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--features", required=True, type=Path, help="the vad_features tool of a build")
    ap.add_argument("table", type=Path, help="a generated table (.cpp) or a trainer checkpoint")
    ap.add_argument("--teacher", action="store_true", help="the checkpoint is a --teacher one")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(2)
    net = load(args.table, args.teacher)
    silero = ["--silero-tool", str(args.features.parent.parent / "vad_reference" / "silero_probs")]
    sets = {name: (clips, starts) for name, clips, starts in T.heldout_sets(args.features, args.jobs, silero)}
    print("synthetic held-out set, noise and music:")
    backgrounds(net, sets["synthetic"][0])
    if "recorded" not in sets:
        print("recorded voices: not installed (scripts/deps.sh --train)")
        return
    clips, starts = sets["recorded"]
    print("recorded voices, by source:")
    by_source(net, clips, starts)
    print("recorded voices, first words:")
    first_words(net, starts)
    print("recorded voices, missed stretches:")
    missed_runs(net, [c for c in clips if c["kind"] == "speech"])
    print("recorded voices, AUC and label edges:")
    edge_auc(net, clips)


if __name__ == "__main__":
    main()
