#!/usr/bin/python3
"""Builds speech clips from real voices, each recorded by a person. Synthetic voices never hold a
vowel or round off a word the way a person does. Four families of recordings are used:

- "words": the words, letters and syllables that Debian's ktuberling-data and klettres-data
  packages ship (one or a few speakers per language, about 1.2 hours, mostly single words);
- "prompts": the telephone prompts of Debian's asterisk sound packages, whole phrases and
  sentences read by eight professional speakers (about 3 hours of continuous speech; five
  voices at 16 kHz in G.722, three at 8 kHz);
- "dialogs": the spoken dialogs of Debian's fillets-ng-data-cs and fillets-ng-data-nl packages,
  a game's lines acted by its Czech and its Dutch cast (about 3.4 hours at 22 kHz), for training
  only;
- "voices": the sentences read for tuxpaint-stamps-default (one reader per language, about 20
  minutes each, in six languages only, see READ_LANGUAGES) and the exclamations of the fifteen
  voice packs of hedgewars-data (about a minute each), split by whole languages and packs into
  training, validation and held-out speakers. Their labels also hear a second opinion, Silero VAD
  v5 run on the clean utterance (see `teacher_labels`).

    make_real.py --set train|heldout|prompts-train|prompts-heldout|dialogs-train|voices-train|
                       voices-valid|voices-heldout --out DIR [--count N] [--jobs N]

Whole languages (words) or voices (prompts) are kept out of training (HELD) and make the held-out
sets, which are judged like the main held-out set (SNR buckets, 16-bit WAVs at 16 or 48 kHz) but
are not part of CI's check. Each recording is first cleaned of its own room noise: frames well
above its noise floor (15 dB over its quietest 48 ms, and no more than 40 dB under its loudest
frame), with 5 ms ramps inside them, are kept and the rest is set to silence; files less than
25 dB above their floor are left out. Recordings of one speaker, with short gaps, then make one
utterance, and make_data.py's own clip builder mixes, levels, filters and labels them as it does
synthetic speech, so the labels follow the cleaned track.
"""

import argparse
import hashlib
import multiprocessing
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_data as D  # noqa: E402
import vadlib as V  # noqa: E402

SOURCES = {"words": [Path("/usr/share/ktuberling/sounds"), Path("/usr/share/klettres")],
           "prompts": [Path("/usr/share/asterisk/sounds")],
           "dialogs": [Path("/usr/share/games/fillets-ng/sound")]}
PACKAGES = {"words": "ktuberling-data and klettres-data",
            "prompts": "the asterisk-core-sounds-*-g722 and asterisk-prompt-* packages",
            "dialogs": "fillets-ng-data-cs and fillets-ng-data-nl",
            "voices": "tuxpaint-stamps-default and hedgewars-data"}
HELD = {"words": {"de", "en", "en_GB", "it", "sl", "hu"}, "prompts": {"fr_CA_f_June"}, "dialogs": set()}
# A recording that ships in several encodings is read once, in the first of these (G.722 is the
# wideband one).
ENCODINGS = {"words": (".ogg",), "prompts": (".g722", ".wav", ".gsm"), "dialogs": (".ogg",)}

# The dialogs lie in a folder per scene and, inside it, per language: the language folder names
# the cast. Only the Czech and Dutch folders hold speech; the English ones (of fillets-ng-data)
# hold mostly the game's sound effects, and the shared folders hold nothing else.
CASTS = {"dialogs": {"cs", "nl"}}

# The read sentences of tuxpaint-stamps-default, one reader per language: only these six
# languages are ever opened, each wholly in one part. The package's other languages and its plain
# English "_desc.ogg" files are kept for a check outside this project: the pattern below, the only
# way a file of that package is found, can match nothing else.
READ_ROOT = Path("/usr/share/tuxpaint/stamps")
READ_LANGUAGES = {"fr": "train", "ru": "train", "es": "train", "ro": "valid", "ca": "heldout", "bg": "heldout"}
READ_FILE = re.compile(r"_desc_(" + "|".join(sorted(READ_LANGUAGES)) + r")\.ogg")
# The voice packs of hedgewars-data, short exclamations by one speaker each, each pack wholly in
# one part (the rest train).
EXCLAIM_ROOT = Path("/usr/share/games/hedgewars/Data/Sounds/voices")
EXCLAIM_PACKS = {"Classic": "heldout", "Mobster": "heldout", "Singer": "heldout", "Surfer": "heldout",
                 "HillBilly": "valid", "Pirate": "valid"}
