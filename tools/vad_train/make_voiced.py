#!/usr/bin/python3
"""Builds extra speech clips for training only, with voiced material the main set has little of:
slow speaking, held vowels and nasals, very low and very high voices, words spoken one at a time
with long pauses, and speech over music (so that music-like sound is no shortcut for
"non-speech"). The voices are the training voices of make_data.py; the held-out and validation
sets never contain these clips, so their figures stay comparable.

    make_voiced.py --out DIR [--count N] [--jobs N]

Clips are made by make_data.py's own clip builder (mixing, levels, band-limiting, reverberation,
the 48 kHz path and the audibility labels), seeded by this script's own seed. Slowing and pitch
shifting are applied by sox to the dry speech before it is mixed, so the labels, which come from
that same dry track, follow the stretched audio.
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
import make_music as M  # noqa: E402
import vadlib as V  # noqa: E402

SEED = 6606
CFG = dict(seed=SEED, p48=0.3, held=False)

# Words with long vowels, diphthongs and nasals, which a slow or hesitant speaker holds.
HELD_WORDS = ["one", "no", "home", "moon", "more", "all", "wrong", "run", "money", "morning", "hello", "yes", "okay",
              "alarm", "arm", "long", "lemon", "mine", "name", "now", "old", "own", "rain", "roll", "summer", "window",
              "yellow", "oh", "ah", "well", "so", "hmm", "why", "our", "away", "alone", "low", "may", "warm", "around"]

# Every utterance's sox effects on the dry speech, by its synthesized file. Filled before the
# worker processes start, so each worker sees the same table.
EFFECTS = {}


def load_utterance(rng, path):
    """make_data.load_utterance with this set's own slowing and pitch shifts."""
    effects = EFFECTS.get(str(path), [])
    x48 = V.sox_file(path, 48000, effects)
    x16 = V.sox_array(x48, 48000, [], out_rate=16000)
    x48 = x48[:3 * len(x16)]
    x48 = np.pad(x48, (0, 3 * len(x16) - len(x48)))
    return x48, x16


def music_under_speech(rng, n, rate):
    """Music for under the speech: half of it the harder music-like material of make_music.py."""
    return M.varied_music(rng, n, rate) if rng.random() < 0.5 else V.music(rng, n, rate)


def words_of(rng, english):
    text = V.english_sentence(rng) if english else V.pseudo_sentence(rng)
    return [w.strip(".,?!") for w in text.split() if w.strip(".,?!")]


_VARIANTS = []


def utterance(rng, engine, voice, english):
    """One spec and its sox effects, in one of four styles."""
    style = rng.choice(["held", "isolated", "slow", "pitch"])
    effects = []
    speed, pitch, gap, stretch, f0 = int(rng.integers(120, 220)), int(rng.integers(15, 85)), 0, 1.0, int(rng.integers(90, 200))
    if style == "held":
        text = " ".join(str(w) for w in rng.choice(HELD_WORDS, size=int(rng.integers(1, 4))))
        speed, stretch, gap = int(rng.integers(80, 110)), float(rng.uniform(1.5, 2.2)), int(rng.integers(0, 60))
        effects = ["tempo", "-s", f"{rng.uniform(0.4, 0.75):.3f}"]
    elif style == "isolated":
        words = words_of(rng, english)
        if engine == "espeak":  # several words, far apart
            pick = int(rng.integers(2, 6))
            start = int(rng.integers(0, max(1, len(words) - pick + 1)))
            text = " ".join(words[start:start + pick])
            gap = int(rng.integers(40, 150))  # 0.4 to 1.5 s between words
        else:  # one word; the clip builder puts pauses between utterances
            text = str(rng.choice(words))
        speed = int(rng.integers(90, 170))
    elif style == "slow":
        text = V.text_for(rng, english)
        speed, stretch, gap = int(rng.integers(80, 125)), float(rng.uniform(1.35, 2.0)), int(rng.choice([0, 2, 5, 10, 20]))
        if rng.random() < 0.5:
            effects = ["tempo", "-s", f"{rng.uniform(0.6, 0.9):.3f}"]
    else:
        text = V.text_for(rng, english)
        low = rng.random() < 0.5
        pitch = int(rng.integers(0, 12)) if low else int(rng.integers(88, 100))
        f0 = int(rng.integers(60, 85)) if low else int(rng.integers(230, 320))
        if engine == "festival" or rng.random() < 0.3:
            cents = int(rng.integers(-900, -400)) if low else int(rng.integers(400, 900))
            effects = ["pitch", str(cents)]
    if engine == "espeak":
        if not _VARIANTS:
            _VARIANTS.extend(V.espeak_variants())
        spec = {"engine": "espeak", "voice": voice, "variant": str(rng.choice(_VARIANTS)) if rng.random() < 0.7 else "",
                "speed": speed, "pitch": pitch, "gap": gap, "text": text}
    elif engine == "flite":
        spec = {"engine": "flite", "voice": voice, "stretch": round(stretch, 2), "f0": f0, "text": text}
    else:
        spec = {"engine": "festival", "voice": voice, "stretch": round(min(stretch, 2.0), 2), "text": text}
    return spec, effects


