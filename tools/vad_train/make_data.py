#!/usr/bin/python3
"""Builds a labelled voice-activity data set: synthetic speech mixed with noise or music, noise-
and music-only clips, and (for the held-out set) Debian's real voice recordings.

    make_data.py --set train|valid|heldout --out DIR [--jobs N]

Writes DIR/manifest.json and the clips beside it. Training and validation clips are 16 kHz float
WAVs (part of them went through the capture path's 48 kHz conversion in here); held-out clips are
16-bit WAVs at 16 or 48 kHz, as a microphone recording would be, converted by the program itself.
Labels (one per 256-sample frame) come from the clean speech track and the noise put under it: a
frame is speech when the clean speech is within 45 dB of its utterance's loudest frame and, in at
least one critical band of that frame, at least as strong as the noise (vadlib.audible_speech);
the same comparison over the whole frame is kept as "labels_broadband", the clean-track rule
alone as "labels_level", for comparison. The held-out set uses only
voices that training never hears; it is small and seeded, so CI builds it in about a minute.
"""

import argparse
import hashlib
import multiprocessing
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vadlib as V  # noqa: E402

# Voices never heard in training: whole espeak-ng languages (every variant), one flite voice,
# two festival voices (the flite slt speaker's festival voice goes with it).
HELD_LANGS = {"de", "fi", "hi", "sw", "tr", "ko", "pt", "pt-br", "vi", "vi-vn-x-central", "vi-vn-x-south"}
HELD_FLITE = {"slt"}
HELD_FESTIVAL = {"ked_diphone", "cmu_us_slt_arctic_hts"}
ENGLISH_FESTIVAL = {"kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"}

SETS = {
    # name: seed, speech clips, noise-only clips, music-only clips, voices held out?, 48 kHz share
    "train": dict(seed=1101, speech=3000, noise=500, music=500, held=False, p48=0.3),
    "valid": dict(seed=2202, speech=200, noise=40, music=40, held=False, p48=0.3),
    "heldout": dict(seed=3303, speech=168, noise=24, music=24, held=True, p48=0.3),
}
HELDOUT_SNRS = ["clean", 30, 20, 10, 5, 0, -5]
BANDS = [["sinc", "300-3400"], ["sinc", "100-7000"], ["sinc", "-3500"], ["highpass", "150"], ["lowpass", "4000"],
         ["sinc", "60-5500"]]
NOISE_KINDS = ["white", "pink", "brown", "hum", "clicks", "music"]
NOISE_WEIGHTS = np.array([0.2, 0.22, 0.14, 0.12, 0.14, 0.18])


def voice_list(held):
    voices = []
    for lang in V.espeak_languages():
        if (lang in HELD_LANGS) != held:
            continue
        english = lang.startswith("en")
        voices += [("espeak", lang, english)] * (6 if english else 1)
    for v in V.FLITE_VOICES:
        if (v in HELD_FLITE) == held:
            voices += [("flite", v, True)] * 6
    for v in V.FESTIVAL_VOICES:
        if (v in HELD_FESTIVAL) == held and V.festival_voice_installed(v):
            voices += [("festival", v, v in ENGLISH_FESTIVAL)] * 5
    return voices


def pauses(rng):
    r = rng.random()
    if r < 0.4:
        return rng.uniform(0.05, 0.3)
    if r < 0.7:
        return rng.uniform(0.3, 0.8)
    return rng.uniform(0.8, 2.5)


def frames_of(seconds):
    return int(round(seconds * V.SR / V.FRAME))


def load_utterance(rng, path):
    """The utterance at 48 kHz (optionally pitch- or tempo-shifted) and its 16 kHz version."""
    effects = []
    if rng.random() < 0.3:
        effects += ["pitch", str(int(rng.integers(-400, 400)))]
    if rng.random() < 0.2:
        effects += ["tempo", f"{rng.uniform(0.8, 1.25):.3f}"]
    x48 = V.sox_file(path, 48000, effects)
    x16 = V.sox_array(x48, 48000, [], out_rate=16000)
    x48 = x48[:3 * len(x16)]
    x48 = np.pad(x48, (0, 3 * len(x16) - len(x48)))
    return x48, x16


