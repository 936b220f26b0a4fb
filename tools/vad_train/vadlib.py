"""Shared pieces of the voice-activity data pipeline: speech synthesis with a cache, noise and
music generators, sox effects, mixing, frame labels, WAV files and the capture path's 16 kHz
conversion.

Everything here is deterministic for a given seed: random choices come from numpy generators
seeded per clip, and the synthesizers (espeak-ng, flite, festival) and sox are deterministic.
Only Debian's /usr/bin/python3 with numpy is needed (no torch), so CI can build the held-out set.
"""

import hashlib
import io
import json
import os
import struct
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np

SR = 16000
FRAME = 256
CACHE = Path(os.environ.get("TINDRELOW_VAD_CACHE", Path.home() / ".cache" / "tindrelow-vad"))

# ---------------------------------------------------------------------------------------------
# WAV files


def read_wav(path):
    """Interleaved float32 samples, rate, channels of a PCM WAV (8/16/24/32 bit) or float WAV."""
    data = Path(path).read_bytes()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    at, fmt, pcm = 12, None, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt ":
            tag, ch, rate, _, block, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, ch, rate, block, bits)
        elif cid == b"data":
            pcm = body
            break
        at += 8 + size + (size & 1)
    if fmt is None or pcm is None:
        raise ValueError(f"{path}: missing fmt or data chunk")
    tag, ch, rate, block, bits = fmt
    pcm = pcm[:len(pcm) // block * block]
    if tag == 3 and bits == 32:
        x = np.frombuffer(pcm, "<f4").astype(np.float32)
    elif tag == 3 and bits == 64:
        x = np.frombuffer(pcm, "<f8").astype(np.float32)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(pcm, "<i2").astype(np.float32) / np.float32(32768)
    elif tag == 1 and bits == 8:
        x = (np.frombuffer(pcm, "u1").astype(np.float32) - 128) / np.float32(128)
    elif tag == 1 and bits == 24:
        b = np.frombuffer(pcm, "u1").reshape(-1, 3).astype(np.int32)
        v = (b[:, 0] << 8) | (b[:, 1] << 16) | (b[:, 2] << 24)
        x = (v >> 8).astype(np.float32) / np.float32(8388608)
    elif tag == 1 and bits == 32:
        x = (np.frombuffer(pcm, "<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
    else:
        raise ValueError(f"{path}: unsupported format {tag}/{bits}")
    return x, rate, ch


def _write_if_changed(path, data):
    """Writes the file unless it already holds exactly these bytes (so its mtime, and the feature
    dump made from it, stay valid). True when it was written."""
    path = Path(path)
    try:
        if path.stat().st_size == len(data) and path.read_bytes() == data:
            return False
    except OSError:
        pass
    tmp = Path(str(path) + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(path)
    return True


def write_wav_f32(path, x, rate):
    x = np.asarray(x, dtype="<f4")
    body = x.tobytes()
    hdr = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE"
    hdr += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 1, rate, rate * 4, 4, 32)
    hdr += b"data" + struct.pack("<I", len(body))
    return _write_if_changed(path, hdr + body)


def quantize16(x):
    return (np.clip(np.round(np.asarray(x, np.float64) * 32768.0), -32768, 32767) / 32768.0).astype(np.float32)


def write_wav_i16(path, x, rate):
    q = np.clip(np.round(np.asarray(x, np.float64) * 32768.0), -32768, 32767).astype("<i2")
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(q.tobytes())
    return _write_if_changed(path, buf.getvalue())


# ---------------------------------------------------------------------------------------------
# The capture path's conversion to 16 kHz mono, step for step in the same float widths:
# channels summed in order and divided in float32; positions in float64; the fraction narrowed
# to float32 before the interpolation.


def to_whisper_pcm(samples, rate, channels):
    c = channels if channels else 1
    x = np.asarray(samples, dtype=np.float32)
    frames = len(x) // c
    x = x[:frames * c].reshape(frames, c)
    acc = np.zeros(frames, dtype=np.float32)
    for ch in range(c):
        acc = (acc + x[:, ch]).astype(np.float32)
    mono = (acc / np.float32(c)).astype(np.float32)
    if rate == 16000:
        return mono
    if frames == 0:
        return mono
    ratio = rate / 16000.0
    out_len = int(frames / ratio)
    pos = np.arange(out_len, dtype=np.float64) * ratio
    k = np.floor(pos)
    lo = np.minimum(k.astype(np.int64), frames - 1)
    hi = np.minimum(k.astype(np.int64) + 1, frames - 1)
    frac = (pos - k).astype(np.float32)
    return ((mono[hi] - mono[lo]) * frac + mono[lo]).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# sox


def sox_array(x, rate, effects, out_rate=None):
    """Runs float32 mono samples through sox effects; returns float32 at out_rate (or rate)."""
    out_rate = out_rate or rate
    cmd = ["sox", "-q", "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", str(rate), "-",
           "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", str(out_rate), "-"] + list(effects)
    r = subprocess.run(cmd, input=np.asarray(x, "<f4").tobytes(), capture_output=True, check=True)
    return np.frombuffer(r.stdout, "<f4").astype(np.float32)


def sox_file(path, rate, effects=()):
    """A WAV file as float32 mono at `rate` (sox's resampler), through optional effects."""
    cmd = ["sox", "-q", str(path), "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", str(rate), "-"]
    cmd += list(effects)
    r = subprocess.run(cmd, capture_output=True, check=True)
    return np.frombuffer(r.stdout, "<f4").astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Speech synthesis

ESPEAK_VARIANTS_SKIP = {"whisper", "whisperf", "Mr serious"}


def espeak_languages():
    out = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True, check=True).stdout
    langs = []
    for line in out.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 2 and parts[1] not in langs:
            langs.append(parts[1])
    return langs


def espeak_variants():
    out = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True, check=True).stdout
    names = []
    for line in out.splitlines()[1:]:
        parts = line.split()
        for p in parts:
            if p.startswith("!v/"):
                name = p[3:]
                if name not in ESPEAK_VARIANTS_SKIP and name not in names:
                    names.append(name)
    return names


FLITE_VOICES = ["kal", "kal16", "awb", "rms", "slt"]
FESTIVAL_VOICES = {  # voice -> Debian package
    "kal_diphone": "festvox-kallpc16k",
    "ked_diphone": "festvox-kdlpc16k",
    "cmu_us_slt_arctic_hts": "festvox-us-slt-hts",
    "lp_diphone": "festvox-italp16k",
    "pc_diphone": "festvox-itapc16k",
}


def festival_voice_installed(voice):
    return any(Path(p).is_dir() for p in
               [f"/usr/share/festival/voices/english/{voice}", f"/usr/share/festival/voices/us/{voice}",
                f"/usr/share/festival/voices/italian/{voice}"])


def tts_key(spec):
    return hashlib.sha1(json.dumps(spec, sort_keys=True).encode()).hexdigest()


def tts_path(spec):
    return CACHE / "tts" / spec["engine"] / (tts_key(spec) + ".wav")


def _good(path):
    try:
        return path.stat().st_size > 44 + 2 * 1600
    except OSError:
        return False


def synth_espeak(spec):
    out = tts_path(spec)
    if _good(out):
        return out
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp.wav")
    voice = spec["voice"] + ("+" + spec["variant"] if spec.get("variant") else "")
    cmd = ["espeak-ng", "-v", voice, "-s", str(spec["speed"]), "-p", str(spec["pitch"]), "-g", str(spec["gap"]),
           "-w", str(tmp), spec["text"]]
    r = subprocess.run(cmd, capture_output=True)
    if r.returncode != 0 or not _good(tmp):
        tmp.unlink(missing_ok=True)
        return None
    tmp.replace(out)
    return out


def synth_flite(spec):
    out = tts_path(spec)
    if _good(out):
        return out
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp.wav")
    cmd = ["flite", "-voice", spec["voice"], "--setf", f"duration_stretch={spec['stretch']}",
           "--setf", f"int_f0_target_mean={spec['f0']}", "-t", spec["text"], "-o", str(tmp)]
    r = subprocess.run(cmd, capture_output=True)
    if r.returncode != 0 or not _good(tmp):
        tmp.unlink(missing_ok=True)
        return None
    tmp.replace(out)
    return out


def synth_festival_batch(specs):
    """Synthesizes many utterances of one festival voice in one festival process."""
    todo = [s for s in specs if not _good(tts_path(s))]
    if not todo:
        return
    voice = todo[0]["voice"]
    lines = [f"(voice_{voice})"]
    tmps = []
    for s in todo:
        p = tts_path(s)
        p.parent.mkdir(parents=True, exist_ok=True)
        tmp = p.with_suffix(".tmp.wav")
        tmps.append((tmp, p))
        text = s["text"].replace("\\", " ").replace('"', " ")
        lines.append(f"(Parameter.set 'Duration_Stretch {s['stretch']})")
        lines.append(f'(utt.save.wave (utt.synth (Utterance Text "{text}")) "{tmp}" \'riff)')
    with tempfile.NamedTemporaryFile("w", suffix=".scm", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        script = f.name
    try:
        subprocess.run(["festival", "-b", script], capture_output=True, timeout=1800)
    finally:
        os.unlink(script)
    for tmp, p in tmps:
        if _good(tmp):
            tmp.replace(p)
        else:
            tmp.unlink(missing_ok=True)


def synth(spec):
    if spec["engine"] == "espeak":
        return synth_espeak(spec)
    if spec["engine"] == "flite":
        return synth_flite(spec)
    p = tts_path(spec)
    return p if _good(p) else None


def synth_all(specs, pool=None):
    """Synthesizes every spec (cached); returns the list of (spec, path) that worked."""
    by_voice = {}
    for s in specs:
        if s["engine"] == "festival":
            by_voice.setdefault(s["voice"], []).append(s)
    rest = [s for s in specs if s["engine"] != "festival"]
    if pool is not None:
        fest_jobs = [pool.apply_async(synth_festival_batch, (v,)) for v in by_voice.values()]
        paths = pool.map(synth, rest, chunksize=16)
        for j in fest_jobs:
            j.get()
    else:
        for v in by_voice.values():
            synth_festival_batch(v)
        paths = [synth(s) for s in rest]
    done = dict(zip([tts_key(s) for s in rest], paths))
    out = []
    for s in specs:
        p = done.get(tts_key(s)) if s["engine"] != "festival" else (tts_path(s) if _good(tts_path(s)) else None)
        if p is not None:
            out.append((s, p))
    return out


# ---------------------------------------------------------------------------------------------
# Texts: dictation-like English sentences, numbers (read in each voice's own language) and
# pseudo-words that each language's rules pronounce.

SUBJECTS = ["the team", "my sister", "our client", "the new manager", "everyone here", "a small dog", "the old man",
            "this project", "the weather", "nobody", "the first draft", "my neighbour", "the last train", "your order", "the committee", "a friend of mine", "the printer", "the kids", "the system",
            "the meeting"]
VERBS = ["will send", "forgot", "has finished", "wants to see", "moved", "is reviewing", "cannot find", "painted",
         "ordered", "described", "rebuilt", "cancelled", "recorded", "carried", "explained", "scheduled", "opened",
         "borrowed", "approved", "mentioned"]
OBJECTS = ["the quarterly report", "a blue umbrella", "three boxes of apples", "the final invoice",
           "the whole garden", "a long letter", "the budget", "every window in the house", "the slides",
           "a cup of coffee", "the broken chair", "the contract", "two tickets", "the kitchen", "our plans",
           "the results", "a new password", "the old photographs", "the schedule", "this paragraph"]
TAILS = ["yesterday", "before lunch", "on Friday", "next week", "as soon as possible", "without telling anyone",
         "in the morning", "after the holidays", "for the second time", "quite slowly", "at the station",
         "by the end of the month", "again", "right away", "last night", "with great care"]
PHRASES = ["Please send me the file by tomorrow.", "Thanks for your message, I will call you back later.",
           "New paragraph.", "Can you check whether the numbers add up?", "Let's meet at half past ten.",
           "I think we should go with the second option.", "Remind me to buy milk and bread.",
           "The quick brown fox jumps over the lazy dog.", "How are you doing today?",
           "Scratch that, I meant the other one.", "Dear Sir or Madam, I am writing to complain.",
           "Open the settings and turn on the microphone.", "Could you repeat that, please?",
           "We are running about fifteen minutes late.", "That sounds like a great idea."]
SYLLABLE_ONSETS = ["", "b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "ch", "sh", "tr",
                   "pl", "kr", "st", "br", "gl"]
SYLLABLE_NUCLEI = ["a", "e", "i", "o", "u", "ai", "ou", "ie", "ea", "y"]
SYLLABLE_CODAS = ["", "", "", "n", "s", "r", "l", "t", "k", "m", "ng"]


def english_sentence(rng):
    if rng.random() < 0.25:
        return str(rng.choice(PHRASES))
    s = f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(OBJECTS)}"
    if rng.random() < 0.7:
        s += " " + str(rng.choice(TAILS))
    if rng.random() < 0.3:
        s += f", and {rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(OBJECTS)}"
    return s[0].upper() + s[1:] + str(rng.choice([".", ".", "?", "!"]))


def number_sentence(rng):
    a, b = int(rng.integers(2, 99)), int(rng.integers(100, 99999))
    forms = [f"{a} {b}.", f"{b}, {a}, {int(rng.integers(1, 31))}.", f"{int(rng.integers(1, 28))}.{int(rng.integers(1, 12))}.{int(rng.integers(1950, 2030))}",
             f"{a} + {int(rng.integers(1, 50))} = {b}", f"{a}:{int(rng.integers(10, 59))}, {b}"]
    return str(rng.choice(forms))


def pseudo_sentence(rng):
    words = []
    for _ in range(int(rng.integers(3, 12))):
        w = "".join(str(rng.choice(SYLLABLE_ONSETS)) + str(rng.choice(SYLLABLE_NUCLEI)) + str(rng.choice(SYLLABLE_CODAS))
                    for _ in range(int(rng.integers(1, 4))))
        words.append(w)
    text = " ".join(words)
    if rng.random() < 0.3:
        cut = int(rng.integers(1, len(words)))
        text = " ".join(words[:cut]) + ", " + " ".join(words[cut:])
    return text + "."


def text_for(rng, english):
    r = rng.random()
    if english:
        return english_sentence(rng) if r < 0.85 else number_sentence(rng)
    if r < 0.55:
        return pseudo_sentence(rng)
    if r < 0.8:
        return number_sentence(rng)
    return english_sentence(rng)


def utterance_specs(rng, count, voices):
    """voices: list of (engine, voice, english?) to draw from."""
    variants = espeak_variants()
    specs = []
    for _ in range(count):
        engine, voice, english = voices[int(rng.integers(len(voices)))]
        text = text_for(rng, english)
        if engine == "espeak":
            specs.append({"engine": "espeak", "voice": voice,
                          "variant": str(rng.choice(variants)) if rng.random() < 0.7 else "",
                          "speed": int(rng.integers(120, 260)), "pitch": int(rng.integers(15, 85)),
                          "gap": int(rng.choice([0, 0, 0, 1, 2, 5])), "text": text})
        elif engine == "flite":
            specs.append({"engine": "flite", "voice": voice, "stretch": round(float(rng.uniform(0.8, 1.35)), 2),
                          "f0": int(rng.integers(90, 220)), "text": text})
        else:
            specs.append({"engine": "festival", "voice": voice, "stretch": round(float(rng.uniform(0.8, 1.3)), 2),
                          "text": text})
    return specs


# ---------------------------------------------------------------------------------------------
# Noise and music, generated at any rate


def _shaped_noise(rng, n, exponent):
    """Noise with power spectrum 1/f^exponent, unit RMS."""
    if n == 0:
        return np.zeros(0, np.float32)
    m = 1 << int(np.ceil(np.log2(max(n, 2))))
    spec = rng.standard_normal(m // 2 + 1) + 1j * rng.standard_normal(m // 2 + 1)
    f = np.arange(m // 2 + 1, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (-exponent / 2.0)
    spec[0] = 0.0
    x = np.fft.irfft(spec, m)[:n]
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def white(rng, n, rate):
    return rng.standard_normal(n).astype(np.float32)


def pink(rng, n, rate):
    return _shaped_noise(rng, n, 1.0)


def brown(rng, n, rate):
    return _shaped_noise(rng, n, 2.0)


def hum(rng, n, rate):
    f0 = float(rng.choice([50.0, 60.0])) * float(rng.uniform(0.995, 1.005))
    t = np.arange(n) / rate
    x = np.zeros(n)
    for h in range(1, int(rng.integers(2, 16))):
        if f0 * h >= rate / 2:
            break
        x += rng.uniform(0.05, 1.0) / h ** rng.uniform(0.3, 1.5) * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.3))
    if rng.random() < 0.5:
        x += 0.05 * white(rng, n, rate)
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def clicks(rng, n, rate):
    x = np.zeros(n)
    per_sec = float(rng.uniform(0.5, 15.0))
    count = rng.poisson(per_sec * n / rate)
    for _ in range(count):
        at = int(rng.integers(0, max(n - 1, 1)))
        length = int(rate * rng.uniform(0.0005, 0.02))
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / max(1.0, length * rng.uniform(0.05, 0.5)))
        if rng.random() < 0.3:
            burst = np.cumsum(burst) * 0.1  # duller thump
        end = min(n, at + length)
        x[at:end] += burst[:end - at] * rng.uniform(0.1, 1.0)
    if rng.random() < 0.3:
        x += 0.01 * rng.standard_normal(n)
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def _note(rng, length, rate, freq, harmonics, rolloff, vibrato):
    t = np.arange(length) / rate
    phase = 2 * np.pi * freq * (t + vibrato[0] / (2 * np.pi * vibrato[1]) * np.sin(2 * np.pi * vibrato[1] * t))
    x = np.zeros(length)
    for h in range(1, harmonics + 1):
        if freq * h >= rate / 2 * 0.95:
            break
        x += np.sin(h * phase) / h ** rolloff
    attack = min(length, max(1, int(rate * rng.uniform(0.003, 0.08))))
    env = np.ones(length)
    env[:attack] = np.linspace(0, 1, attack)
    env *= np.exp(-t * rng.uniform(0.0, 6.0))
    release = min(length, max(1, int(rate * 0.02)))
    env[-release:] *= np.linspace(1, 0, release)
    return x * env


