#!/usr/bin/python3
"""Builds extra music-like negatives for training only: material that resembles voiced speech more
than make_data.py's music does (sustained harmonic tones with vibrato, held chords, tone sequences
whose notes change at syllable rate with syllable-like envelopes), each clip labelled non-speech
throughout. The held-out and validation sets never contain it, so their figures stay comparable.

    make_music.py --out DIR [--count N] [--jobs N] [--steady]

Seeded like make_data.py; clips are written as 32-bit float WAVs at 16 kHz, part of them made at
48 kHz and converted with the capture path's interpolation, part band-limited by sox.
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

SEED = 5505


def _tone(rng, t, freq, harmonics, rolloff, vib_depth, vib_rate, rate):
    """A harmonic tone whose pitch follows `freq` (an array over `t`) with vibrato."""
    f = freq * (1 + vib_depth * np.sin(2 * np.pi * vib_rate * t + rng.uniform(0, 6.3)))
    phase = 2 * np.pi * np.cumsum(f) / rate
    x = np.zeros(len(t))
    for h in range(1, harmonics + 1):
        if np.max(f) * h >= rate / 2 * 0.95:
            break
        x += np.sin(h * phase + rng.uniform(0, 6.3)) / h ** rolloff
    return x


def _midi(m):
    return 440.0 * 2 ** ((m - 69) / 12)


def varied_music(rng, n, rate):
    t = np.arange(n) / rate
    style = rng.random()
    harmonics = int(rng.integers(3, 20))
    rolloff = float(rng.uniform(0.5, 1.8))
    base = int(rng.integers(40, 76))
    scale = np.array([0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 14])
    if style < 0.3:  # one sustained tone, vibrato of a singer or a string, slow swells
        freq = np.full(n, _midi(base + float(rng.uniform(-0.5, 0.5))))
        x = _tone(rng, t, freq, harmonics, rolloff, rng.uniform(0.002, 0.03), rng.uniform(4, 7), rate)
        x *= 1 - rng.uniform(0, 0.6) * 0.5 * (1 + np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * t))
    elif style < 0.55:  # held chords of three or four notes, changing every half second to two
        x = np.zeros(n)
        at = 0
        while at < n:
            length = min(n - at, int(rate * rng.uniform(0.5, 2.0)))
            root = base + int(rng.choice(scale)) - 12
            chords = [[0, 4, 7], [0, 3, 7], [0, 4, 7, 11], [0, 3, 7, 10], [0, 5, 7]]
            for step in chords[int(rng.integers(len(chords)))]:
                seg = t[:length]
                tone = _tone(rng, seg, np.full(length, _midi(root + step)), harmonics, rolloff,
                             rng.uniform(0, 0.01), rng.uniform(4, 7), rate)
                env = np.minimum(1, seg / 0.03) * np.minimum(1, (seg[-1] - seg + 1e-3) / 0.05)
                x[at:at + length] += tone * env * rng.uniform(0.4, 1.0)
            at += length
    else:  # note sequences at syllable rate (3 to 9 notes a second), each with a syllable's envelope
        x = np.zeros(n)
        rate_hz = rng.uniform(3, 9)
        glide = rng.random() < 0.4
        at = 0
        prev = _midi(base)
        while at < n:
            length = min(n - at, max(1, int(rate / rate_hz * rng.uniform(0.6, 1.5))))
            target = _midi(base + int(rng.choice(scale)) + int(rng.choice([-12, 0, 0, 0, 12])))
            seg = np.arange(length) / rate
            freq = np.linspace(prev, target, length) if glide else np.full(length, target)
            tone = _tone(rng, seg, freq, harmonics, rolloff, rng.uniform(0, 0.02), rng.uniform(4, 7), rate)
            attack = rng.uniform(0.005, 0.06)
            env = np.minimum(1, seg / attack) * np.exp(-seg * rng.uniform(0, 8))
            env *= np.minimum(1, (seg[-1] - seg + 1e-3) / 0.02)
            gap = rng.random() < 0.3  # a rest now and then
            x[at:at + length] += 0 if gap else tone * env
            prev = target
            at += length
    if rng.random() < 0.3:  # a formant-like resonance, as an instrument body gives
        x = V.sox_array(x.astype(np.float32), rate, ["bandpass", str(int(rng.uniform(400, 3000))), "1.5q"])[:n]
        x = np.pad(x, (0, n - len(x)))
    if rng.random() < 0.3:  # over the old music or a little noise
        x = x / (np.sqrt(np.mean(x * x)) + 1e-12) + V.music(rng, n, rate) * rng.uniform(0.1, 0.6)
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def build(job):
    idx, out_dir = job
    rng = np.random.default_rng([SEED, idx])
    rate = 48000 if rng.random() < 0.3 else 16000
    band = D.BANDS[int(rng.integers(len(D.BANDS)))] if rng.random() < 0.3 else None
    total16 = D.frames_of(rng.uniform(3, 10)) * V.FRAME
    up = rate // V.SR
    level = rng.uniform(-55, -12)
    mix = varied_music(rng, total16 * up, rate).astype(np.float64) * 10 ** (level / 20)
    if rng.random() < 0.4:  # music over steady noise, the validation set's hardest negatives
        kind = str(rng.choice(["pink", "pink", "brown", "white"]))
        mix += V.noise_mix(rng, len(mix), rate, [kind]) * 10 ** ((level - rng.uniform(0, 20)) / 20)
    if rng.random() < 0.25:
        mix = V.sox_array(mix.astype(np.float32), rate, ["reverb", str(int(rng.integers(20, 80))), "50", "60"])[:len(mix)]
    return write_negative(rng, mix, rate, band, out_dir / f"music{idx:05d}.wav", "music", "varied-music", level)


def build_steady(job):
    """A steady background of the kind validation shows the detector voicing wholly: music over
    pink or brown noise (70 %), or mains hum over pink noise, half of them in the telephone band
    (300-3400 Hz), where a held tone's harmonics over a noise floor look most like a voice."""
    idx, out_dir = job
    rng = np.random.default_rng([SEED, 1, idx])
    rate = 48000 if rng.random() < 0.3 else 16000
    if rng.random() < 0.5:
        band = ["sinc", "300-3400"]
    else:
        band = D.BANDS[int(rng.integers(len(D.BANDS)))] if rng.random() < 0.4 else None
    n = D.frames_of(rng.uniform(3, 10)) * V.FRAME * (rate // V.SR)
    level = rng.uniform(-55, -12)
    if rng.random() < 0.7:
        kind, name = "music", "steady-music"
        x = varied_music(rng, n, rate) if rng.random() < 0.5 else V.music(rng, n, rate)
    else:
        kind, name = "noise", "steady-hum"
        x = V.hum(rng, n, rate)
    mix = x.astype(np.float64) * 10 ** (level / 20)
    floor = "pink" if kind == "noise" or rng.random() < 0.75 else "brown"
    mix += V.noise_mix(rng, n, rate, [floor]) * 10 ** ((level - rng.uniform(-5, 15)) / 20)
    return write_negative(rng, mix, rate, band, out_dir / f"steady{idx:05d}.wav", kind, name, level)


def write_negative(rng, mix, rate, band, path, kind, noise, level):
    """Band-limits, converts to 16 kHz and writes a clip that holds no speech, half of them
    rounded to 16 bits, and gives its manifest entry: every frame labelled non-speech."""
    mix = np.clip(D.finish(rng, mix.astype(np.float32), rate, band), -1.0, 1.0).astype(np.float32)
    x16 = V.to_whisper_pcm(mix, rate, 1) if rate != V.SR else mix
    if rng.random() < 0.5:
        x16 = V.quantize16(x16)
    V.write_wav_f32(path, x16, V.SR)
    text = V.labels_to_text(np.zeros(len(x16) // V.FRAME, np.uint8))
    return {"kind": kind, "file": path.name, "snr": None, "rate": rate, "level": round(level, 1),
            "noise": noise, "band": " ".join(band) if band else "", "labels": text, "labels_level": text}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--count", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--steady", action="store_true",
                    help="music and hum over steady noise, half in the telephone band, instead (see build_steady)")
    args = ap.parse_args()
    h = hashlib.sha256()
    for f in ("vadlib.py", "make_data.py", "make_music.py"):
        h.update((HERE / f).read_bytes())
    name = "steady" if args.steady else "music"
    stamp = {"set": name, "digest": h.hexdigest()[:16], "count": args.count}
    manifest = args.out / "manifest.json"
    if V.manifest_current(manifest, stamp):
        print(f"{name}: up to date in {args.out}")
        return
    args.out.mkdir(parents=True, exist_ok=True)
    with multiprocessing.Pool(args.jobs) as pool:
        clips = pool.map(build_steady if args.steady else build, [(i, args.out) for i in range(args.count)], chunksize=4)
    V.write_manifest(manifest, stamp, clips)
    print(f"{name}: {len(clips)} clips in {args.out}")


if __name__ == "__main__":
    main()