def finish(rng, mix, rate, band):
    if band is not None:
        mix = V.sox_array(mix, rate, band)
    return mix


def build(job):
    idx, kind, cfg, utts, out_dir, snr_fixed = job
    rng = np.random.default_rng([cfg["seed"], idx])
    rate = 48000 if rng.random() < cfg["p48"] else 16000
    up = rate // V.SR
    band = BANDS[int(rng.integers(len(BANDS)))] if rng.random() < 0.3 else None
    meta = {"kind": kind, "rate": rate, "band": " ".join(band) if band else ""}

    if kind == "speech":
        count = int(rng.integers(1, 4))
        chosen = [utts[int(rng.integers(len(utts)))] for _ in range(count)]
        pieces, at = [], frames_of(rng.uniform(0.1, 1.5))
        for i, (spec, path) in enumerate(chosen):
            x48, x16 = load_utterance(rng, path)
            gain = 10 ** (rng.uniform(-6, 6) / 20) if count > 1 else 1.0
            if i > 0:
                at += frames_of(pauses(rng))
            # A recorded utterance's teacher probabilities, stretched with it if its tempo changed.
            teacher = np.fromfile(spec["teacher"], "<f4") if "teacher" in spec else None
            if teacher is not None and len(teacher):
                n = len(x16) // V.FRAME
                teacher = teacher[np.minimum(np.arange(n) * len(teacher) // max(n, 1), len(teacher) - 1)]
            pieces.append((at, x48 * gain, x16 * gain, teacher))
            at += -(-len(x16) // V.FRAME)
        at += frames_of(rng.uniform(0.1, 1.5))
        total16 = at * V.FRAME
        clean16 = np.zeros(total16, np.float32)
        track = np.zeros(total16 * up, np.float32)
        labels = np.zeros(at, np.uint8)
        loud = np.zeros(at, np.uint8)  # within 45 dB of its utterance's loudest frame, gaps not closed
        taught = np.zeros(at, np.uint8)  # what the teacher alone voices in recorded utterances
        for start, x48, x16, teacher in pieces:
            s = start * V.FRAME
            clean16[s:s + len(x16)] = x16
            track[s * up:(s + len(x16)) * up] = x48 if up == 3 else x16
            lab = V.speech_labels(x16)
            labels[start:start + len(lab)] |= lab if teacher is None else V.teacher_labels(lab, teacher)
            lab = V.speech_labels(x16, max_gap=0)
            loud[start:start + len(lab)] |= lab if teacher is None else V.teacher_labels(lab, teacher)
            if teacher is not None:
                taught[start:start + len(teacher)] |= (teacher > 0.5)[:at - start]
        labels = V.fill_gaps(labels, 8)
        noise_part = None
        meta["voices"] = [f"{s['engine']}:{s['voice']}" + (f"+{s['variant']}" if s.get("variant") else "") for s, _ in chosen]
        if rng.random() < 0.25:
            r = int(rng.integers(20, 80))
            scale = int(rng.integers(20, 100))
            track = V.sox_array(track, rate, ["reverb", str(r), "50", str(scale)])[:len(track)]
            track = np.pad(track, (0, total16 * up - len(track)))
            meta["reverb"] = f"{r} {scale}"
        active = np.repeat(labels.astype(bool), V.FRAME * up)
        p_speech = float(np.mean(track[active].astype(np.float64) ** 2)) if active.any() else 1e-6
        if snr_fixed == "clean":
            snr = None
        elif snr_fixed is not None:
            snr = float(snr_fixed)
        elif rng.random() < 0.15:
            snr = None
        else:
            snr = float(rng.uniform(-5, 30))
        mix = track.astype(np.float64)
        if snr is not None:
            kinds = list(rng.choice(NOISE_KINDS, size=int(rng.integers(1, 3)), replace=False, p=NOISE_WEIGHTS))
            noise = V.noise_mix(rng, len(track), rate, kinds)
            noise_part = noise * np.sqrt(p_speech / 10 ** (snr / 10))
            mix = mix + noise_part
            meta["noise"] = "+".join(kinds)
        meta["snr"] = snr
        level = rng.uniform(-50, -10)  # speech RMS in dBFS
        scale = 10 ** (level / 20) / np.sqrt(p_speech)
        mix *= scale
        meta["level"] = round(level, 1)
        # Noise and speech energy per frame, as a whole (the older, broadband rule, kept for
        # comparison) and per critical band (the labels).
        noise_energy = np.zeros(at)
        noise_bands = np.zeros((at, len(V.CRITICAL_BANDS_HZ) - 1))
        if noise_part is not None:
            noise_energy += V.frame_energy(noise_part, V.FRAME * up)[:at] * scale ** 2
            noise_bands += V.band_energy(noise_part, V.FRAME * up)[:at] * scale ** 2
        if snr is None and rng.random() < 0.5:  # a microphone's own noise floor
            floor_db = rng.uniform(-90, -65)
            floor = V.noise_mix(rng, len(mix), rate, [str(rng.choice(["white", "pink"]))]) * 10 ** (floor_db / 20)
            mix += floor
            noise_energy += V.frame_energy(floor, V.FRAME * up)[:at]
            noise_bands += V.band_energy(floor, V.FRAME * up)[:at]
        speech_energy = V.frame_energy(clean16)[:at] * scale ** 2
        speech_bands = V.band_energy(clean16)[:at] * scale ** 2
    else:
        seconds = rng.uniform(3, 10)
        total16 = frames_of(seconds) * V.FRAME
        if kind == "music":
            kinds = ["music"] + (["pink"] if rng.random() < 0.2 else [])
            level = rng.uniform(-55, -12)
        else:
            pool = ["white", "pink", "brown", "hum", "clicks"]
            kinds = list(rng.choice(pool, size=int(rng.integers(1, 3)), replace=False))
            level = rng.uniform(-70, -15)
        mix = V.noise_mix(rng, total16 * up, rate, kinds).astype(np.float64) * 10 ** (level / 20)
        labels = np.zeros(total16 // V.FRAME, np.uint8)
        loud = speech_energy = noise_energy = None
        meta.update({"noise": "+".join(kinds), "level": round(level, 1), "snr": None})

    mix = finish(rng, mix.astype(np.float32), rate, band)
    mix = np.clip(mix, -1.0, 1.0).astype(np.float32)
    name = f"clip{idx:05d}.wav"
    if cfg["held"]:
        # A recording as a microphone gives it: 16-bit, at its own rate.
        wrote = V.write_wav_i16(out_dir / name, mix, rate)
        bits16 = True
    else:
        x16 = V.to_whisper_pcm(mix, rate, 1) if rate != V.SR else mix
        bits16 = rng.random() < 0.5
        if bits16:
            x16 = V.quantize16(x16)
        wrote = V.write_wav_f32(out_dir / name, x16, V.SR)
    meta["file"] = name
    if loud is not None:
        if bits16:
            noise_energy = noise_energy + V.QUANTIZATION_ENERGY
            noise_bands = noise_bands + V.white_band_energy(V.QUANTIZATION_ENERGY)
        meta["labels"] = V.labels_to_text(V.audible_speech(loud, speech_bands, noise_bands))
        # The older rules, kept so that figures can be compared under each: audibility over the
        # whole frame, and the clean-track rule alone.
        meta["labels_broadband"] = V.labels_to_text(V.audible_speech(loud, speech_energy, noise_energy))
        meta["labels_level"] = V.labels_to_text(labels)
        if any("teacher" in spec for spec, _ in chosen):
            meta["labels_teacher"] = V.labels_to_text(taught)
    else:
        meta["labels"] = meta["labels_broadband"] = meta["labels_level"] = V.labels_to_text(labels)
    meta["_rewrote"] = wrote
    return meta


def real_recordings():
    """Debian's voice clips with labels from their own energy: they are close-miked recordings
    with a low noise floor, so frames well above that floor are speech."""
    out = []
    clips = sorted(Path("/usr/share/sounds/alsa").glob("*.wav"))
    speech_dir = Path(os.environ.get("TINDRELOW_SPEECH_CLIPS", Path.home() / ".cache/tindrelow-deps/speech"))
    clips += sorted(p for p in speech_dir.glob("*.wav") if "Wikipedia" in p.name)
    for p in clips:
        x, rate, ch = V.read_wav(p)
        x16 = V.to_whisper_pcm(x, rate, ch)
        if p.name == "Noise.wav":
            none = V.labels_to_text(np.zeros(len(x16) // V.FRAME, np.uint8))
            out.append({"kind": "noise", "file": str(p), "real": True, "snr": None, "labels": none,
                        "labels_level": none, "labels_broadband": none})
            continue
        e = V.frame_energy(x16)
        floor = np.percentile(e, 10)
        lab = ((e > max(e.max() * 10 ** (-40 / 10), floor * 10 ** (15 / 10)))).astype(np.uint8)
        lab = V.fill_gaps(lab, 8)
        text = V.labels_to_text(lab)
        out.append({"kind": "speech", "file": str(p), "real": True, "snr": None, "labels": text, "labels_level": text,
                    "labels_broadband": text})
    return out


def speech_jobs(cfg, utts, out_dir, count):
    """The clip builder's jobs for `count` speech clips: held-out clips cycle through the fixed SNR
    buckets (the set's own "snrs", else HELDOUT_SNRS), training clips draw one each."""
    snrs = cfg.get("snrs", HELDOUT_SNRS)
    return [(i, "speech", cfg, utts, out_dir, snrs[i % len(snrs)] if cfg["held"] else None) for i in range(count)]


def build_clips(pool, jobs):
    """Builds the clips of `jobs`: their manifest entries, and how many audio files were written
    anew."""
    clips = pool.map(build, jobs, chunksize=4)
    return clips, sum(c.pop("_rewrote") for c in clips)


def source_digest():
    h = hashlib.sha256()
    for f in ("vadlib.py", "make_data.py"):
        h.update((Path(__file__).resolve().parent / f).read_bytes())
    return h.hexdigest()[:16]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", required=True, choices=sorted(SETS))
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    cfg = SETS[args.set]
    out_dir = args.out
    stamp = {"set": args.set, "digest": source_digest(), "cfg": cfg}
    manifest = out_dir / "manifest.json"
    if V.manifest_current(manifest, stamp):
        print(f"{args.set}: up to date in {out_dir}")
        return
    out_dir.mkdir(parents=True, exist_ok=True)

    rng = np.random.default_rng(cfg["seed"])
    voices = voice_list(cfg["held"])
    n_utts = max(60, int(cfg["speech"] * 1.3))
    specs = V.utterance_specs(rng, n_utts, voices)
    with multiprocessing.Pool(args.jobs) as pool:
        utts = V.synth_all(specs, pool)
        print(f"{args.set}: {len(utts)} of {len(specs)} utterances synthesized", flush=True)
        jobs = speech_jobs(cfg, utts, out_dir, cfg["speech"])
        base = cfg["speech"]
        for i in range(cfg["noise"]):
            jobs.append((base + i, "noise", cfg, utts, out_dir, None))
        base += cfg["noise"]
        for i in range(cfg["music"]):
            jobs.append((base + i, "music", cfg, utts, out_dir, None))
        clips, rewrote = build_clips(pool, jobs)
    print(f"{args.set}: {rewrote} of {len(clips)} audio files written anew (the rest were already identical)", flush=True)
    if cfg["held"]:
        clips += real_recordings()
    V.write_manifest(manifest, stamp, clips)
    print(f"{args.set}: {len(clips)} clips in {out_dir}")


if __name__ == "__main__":
    main()