def music(rng, n, rate):
    """Music-like material: melodies and chords of harmonic tones, steady beeps, sweeps and drums."""
    style = rng.random()
    x = np.zeros(n)
    if style < 0.15:  # steady or beeping tones
        freq = float(rng.uniform(200, 3000))
        t = np.arange(n) / rate
        x = np.sin(2 * np.pi * freq * t)
        if rng.random() < 0.6:
            period = rng.uniform(0.2, 1.5)
            x *= (np.mod(t, period) < period * rng.uniform(0.2, 0.8))
    elif style < 0.25:  # sweeps
        t = np.arange(n) / rate
        f_lo, f_hi = sorted(rng.uniform(100, 5000, 2))
        period = rng.uniform(0.3, 3.0)
        f = f_lo + (f_hi - f_lo) * (np.mod(t, period) / period)
        x = np.sin(2 * np.pi * np.cumsum(f) / rate)
    else:
        base = int(rng.integers(36, 72))
        scale = np.array([0, 2, 4, 5, 7, 9, 11, 12, 14, 16])
        harmonics = int(rng.integers(1, 14))
        rolloff = float(rng.uniform(0.4, 2.0))
        vib = (float(rng.uniform(0, 0.006)), float(rng.uniform(4, 7)))
        beat = rng.uniform(0.1, 0.7)
        at = 0
        while at < n:
            dur = int(rate * beat * float(rng.choice([0.5, 1, 1, 2, 3])))
            length = min(n - at, int(dur * rng.uniform(1.0, 1.6)))
            if length <= 0:
                break
            for _ in range(int(rng.integers(1, 4))):
                midi = base + int(rng.choice(scale)) + int(rng.choice([-12, 0, 0, 12]))
                freq = 440.0 * 2 ** ((midi - 69) / 12)
                x[at:at + length] += _note(rng, length, rate, freq, harmonics, rolloff, vib) * rng.uniform(0.3, 1.0)
            at += max(dur, 1)
        if rng.random() < 0.4:  # drums: kicks and noisy hits on the beat
            step = int(rate * beat)
            for pos in range(0, n, max(step, 1)):
                length = min(n - pos, int(rate * 0.15))
                t = np.arange(length) / rate
                if rng.random() < 0.5:
                    hit = np.sin(2 * np.pi * (60 + 90 * np.exp(-t * 30)) * t) * np.exp(-t * 25)
                else:
                    hit = rng.standard_normal(length) * np.exp(-t * 40) * 0.5
                x[pos:pos + length] += hit * rng.uniform(0.3, 1.5)
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


