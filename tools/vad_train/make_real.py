#!/usr/bin/python3
"""Builds speech clips from real voices: the words, letters and syllables that Debian's
ktuberling-data and klettres-data packages ship, each recorded by a person (one or a few speakers
per language). Synthetic voices never hold a vowel or round off a word the way a person does, and
these are the only recorded voices we have in any quantity (about 1.2 hours, mostly single words).

    make_real.py --set train|heldout --out DIR [--count N] [--jobs N]

Whole languages are kept out of training (HELD_LANGS) and make the "heldout" set, which is judged
like the main held-out set (SNR buckets, 16-bit WAVs at 16 or 48 kHz) but is not part of CI's
check. Each recording is first cleaned of its own room noise: frames well above its noise floor
(15 dB over its quietest 48 ms, and no more than 40 dB under its loudest frame),
with 5 ms ramps inside them, are kept and the rest is set to silence; files less than 25 dB
above their floor are left out. The words of one speaker,
with short gaps, then make one utterance, and make_data.py's own clip builder mixes, levels,
filters and labels them as it does synthetic speech, so the labels follow the cleaned track.
"""

import argparse
import hashlib
import multiprocessing
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_data as D  # noqa: E402
import vadlib as V  # noqa: E402

SOURCES = [Path("/usr/share/ktuberling/sounds"), Path("/usr/share/klettres")]
HELD_LANGS = {"de", "en", "en_GB", "it", "sl", "hu"}
SETS = {
    "train": dict(seed=7707, speech=1500, held=False, p48=0.3),
    "heldout": dict(seed=8808, speech=140, held=True, p48=0.3),
}


def recordings(held):
    """(language, path) of every recording, the held-out languages or the others."""
    out = []
    for root in SOURCES:
        for p in sorted(root.glob("**/*.ogg")):
            lang = p.relative_to(root).parts[0]
            if (lang in HELD_LANGS) == held:
                out.append((lang, p))
    return out


def cleaned(path):
    """The recording at 48 kHz with everything but its speech set to silence, leading and
    trailing silence removed; None when nothing in it stands above its floor."""
    x48 = V.sox_file(path, 48000)
    x16 = V.sox_array(x48, 48000, [], out_rate=16000)
    e = V.frame_energy(x16)
    if len(e) < 4 or e.max() <= 1e-9:
        return None
    # The floor is the quietest 48 ms: many files are cut close around the word, so a percentile
    # would lie inside it. A file less than 25 dB above its floor has either no silence to
    # measure or a noisy room, and is left out.
    floor = max(float(np.convolve(e, np.ones(3) / 3, mode="valid").min()), 1e-12)
    if e.max() < floor * 10 ** 2.5:
        return None
    # Only the frames that stand clear of the floor are kept, with the ramps inside them: room
    # noise left in a pause or beside a word would be labelled speech wherever it outweighs the
    # mixed-in noise in some band.
    keep = e > max(e.max() * 1e-4, floor * 10 ** 1.5)
    idx = np.flatnonzero(keep)
    if len(idx) == 0:
        return None
    mask = np.repeat(keep.astype(np.float32), V.FRAME * 3)
    ramp = 240  # 5 ms at 48 kHz
    smooth = np.convolve(np.pad(mask, (ramp // 2, ramp - ramp // 2 - 1), mode="edge"), np.ones(ramp) / ramp,
                         mode="valid")
    n = min(len(mask), len(x48))
    y = (x48[:n] * mask[:n] * smooth[:n]).astype(np.float32)
    return y[idx[0] * V.FRAME * 3:(idx[-1] + 1) * V.FRAME * 3]


def utterance(job):
    """One utterance: 1 to 5 cleaned recordings of one language, 0.05 to 0.6 s apart, written as
    a 48 kHz float WAV in the cache."""
    idx, seed, lang, paths, out_dir = job
    rng = np.random.default_rng([seed, 2, idx])
    parts = []
    for p in paths:
        y = cleaned(p)
        if y is None:
            continue
        if parts:
            parts.append(np.zeros(int(48000 * rng.uniform(0.05, 0.6)), np.float32))
        parts.append(y * np.float32(10 ** (rng.uniform(-4, 4) / 20)))
    if not parts:
        return None
    x = np.concatenate(parts)
    x = x / max(1e-6, float(np.max(np.abs(x)))) * 0.5
    path = out_dir / f"utt{idx:05d}.wav"
    V.write_wav_f32(path, x, 48000)
    return {"engine": "real", "voice": lang}, path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", required=True, choices=sorted(SETS))
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--count", type=int, default=0, help="speech clips (0: the set's own number)")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    cfg = dict(SETS[args.set])
    if args.count:
        cfg["speech"] = args.count
    found = recordings(cfg["held"])
    if not found:
        sys.exit("no recordings: install ktuberling-data and klettres-data (scripts/deps.sh --train)")
    h = hashlib.sha256()
    for f in ("vadlib.py", "make_data.py", "make_real.py"):
        h.update((HERE / f).read_bytes())
    stamp = {"set": "real-" + args.set, "digest": h.hexdigest()[:16], "cfg": cfg, "sources": len(found)}
    manifest = args.out / "manifest.json"
    if V.manifest_current(manifest, stamp):
        print(f"real {args.set}: up to date in {args.out}")
        return
    utt_dir = args.out / "utterances"
    utt_dir.mkdir(parents=True, exist_ok=True)

    rng = np.random.default_rng(cfg["seed"])
    by_lang = {}
    for lang, p in found:
        by_lang.setdefault(lang, []).append(p)
    langs = sorted(by_lang)
    # Languages weigh by the square root of their number of recordings, so that one large
    # language (a few hundred syllables) does not make up most of the set.
    weights = np.sqrt([len(by_lang[lang]) for lang in langs])
    weights /= weights.sum()
    jobs = []
    for i in range(int(cfg["speech"] * 1.3)):
        lang = langs[int(rng.choice(len(langs), p=weights))]
        pool_ = by_lang[lang]
        picks = [pool_[int(rng.integers(len(pool_)))] for _ in range(int(rng.integers(1, 6)))]
        jobs.append((i, cfg["seed"], lang, picks, utt_dir))
    with multiprocessing.Pool(args.jobs) as pool:
        utts = [u for u in pool.map(utterance, jobs, chunksize=8) if u is not None]
        print(f"real {args.set}: {len(utts)} utterances from {len(found)} recordings in {len(langs)} languages",
              flush=True)
        clips, _ = D.build_clips(pool, D.speech_jobs(cfg, utts, args.out, cfg["speech"]))
    V.write_manifest(manifest, stamp, clips)
    print(f"real {args.set}: {len(clips)} clips in {args.out}")


if __name__ == "__main__":
    main()