def clicks_clip(job):
    """A clip of clicks and knocks alone, over a little steady noise now and then, non-speech
    throughout: with speech over clicks in training, their sharp onsets must not pass for words."""
    idx, out_dir = job
    rng = np.random.default_rng([SEED, 1, idx])
    rate = 48000 if rng.random() < 0.3 else 16000
    band = D.BANDS[int(rng.integers(len(D.BANDS)))] if rng.random() < 0.3 else None
    n = D.frames_of(rng.uniform(3, 10)) * V.FRAME * (rate // V.SR)
    kinds = ["clicks"] + ([str(rng.choice(["white", "pink", "brown", "hum"]))] if rng.random() < 0.5 else [])
    level = rng.uniform(-70, -15)
    mix = V.noise_mix(rng, n, rate, kinds).astype(np.float64) * 10 ** (level / 20)
    return M.write_negative(rng, mix, rate, band, out_dir / f"clicks{idx:05d}.wav", "noise", "+".join(kinds), level)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--count", type=int, default=1200)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--clicks", action="store_true", help="make click-only negatives instead of speech")
    args = ap.parse_args()
    h = hashlib.sha256()
    for f in ("vadlib.py", "make_data.py", "make_music.py", "make_voiced.py"):
        h.update((HERE / f).read_bytes())
    kind = "clicks" if args.clicks else "voiced"
    stamp = {"set": kind, "digest": h.hexdigest()[:16], "count": args.count}
    manifest = args.out / "manifest.json"
    if V.manifest_current(manifest, stamp):
        print(f"{kind}: up to date in {args.out}")
        return
    args.out.mkdir(parents=True, exist_ok=True)
    if args.clicks:
        with multiprocessing.Pool(args.jobs) as pool:
            clips = pool.map(clicks_clip, [(i, args.out) for i in range(args.count)], chunksize=4)
        V.write_manifest(manifest, stamp, clips)
        print(f"clicks: {len(clips)} clips in {args.out}")
        return

    rng = np.random.default_rng(SEED)
    voices = D.voice_list(False)
    specs, effects = [], []
    for _ in range(int(args.count * 1.3)):
        engine, voice, english = voices[int(rng.integers(len(voices)))]
        s, e = utterance(rng, engine, voice, english)
        specs.append(s)
        effects.append(e)
    by_key = {V.tts_key(s): e for s, e in zip(specs, effects)}
    # The clip builder's own steps, with this set's utterances, and music under a third of the
    # speech (the main set puts it under about a sixth).
    D.load_utterance = load_utterance
    D.NOISE_WEIGHTS = np.array([0.14, 0.16, 0.1, 0.08, 0.1, 0.42])
    V.NOISES["music"] = music_under_speech
    with multiprocessing.Pool(args.jobs) as pool:
        utts = V.synth_all(specs, pool)
    for s, p in utts:
        EFFECTS[str(p)] = by_key[V.tts_key(s)]
    print(f"voiced: {len(utts)} of {len(specs)} utterances synthesized", flush=True)
    with multiprocessing.Pool(args.jobs) as pool:  # forked after EFFECTS is filled
        clips, _ = D.build_clips(pool, D.speech_jobs(CFG, utts, args.out, args.count))
    V.write_manifest(manifest, stamp, clips)
    print(f"voiced: {len(clips)} clips in {args.out}")


if __name__ == "__main__":
    main()