def modulate(rng, x, rate):
    """Slow level changes, like passing traffic or a fan changing speed."""
    t = np.arange(len(x)) / rate
    depth = rng.uniform(0.2, 0.9)
    return (x * (1 - depth * 0.5 * (1 + np.sin(2 * np.pi * rng.uniform(0.05, 1.5) * t + rng.uniform(0, 6.3))))).astype(np.float32)


NOISES = {"white": white, "pink": pink, "brown": brown, "hum": hum, "clicks": clicks, "music": music}


def noise_mix(rng, n, rate, kinds):
    x = np.zeros(n, np.float32)
    for i, kind in enumerate(kinds):
        part = NOISES[kind](rng, n, rate)
        if kind in ("white", "pink", "brown") and rng.random() < 0.3:
            part = modulate(rng, part, rate)
        x += part * (1.0 if i == 0 else rng.uniform(0.1, 0.7))
    return (x / (np.sqrt(np.mean(x * x)) + 1e-12)).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# Labels


def frame_energy(x, frame=FRAME):
    """Mean square of each frame; `frame` samples per frame (768 for a 48 kHz track)."""
    n = len(x) // frame
    f = np.asarray(x[:n * frame], np.float64).reshape(n, frame)
    return np.mean(f * f, axis=1)


# Critical bands (Zwicker) up to 8 kHz: whether speech can be heard in noise is decided band by
# band, since speech and a coloured noise (hum, brown noise, music) fill different bands.
CRITICAL_BANDS_HZ = [0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150,
                     3700, 4400, 5300, 6400, 7700, 8001]