# Every pack also holds effort sounds, not words: cries of pain, grunts of a jump or a punch, a
# laugh, a cough, a moan, a hum. Nobody dictates them, and whether they are speech is no question
# a detector for dictation must answer, so they are left out.
EXCLAIM_NON_WORDS = re.compile(r"(Ow|Ooff|Jump|Firepunch|Laugh|Hmm|PoisonMoan|PoisonCough)[0-9]*\.ogg")


def voice_recordings(part):
    """(speaker, path) of the read sentences and exclamations of one part (train, valid,
    heldout)."""
    out = []
    for p in sorted(READ_ROOT.rglob("*_desc_*.ogg")) if READ_ROOT.is_dir() else []:
        m = READ_FILE.fullmatch(p.name[p.name.rindex("_desc_"):])
        if m and READ_LANGUAGES[m.group(1)] == part:
            out.append(("tuxpaint:" + m.group(1), p))
    for pack in sorted(d for d in EXCLAIM_ROOT.iterdir() if d.is_dir()) if EXCLAIM_ROOT.is_dir() else []:
        if EXCLAIM_PACKS.get(pack.name, "train") == part:
            out += [("hedgewars:" + pack.name, p) for p in sorted(pack.glob("*.ogg"))
                    if not EXCLAIM_NON_WORDS.fullmatch(p.name)]
    return out


# parts: how many recordings one utterance strings together (at least, fewer than).
SETS = {
    "train": dict(seed=7707, speech=1500, held=False, p48=0.3, source="words", parts=[1, 6]),
    "heldout": dict(seed=8808, speech=140, held=True, p48=0.3, source="words", parts=[1, 6]),
    "prompts-train": dict(seed=7717, speech=1500, held=False, p48=0.3, source="prompts", parts=[1, 4]),
    "prompts-heldout": dict(seed=8818, speech=140, held=True, p48=0.3, source="prompts", parts=[1, 4]),
    "dialogs-train": dict(seed=7727, speech=1500, held=False, p48=0.3, source="dialogs", parts=[1, 5]),
    "voices-train": dict(seed=7737, speech=1500, held=False, p48=0.3, source="voices", part="train", parts=[1, 4]),
    # Validation and held-out clips of recorded voices are judged as users hear them: clean, at 20
    # and at 10 dB SNR.
    "voices-valid": dict(seed=8828, speech=150, held=True, p48=0.3, source="voices", part="valid", parts=[1, 4],
                         snrs=["clean", 20, 10]),
    "voices-heldout": dict(seed=8838, speech=300, held=True, p48=0.3, source="voices", part="heldout", parts=[1, 4],
                           snrs=["clean", 20, 10]),
}


def recordings(source, held):
    """(speaker, path) of every recording of a family: its held-out speakers or the others. The
    speaker is the first folder under the family's root (a language, or a prompt voice), or for
    the dialogs the cast's language folder; folders that are only links to another voice's are
    not followed."""
    if source == "voices":
        raise ValueError("the voices family is split in three parts: use voice_recordings")
    out = []
    for root in SOURCES[source]:
        these, found = [], {}
        for top, _, files in os.walk(root):
            for f in files:
                p = Path(top) / f
                if p.suffix in ENCODINGS[source] and p.parent != root:
                    found.setdefault(p.with_suffix(""), []).append(p)
        for paths in found.values():
            p = min(paths, key=lambda q: ENCODINGS[source].index(q.suffix))
            if source in CASTS:
                speaker = p.parent.name
                if speaker not in CASTS[source]:
                    continue
            else:
                speaker = p.relative_to(root).parts[0]
            if (speaker in HELD[source]) == held:
                these.append((speaker, p))
        out += sorted(these, key=lambda r: r[1])
    return out


def decoded(path):
    """A recording as float32 mono at 48 kHz. sox reads what it can; G.722, which it cannot,
    is decoded by ffmpeg at its own 16 kHz and then resampled by sox like the rest."""
    if path.suffix == ".g722":
        r = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", str(path), "-f", "f32le", "-ac", "1",
                            "-ar", "16000", "-"], capture_output=True, check=True)
        return V.sox_array(np.frombuffer(r.stdout, "<f4"), 16000, [], out_rate=48000)
    return V.sox_file(path, 48000)


def cleaned(path):
    """The recording at 48 kHz with everything but its speech set to silence, leading and
    trailing silence removed; None when nothing in it stands above its floor."""
    x48 = decoded(path)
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
    """One utterance: a few cleaned recordings of one speaker, 0.05 to 0.6 s apart, written as a
    48 kHz float WAV in the cache."""
    idx, seed, speaker, paths, out_dir = job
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
    return {"engine": "real", "voice": speaker}, path


def with_teacher(utts, tool, model, utt_dir):
    """The utterances with Silero VAD v5's frame probabilities on each clean utterance, which the
    clip builder weighs against the energy labels (vadlib.teacher_labels)."""
    for f in (tool, model):
        if not f.exists():
            sys.exit(f"{f}: missing (build silero_probs with scripts/build.sh; the model comes with scripts/deps.sh --train)")
    lst = utt_dir / "teacher.list"
    todo = [(path, path.with_suffix(".silero.f32")) for _, path in utts]
    stale = [f"{w}\t{t}" for w, t in todo if not t.exists() or t.stat().st_mtime < w.stat().st_mtime]
    if stale:
        lst.write_text("\n".join(stale) + "\n")
        subprocess.run([str(tool), str(model), str(lst)], check=True, stdout=subprocess.DEVNULL)
    return [(dict(spec, teacher=str(t)), path) for (spec, path), (_, t) in zip(utts, todo)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", required=True, choices=sorted(SETS))
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--count", type=int, default=0, help="speech clips (0: the set's own number)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--silero-tool", type=Path, default=HERE.parent.parent / "build/tools/vad_reference/silero_probs",
                    help="a build's silero_probs, which runs the teacher on the voices family's clean utterances")
    ap.add_argument("--silero-model", type=Path,
                    default=Path(os.environ.get("TINDRELOW_DEPS", Path.home() / ".cache/tindrelow-deps"))
                    / "silero-vad/silero_vad_v5.onnx", help="Silero VAD v5's ONNX file (scripts/deps.sh --train)")
    args = ap.parse_args()
    cfg = dict(SETS[args.set])
    if args.count:
        cfg["speech"] = args.count
    found = voice_recordings(cfg["part"]) if cfg["source"] == "voices" else recordings(cfg["source"], cfg["held"])
    if not found:
        sys.exit(f"no recordings: install {PACKAGES[cfg['source']]} (scripts/deps.sh --train)")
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
    by_speaker = {}
    for speaker, p in found:
        by_speaker.setdefault(speaker, []).append(p)
    speakers = sorted(by_speaker)
    # Speakers weigh by the square root of their number of recordings, so that one large
    # language (a few hundred syllables) does not make up most of the set.
    weights = np.sqrt([len(by_speaker[s]) for s in speakers])
    weights /= weights.sum()
    jobs = []
    for i in range(int(cfg["speech"] * 1.3)):
        speaker = speakers[int(rng.choice(len(speakers), p=weights))]
        pool_ = by_speaker[speaker]
        picks = [pool_[int(rng.integers(len(pool_)))] for _ in range(int(rng.integers(*cfg["parts"])))]
        jobs.append((i, cfg["seed"], speaker, picks, utt_dir))
    with multiprocessing.Pool(args.jobs) as pool:
        utts = [u for u in pool.map(utterance, jobs, chunksize=8) if u is not None]
        print(f"real {args.set}: {len(utts)} utterances from {len(found)} recordings by {len(speakers)} speakers",
              flush=True)
        if cfg["source"] == "voices":
            utts = with_teacher(utts, args.silero_tool, args.silero_model, utt_dir)
        clips, _ = D.build_clips(pool, D.speech_jobs(cfg, utts, args.out, cfg["speech"]))
    V.write_manifest(manifest, stamp, clips)
    print(f"real {args.set}: {len(clips)} clips in {args.out}")


if __name__ == "__main__":
    main()