def band_energy(x, frame=FRAME):
    """Each frame's energy in each critical band, [frames, bands], in the units of frame_energy
    (the bands of a frame add up to its mean square, below 8 kHz). `frame` samples per frame
    (768 for a 48 kHz track): the bins are 62.5 Hz apart at either rate."""
    n = len(x) // frame
    f = np.asarray(x[:n * frame], np.float64).reshape(n, frame)
    power = np.abs(np.fft.rfft(f, axis=1)) ** 2 * (2.0 / frame ** 2)
    power[:, 0] /= 2
    if frame % 2 == 0:
        power[:, frame // 2] /= 2
    return _band_sums(power)


def white_band_energy(energy):
    """How a white noise of mean square `energy` at 16 kHz (the rounding of a 16-bit file) falls
    into the critical bands."""
    share = np.ones(FRAME // 2 + 1)
    share[[0, -1]] = 0.5
    return _band_sums(share / share.sum()) * energy


def _band_sums(power):
    """A power spectrum's bins (62.5 Hz apart, on the last axis) summed over each critical band."""
    hz = np.arange(power.shape[-1]) * (SR / FRAME)
    return np.stack([power[..., (hz >= lo) & (hz < hi)].sum(axis=-1)
                     for lo, hi in zip(CRITICAL_BANDS_HZ[:-1], CRITICAL_BANDS_HZ[1:])], axis=-1)


def fill_gaps(labels, max_gap):
    """Non-speech runs of at most max_gap frames between two speech frames become speech."""
    out = labels.copy()
    idx = np.flatnonzero(labels)
    for a, b in zip(idx[:-1], idx[1:]):
        if 1 < b - a <= max_gap + 1:
            out[a + 1:b] = 1
    return out


def speech_labels(clean, rel_db=-45.0, floor=1e-9, max_gap=8):
    """Speech frames of a clean speech track: energy within rel_db of its loudest frame (and above
    an absolute floor), with gaps of at most max_gap frames (128 ms) inside words closed."""
    e = frame_energy(clean)
    if len(e) == 0 or e.max() <= floor:
        return np.zeros(len(e), np.uint8)
    lab = ((e > e.max() * 10 ** (rel_db / 10)) & (e > floor)).astype(np.uint8)
    return fill_gaps(lab, max_gap)


# Rounding to 16 bits adds noise of a twelfth of a step squared: the floor of a 16-bit recording.
QUANTIZATION_ENERGY = (1.0 / 32768.0) ** 2 / 12.0

# How far the clean speech may lie below the noise and still count as heard, in dB. 0: in at
# least one critical band of the frame the speech must be at least as strong as the noise in that
# band, so that band as recorded is at least 3 dB louder than its noise alone would be; below
# that, the speech changes the band less than the noise's own frame-to-frame fluctuation does. It
# is the local criterion of an ideal binary mask (a time-frequency unit is speech when its local
# SNR is at least 0 dB), reduced to frames: a frame is speech when it holds such a unit. Chosen
# once, not tuned.
AUDIBLE_MARGIN_DB = 0.0


def audible_speech(loud, speech_energy, noise_energy, margin_db=AUDIBLE_MARGIN_DB, max_gap=8):
    """Speech labels of a mixed clip: frames whose clean speech is loud enough within its own
    utterance (`loud`, the clean-track rule before gaps are closed) and no more than margin_db
    below the noise in the same frame, in at least one band; then gaps of at most max_gap frames
    closed, as for the clean track. Energies are per-frame mean squares at the clip's final level,
    [frames] (the whole frame as one band) or [frames, bands]."""
    n = min(len(loud), len(speech_energy), len(noise_energy))
    s = np.asarray(speech_energy[:n]).reshape(n, -1)
    z = np.asarray(noise_energy[:n]).reshape(n, -1)
    heard = ((s > 0) & (s >= z * 10 ** (-margin_db / 10))).any(axis=1)
    out = np.zeros(len(loud), np.uint8)
    out[:n] = (loud[:n] > 0) & heard
    return fill_gaps(out, max_gap)


def teacher_labels(labels, teacher):
    """A recorded utterance's energy labels together with a teacher's view of the same clean
    recording (Silero VAD v5's probabilities, one per frame): where a run the teacher voices
    overlaps or touches labelled speech, the run is labelled speech too. The teacher never removes
    speech and never starts a run alone. On recorded voices the two disagree in three ways (round
    thirteen of the training notes): the teacher dips in the short pauses inside a sentence that
    the labels close, it misses shouted, moaned and processed exclamations whole although they are
    loud, and it starts about one frame later, hearing 512-sample chunks; it hears almost nothing
    the labels miss, so this adds a frame or two at some word edges."""
    labels = np.asarray(labels, np.uint8)
    said = np.zeros(len(labels), bool)
    t = np.asarray(teacher[:len(labels)]) > 0.5
    said[:len(t)] = t
    out = labels.copy()
    idx = np.flatnonzero(np.diff(np.concatenate([[0], said.astype(np.int8), [0]])))
    for a, b in zip(idx[0::2], idx[1::2]):
        if labels[max(0, a - 1):b + 1].any():
            out[a:b] = 1
    return out


def labels_to_text(lab):
    return "".join("1" if v else "0" for v in lab)


def labels_from_text(text):
    return np.frombuffer(text.encode(), np.uint8) - ord("0")


# A set's folder holds its clips and a manifest stamped with what built them; a set whose stamp
# matches is left as it is.
def manifest_current(manifest, stamp):
    try:
        return manifest.exists() and json.loads(manifest.read_text()).get("stamp") == stamp
    except ValueError:
        return False


def write_manifest(manifest, stamp, clips):
    tmp = manifest.with_suffix(".tmp")
    tmp.write_text(json.dumps({"stamp": stamp, "clips": clips}, indent=0))
    tmp.replace(manifest)
