#!/usr/bin/python3
"""Trains the voice-activity predictor and writes its parameter table as a C++ source file,
together with golden outputs that the unit tests compare against the C++ forward pass.

    train.py --features BUILD/tools/vad_train/vad_features [--epochs N] [--jobs N]

Needs Debian's python3-torch (scripts/deps.sh --train). Steps: build (or reuse) the training and
validation sets under ~/.cache/tindrelow-vad/sets, dump their features with the detector's own
front end, train the exact forward pass of the network (seeded, 4 threads at most), keep the epoch
with the best validation score, and export. A run takes about half an hour on 4 cores.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

# The network's matrices are small: OpenBLAS's own thread pool (one thread per core by default)
# only fights torch's threads and makes every product many times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))
import vadlib as V  # noqa: E402

SEED = 20240611
TABLE = ROOT / "voice_activity" / "default_predictor_parameters.cpp"
GOLDEN = ROOT / "tests" / "vad" / "data" / "predictor_golden.json"
SHAPES = [("g", (40,)), ("k", (3, 3)), ("a", (16,)), ("b", (16,)), ("d2", (16, 3)), ("p2", (16, 16)), ("c2", (16,)),
          ("d3", (16, 3)), ("p3", (16, 16)), ("c3", (16,)), ("u1", (128, 80)), ("u2", (128, 64)), ("v", (128,))]
PARAMETER_COUNT = 19281
# Optional bounds on every weight (--caps), applied after each step. With truncated gradients
# they were needed to keep training from blowing up; with the exact gradient over whole clips they
# are not, and they only pin weights against their bounds while Adam keeps pushing.
CAPS = {"g": 3.0, "k": 1.5, "a": 2.0, "b": 2.0, "d2": 2.0, "p2": 1.0, "c2": 1.0, "d3": 2.0, "p3": 1.0, "c3": 1.0,
        "u1": 0.5, "u2": 0.5, "v": 1.0}


# ---------------------------------------------------------------------------------------------
# Data


def build_set(script, name, jobs, *options):
    """Runs one of the set builders (make_data.py, make_music.py, make_voiced.py, make_real.py)
    into the cache's folder `name`; it leaves a set that is up to date as it is."""
    out = V.CACHE / "sets" / name
    subprocess.run([sys.executable, str(HERE / script), *options, "--out", str(out), "--jobs", str(jobs)], check=True)
    return out


def dump_features(set_dir, tool, synthetic_only=False, fresh=False):
    """The set's clips with their feature rows. With `fresh`, speech clips also get the first two
    rows a detector reset at each of their frames computes (vad_features --fresh), with which
    `evaluate` restarts the detector at every pause cut as the partial loop does."""
    manifest = json.loads((set_dir / "manifest.json").read_text())
    if synthetic_only:  # the real recordings of the held-out set live outside the cache
        manifest["clips"] = [c for c in manifest["clips"] if not c.get("real")]
    for suffix, options, wanted in ((".f32", [], lambda c: True),
                                    (".fresh.f32", ["--fresh"], lambda c: fresh and c["kind"] == "speech")):
        todo = []
        for c in manifest["clips"]:
            wav = set_dir / c["file"]
            f32 = wav.with_suffix(suffix)
            if wanted(c) and (not f32.exists() or f32.stat().st_mtime < wav.stat().st_mtime):
                todo.append(f"{wav}\t{f32}")
        if todo:
            lst = set_dir / "features.list"
            lst.write_text("\n".join(todo) + "\n")
            subprocess.run([str(tool), *options, str(lst)], check=True)
    clips = []
    for c in manifest["clips"]:
        feats = np.fromfile(set_dir / Path(c["file"]).with_suffix(".f32"), dtype="<f4").reshape(-1, 40)
        labels = V.labels_from_text(c["labels"]).astype(np.float32)
        n = min(len(feats), len(labels))
        level = V.labels_from_text(c.get("labels_level", c["labels"])).astype(np.float32)
        n = min(n, len(level))
        clips.append({"features": feats[:n], "labels": labels[:n], "level": level[:n], "kind": c["kind"],
                      "snr": c.get("snr"), "file": c["file"], "voices": c.get("voices", []),
                      "noise": c.get("noise", ""), "band": c.get("band", "")})
        if "labels_teacher" in c:  # Silero's own view of a recorded clip, for diagnose.py
            clips[-1]["teacher"] = V.labels_from_text(c["labels_teacher"]).astype(np.float32)[:n]
        if fresh and c["kind"] == "speech":
            rows = np.fromfile(set_dir / Path(c["file"]).with_suffix(".fresh.f32"), dtype="<f4")
            clips[-1]["fresh"] = rows.reshape(-1, 2, 40)[:n]
    return clips


def runs(mask):
    """[first, end) of each run of true frames."""
    edges = np.flatnonzero(np.diff(np.concatenate([[0], np.asarray(mask).astype(np.int8), [0]])))
    return list(zip(edges[0::2], edges[1::2]))


def edge_weights(labels, onset, offset, release=1.0):
    """Per-frame loss weights of one clip's speech frames: the first ONSET_FRAMES of each speech
    run and its last OFFSET_FRAMES weigh more. Trimming keeps only 12 frames before the first
    voiced frame and 8 after the last, and a pause cut needs 44 unvoiced frames in a row, so a
    detector that is slow to start or quick to stop costs far more than its share of frames."""
    w = np.ones(len(labels), np.float32)
    if onset == 1.0 and offset == 1.0 and release == 1.0:
        return w
    speech = runs(labels > 0.5)
    for start, end in speech:
        w[start:min(end, start + ONSET_FRAMES)] = np.maximum(w[start:min(end, start + ONSET_FRAMES)], onset)
        w[max(start, end - OFFSET_FRAMES):end] = np.maximum(w[max(start, end - OFFSET_FRAMES):end], offset)
    # The non-speech frames just after each run: a detector that holds on past the speech voices
    # them, the commonest false positive. The first RELEASE_GRACE frames are left alone: a short
    # hold makes up for a late start after a pause, so that a 0.7 s pause cut does not open
    # inside an utterance whose pause is just under 0.7 s.
    for start, end in speech:
        after = np.arange(end + RELEASE_GRACE, min(len(w), end + RELEASE_GRACE + RELEASE_FRAMES))
        after = after[labels[after] < 0.5]
        w[after] = np.maximum(w[after], release)
    return w


ONSET_FRAMES = 12
OFFSET_FRAMES = 8
RELEASE_GRACE, RELEASE_FRAMES = 2, 10
WINDOW_STEP = 8  # frames between the starts of successive pause-cut-long windows


def windows(c):
    """Spans of one clip in which at least one frame must be voiced (target 1) or none may be
    (target 0), as rows (start, end, target), end exclusive. Frame losses count a word missed
    whole as a few wrong frames; trimming and pause cuts count it as a failed clip. So, in speech
    clips: the first LEAD_FRAMES + 1 from the first speech frame and the last TAIL_FRAMES + 1 up to
    the last (what trimming needs), and every pause-cut-long window of an utterance that holds
    labelled speech (what a pause cut needs). In noise and music clips every such window must
    stay silent."""
    n = len(c["labels"])
    rows = []
    if c["kind"] != "speech":
        for s in range(0, max(1, n - PAUSE_CUT_FRAMES + 1), WINDOW_STEP):
            rows.append((s, min(n, s + PAUSE_CUT_FRAMES), 0))
        return np.array(rows, np.int64).reshape(-1, 3)
    speech = np.flatnonzero(c["labels"] > 0.5)
    if not len(speech):
        return np.zeros((0, 3), np.int64)
    rows.append((speech[0], min(n, speech[0] + LEAD_FRAMES + 1), 1))
    rows.append((max(0, speech[-1] - TAIL_FRAMES), speech[-1] + 1, 1))
    cum = np.concatenate([[0], np.cumsum(c["labels"] > 0.5)])
    for a, b in utterances(c["labels"]):
        for s in range(a, max(a + 1, b - PAUSE_CUT_FRAMES + 2), WINDOW_STEP):
            e = min(b + 1, s + PAUSE_CUT_FRAMES)
            if cum[e] > cum[s]:
                rows.append((s, e, 1))
    return np.array(rows, np.int64).reshape(-1, 3)


def start_set(sources, name, count, offsets, seed, anywhere=False):
    """A set of speech clips cut, as audio, to begin `offsets` frames (a range, both ends included)
    from their first speech frame: recordings that start just before or inside their first word,
    as when the user speaks as the key goes down. Every made clip has silence before its first
    word, and a detector that never saw otherwise learns to wait out the first few hundred
    milliseconds of a recording. The cut is made in the audio, so the detector's first frames see
    what a recording's first frames see (zeros in the window and in the older feature rows).
    `count` clips drawn from the speech clips of the `sources` set folders, or every one of them
    in order when `count` is 0. With `anywhere` the cut falls on any frame of the clip instead,
    where a detector reset by a pause cut goes on: in a pause as often as in speech."""
    out = V.CACHE / "sets" / name
    out.mkdir(parents=True, exist_ok=True)
    manifests = [json.loads((d / "manifest.json").read_text()) for d in sources]
    # Only the sets that hold speech are cut from (and stamped), so that adding a set of negatives
    # leaves the cut clips as they are.
    sources, manifests = zip(*[(d, m) for d, m in zip(sources, manifests)
                               if any(c["kind"] == "speech" for c in m["clips"])])
    stamp = {"set": name, "count": count, "offsets": list(offsets), "seed": seed,
             "sources": [[d.name, m["stamp"]] for d, m in zip(sources, manifests)]}
    if anywhere:
        stamp["anywhere"] = True
    manifest = out / "manifest.json"
    if V.manifest_current(manifest, stamp):
        print(f"{name}: up to date in {out}", flush=True)
        return out
    # The recordings a held-out set lists from outside the cache (alsa's) are judged apart.
    pool = [(d, c) for d, m in zip(sources, manifests) for c in m["clips"]
            if c["kind"] == "speech" and "1" in c["labels"] and not c.get("real")]
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(pool), size=count, replace=count > len(pool)) if count else range(len(pool))
    clips = []
    for i in picks:
        d, c = pool[int(i)]
        if anywhere:
            at = int(rng.integers(0, max(1, len(c["labels"]) - PAUSE_CUT_FRAMES)))
        else:
            at = max(0, c["labels"].index("1") + int(rng.integers(offsets[0], offsets[1] + 1)))
        if len(c["labels"]) - at < PAUSE_CUT_FRAMES:
            continue
        x, rate, channels = V.read_wav(d / c["file"])
        if channels != 1:
            raise SystemExit(f"{d / c['file']}: the set builders write mono clips")
        entry = {k: v[at:] if k.startswith("labels") else v for k, v in c.items()}
        entry.update(file=f"start{len(clips):05d}.wav", cut_from=f"{d.name}/{c['file']}@{at}")
        V.write_wav_f32(out / entry["file"], x[at * V.FRAME * rate // V.SR:], rate)
        clips.append(entry)
    V.write_manifest(manifest, stamp, clips)
    print(f"{name}: {len(clips)} clips in {out}", flush=True)
    return out


def recorded_share(clips, share, at_random, draw=0):
    """The training clips with fewer recorded voices in them, which asks whether what the held-out
    recorded voices need is more speakers or more hours of the same ones: the clips whose recorded
    speakers all lie in `share` of the speakers (drawn at random), or, with `at_random`, as many
    recorded clips drawn from all speakers (the same amount of recorded speech). Clips cut from a
    recorded clip count as recorded; clips with no recorded voice all stay."""
    speakers = [{v for v in c["voices"] if v.startswith("real:")} for c in clips]
    everyone = sorted(set().union(*speakers))
    seed = SEED + 5 + 2 * draw
    order = np.random.default_rng(seed).permutation(len(everyone))
    kept = {everyone[i] for i in order[:int(round(share * len(everyone)))]}
    recorded = [i for i, s in enumerate(speakers) if s]
    chosen = [i for i in recorded if speakers[i] <= kept]
    if at_random:
        pick = np.random.default_rng(seed + 1).choice(len(recorded), size=len(chosen), replace=False)
        chosen = [recorded[int(i)] for i in pick]
    chosen = set(chosen)
    print(f"recorded voices: {len(chosen)} of {len(recorded)} clips kept, "
          + (f"drawn from all {len(everyone)} speakers" if at_random
             else f"those of {len(kept)} of {len(everyone)} speakers: {', '.join(sorted(kept)) or 'none'}"), flush=True)
    return [c for i, (c, s) in enumerate(zip(clips, speakers)) if not s or i in chosen]


def batches(clips, size, rng, weights):
    """Training batches: padded batches of whole clips of similar length, each run from the zero
    state as the detector runs a recording, in random order. `weights`: background clip weight,
    weight of speech frames, onset and offset emphasis. Lengths are jittered by up to 10 % so that
    batches are not the same clips every epoch."""
    jitter = rng.uniform(0.9, 1.1, len(clips))
    order = sorted(range(len(clips)), key=lambda i: len(clips[i]["labels"]) * jitter[i])
    groups = [order[i:i + size] for i in range(0, len(order), size)]
    rng.shuffle(groups)
    for g in groups:
        t = max(len(clips[i]["labels"]) for i in g)
        x = np.zeros((len(g), t, 40), np.float32)
        y = np.zeros((len(g), t), np.float32)
        w = np.zeros((len(g), t), np.float32)
        bg = np.zeros(len(g), bool)
        spans = []
        for row, i in enumerate(g):
            c = clips[i]
            n = len(c["labels"])
            x[row, :n] = c["features"]
            # Padding repeats the last row so normalisation stays finite; it carries no weight.
            x[row, n:] = c["features"][-1]
            y[row, :n] = c.get("target", c["labels"])
            bg[row] = c["kind"] != "speech"
            if bg[row]:
                # Noise- and music-only clips weigh more: voiced frames there are what users notice.
                w[row, :n] = weights["music" if c["kind"] == "music" else "background"]
            else:
                w[row, :n] = np.where(c["labels"] > 0.5, weights["speech"], 1.0) * c["edges"]
                # Frames whose clean speech is there but buried under the noise: neither taught to
                # voice them nor to drop them, at a weight of --buried-weight.
                buried = (c["level"] > 0.5) & (c["labels"] < 0.5)
                w[row, :n][buried] *= weights["buried"]
            if "windows" in c and len(c["windows"]):
                spans.append(np.column_stack([c["windows"][:, 0] + row * t, c["windows"]]))
        spans = np.concatenate(spans) if spans else np.zeros((0, 4), np.int64)
        yield torch.from_numpy(x), torch.from_numpy(y), torch.from_numpy(w), bg, spans


def window_losses(logits, spans):
    """Mean loss of the spans that must hold a voiced frame and of those that must hold none, on
    each span's largest logit."""
    if not len(spans):
        return logits.new_zeros(()), logits.new_zeros(())
    width = int((spans[:, 2] - spans[:, 1]).max())
    offs = np.arange(width)
    idx = spans[:, :1] + offs[None, :]
    valid = offs[None, :] < (spans[:, 2] - spans[:, 1])[:, None]
    flat = logits.reshape(-1)
    vals = flat[torch.from_numpy(np.where(valid, idx, 0))].masked_fill(torch.from_numpy(~valid), -1e9)
    peak = vals.max(dim=1).values
    must = torch.from_numpy(spans[:, 3] == 1)
    zero = logits.new_zeros(())
    voiced = F.softplus(-peak[must]).mean() if must.any() else zero
    silent = F.softplus(peak[~must]).mean() if (~must).any() else zero
    return voiced, silent


# ---------------------------------------------------------------------------------------------
# The network, exactly as the detector computes it


class HardGate(torch.autograd.Function):
    """min(1, max(0, x)) forward. Below 0 a gradient of slope `leak` still flows (0 gives the
    true gradient), so a unit whose gate starts closed can learn to open it; above 1 none does, as
    in the true function: a leak there keeps asking for ever larger pre-activations and drives
    the whole network to blow up."""

    leak = 0.0

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x.clamp(0.0, 1.0)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        slope = torch.where(x < 0, torch.full_like(x, HardGate.leak), (x < 1).to(x.dtype))
        return grad * slope


class LinearScan(torch.autograd.Function):
    """h_t = a_t h_(t-1) + b_t from h_(-1) = 0, on time-major (T, B, H) tensors, with a
    hand-written backward pass: a step-by-step autograd graph would be far slower. Both passes
    are exact over the whole sequence unless `horizon` truncates the backward pass."""

    @staticmethod
    def forward(ctx, a, b):
        h = torch.empty_like(b)
        prev = torch.zeros_like(b[0])
        for t in range(b.shape[0]):
            prev = torch.addcmul(b[t], a[t], prev)
            h[t] = prev
        ctx.save_for_backward(a, h)
        return h

    # 0: the exact gradient through the whole clip. N > 0 cuts the backward pass at every N-th
    # step (truncated backpropagation through time). Truncation was once used to tame training,
    # but it is a biased gradient: a unit whose gate stays closed holds its value for hundreds of
    # frames, and a gradient that stops after N of them never sees what holding costs later, so
    # the loss it descends is not the detector's and training drifts off (the loss rose after a
    # few epochs while the rate decayed).
    horizon = 0

    @staticmethod
    def backward(ctx, grad):
        a, h = ctx.saved_tensors
        grad = grad.contiguous()
        steps = grad.shape[0]
        gb = torch.empty_like(grad)
        acc = torch.zeros_like(grad[0])
        for t in range(steps - 1, -1, -1):
            carry = t + 1 < steps and (LinearScan.horizon == 0 or (t + 1) % LinearScan.horizon != 0)
            acc = grad[t] + acc * a[t + 1] if carry else grad[t]
            gb[t] = acc
        prev = torch.cat([torch.zeros_like(h[:1]), h[:-1]], dim=0)
        return gb * prev, gb


def rms(f):
    """The root-mean-square of each feature row of (B, T, 40), which normalisation divides by."""
    return torch.sqrt(torch.mean(f * f, dim=-1, keepdim=True))


def three_rows(n):
    """The detector's three feature rows of each frame of (B, T, 40), oldest first: zeros before
    a recording's first frame, as in a fresh detector. Sequences of one or two frames (a detector
    reset by a pause cut just before a clip's end) get them too."""
    steps = n.shape[1]
    padded = torch.cat([torch.zeros_like(n[:, :1]).expand(-1, 2, -1), n], dim=1)
    return [padded[:, :steps], padded[:, 1:steps + 1], n]


class Net(torch.nn.Module):
    def __init__(self, gen):
        super().__init__()

        def p(shape, scale, offset=0.0):
            return torch.nn.Parameter(torch.randn(shape, generator=gen) * scale + offset)

        self.g = torch.nn.Parameter(torch.ones(40))
        self.k = p((3, 3), 0.4)
        self.a = p((16,), 0.5)
        self.b = p((16,), 0.1, 0.1)
        self.d2 = p((16, 3), 0.5)
        self.p2 = p((16, 16), 0.3)
        self.c2 = p((16,), 0.05, 0.05)
        self.d3 = p((16, 3), 0.5)
        self.p3 = p((16, 16), 0.3)
        self.c3 = p((16,), 0.05, 0.05)
        self.u1 = p((128, 80), 1.0 / np.sqrt(80))
        self.u2 = p((128, 64), 1.0 / np.sqrt(64))
        self.v = p((128,), 0.1)
        with torch.no_grad():  # start with gates half open on average
            self.u1[64:] += 0.05
            self.u2[64:] += 0.0

    def frontend(self, f):
        """Raw log-mel rows (B, T, 40) -> the 80 values fed to the first GRU (B, T, 80)."""
        bsz, steps = f.shape[:2]
        rows = [r.reshape(-1, 40) for r in three_rows(self.g * f / rms(f))]
        # One convolution channel over (row, band), written out tap by tap: on these tiny shapes
        # plain element-wise work is much faster than the library's convolutions.
        y = sum(rows[t][:, j:j + 38] * self.k[t, j] for t in range(3) for j in range(3))  # (N, 38)
        # Pooling (width 3, stride 2) of y*a + b: rounding is monotonic, so the window's maximum
        # is a*max(y) + b for a > 0 and a*min(y) + b otherwise, exactly as the detector rounds it.
        taps = (y[:, 0:35:2], y[:, 1:36:2], y[:, 2:37:2])
        y_max = torch.maximum(torch.maximum(taps[0], taps[1]), taps[2])[:, None, :]  # (N, 1, 18)
        y_min = torch.minimum(torch.minimum(taps[0], taps[1]), taps[2])[:, None, :]
        a = self.a[:, None]
        o1 = (torch.where(a > 0, y_max, y_min) * a + self.b[:, None]).clamp(min=0.0)  # (N, 16, 18), with the ReLU
        o2 = self.separable(o1, 9, self.d2, self.p2, self.c2)  # (N, 16, 9)
        o3 = self.separable(o2, 5, self.d3, self.p3, self.c3)  # (N, 16, 5)
        return o3.transpose(1, 2).reshape(bsz, steps, 80)  # position-major

    @staticmethod
    def separable(x, out_pos, d, pw, c):
        """Depthwise 3 taps, stride 2, one padding position on the left (and as many on the right
        as the last window needs), then the pointwise mix with bias and ReLU."""
        xp = F.pad(x, (1, 2 * out_pos + 1 - x.shape[-1] - 1))
        e = sum(xp[..., j:j + 2 * out_pos - 1:2] * d[:, j, None] for j in range(3))  # (N, 16, out_pos)
        return torch.relu(torch.einsum("oc,ncq->noq", pw, e) + c[:, None])

    @staticmethod
    def scan(s, exact):
        cand = s[..., :64]
        pre = 0.25 * s[..., 64:]
        z = pre.clamp(0.0, 1.0) if exact else HardGate.apply(pre)
        # h_t = cand_t z_t + h_(t-1) (1 - z_t): a linear recurrence in h
        return LinearScan.apply((1.0 - z).transpose(0, 1).contiguous(), (cand * z).transpose(0, 1).contiguous()).transpose(0, 1)

    def forward(self, f, exact=False, states=False):
        u = self.frontend(f)
        h1 = self.scan(u @ self.u1.T, exact)
        h2 = self.scan(h1 @ self.u2.T, exact)
        logits = h1 @ self.v[:64] + h2 @ self.v[64:]
        return (logits, h1, h2) if states else logits

    def flat(self):
        parts = [getattr(self, name).detach().reshape(-1) for name, _ in SHAPES]
        t = torch.cat(parts).numpy().astype(np.float32)
        assert t.size == PARAMETER_COUNT
        return t


class Shifted(torch.nn.Module):
    """A network with a constant added to its logit: the same network at another threshold."""

    def __init__(self, net, shift):
        super().__init__()
        self.net, self.shift = net, shift

    def forward(self, f, exact=False):
        return self.net(f, exact=exact) + self.shift


class Teacher(torch.nn.Module):
    """A probe, never a table: a network some thirty times the predictor's size (two dense layers
    and two full GRU layers) fed exactly what the predictor is fed, the last three unit-RMS
    feature rows. What it reaches shows how much of what the quality floors ask these features and
    labels allow a far larger causal network; its probabilities can also serve the predictor as
    soft targets (--distill)."""

    def __init__(self, width=192):
        super().__init__()
        self.front = torch.nn.Sequential(torch.nn.Linear(120, 256), torch.nn.ReLU(), torch.nn.Linear(256, 256),
                                         torch.nn.ReLU())
        self.gru = torch.nn.GRU(256, width, num_layers=2, batch_first=True)
        self.out = torch.nn.Linear(width, 1)

    def forward(self, f, exact=False, states=False):
        h, _ = self.gru(self.front(torch.cat(three_rows(f / rms(f)), dim=-1)))
        logits = self.out(h).squeeze(-1)
        return (logits, h, h) if states else logits


# ---------------------------------------------------------------------------------------------
# Scores


def auc(scores, labels):
    order = np.argsort(scores, kind="mergesort")
    s = scores[order]
    ranks = np.empty(len(s))
    i = 0
    while i < len(s):  # average ranks over ties
        j = i
        while j + 1 < len(s) and s[j + 1] == s[i]:
            j += 1
        ranks[i:j + 1] = (i + j) / 2 + 1
        i = j + 1
    r = np.empty(len(s))
    r[order] = ranks
    pos = labels > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    return float((r[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


PAUSE_CUT_FRAMES = 44  # 0.7 s without a voiced frame closes a segment
LEAD_FRAMES, TAIL_FRAMES = 12, 8  # what trimming keeps around the voiced frames
EDGE_TOLERANCE = 3  # frames of labelled speech beside the kept span that the quality check forgives


def utterances(labels):
    """Labelled speech with gaps of at most a pause cut closed, as [first, last] frame pairs."""
    utts = []
    for f in np.flatnonzero(labels > 0.5):
        if utts and f - utts[-1][1] <= PAUSE_CUT_FRAMES:
            utts[-1][1] = f
        else:
            utts.append([f, f])
    return utts


def first_cut(said):
    """The frame at which a 0.7 s pause cut closes a segment whose voiced flags are `said`: the
    PAUSE_CUT_FRAMES-th unvoiced frame after a voiced one (None: no cut)."""
    voiced = np.flatnonzero(said)
    if not len(voiced):
        return None
    following = np.append(voiced[1:], len(said) + PAUSE_CUT_FRAMES)  # the next voiced frame, or past the end
    gaps = np.flatnonzero(following - voiced - 1 >= PAUSE_CUT_FRAMES)
    if not len(gaps):
        return None
    t = int(voiced[gaps[0]]) + PAUSE_CUT_FRAMES
    return t if t < len(said) else None


def pause_cut_faults(said, labels):
    """Utterances and how many of them a 0.7 s pause cut would split, the detector going on
    unreset after a cut: an approximation, for clips without fresh rows (see `reset_cuts`)."""
    cuts, at = [], 0
    while (t := first_cut(said[at:])) is not None:
        cuts.append(at + t)
        at += t + 1
    return cut_faults(cuts, labels)


def cut_faults(cuts, labels):
    utts = utterances(labels)
    return len(utts), sum(any(a < t < b for t in cuts) for a, b in utts)


def probabilities(net, rows):
    """The network's probabilities over each feature sequence of `rows`, each from the zero state."""
    out = [None] * len(rows)
    order = sorted(range(len(rows)), key=lambda i: len(rows[i]))
    for start in range(0, len(order), 32):
        group = order[start:start + 32]
        t = max(len(rows[i]) for i in group)
        x = np.zeros((len(group), t, 40), np.float32)
        for row, i in enumerate(group):
            x[row, :len(rows[i])] = rows[i]
            x[row, len(rows[i]):] = rows[i][-1]  # padding repeats the last row, as in batches()
        p = torch.sigmoid(net(torch.from_numpy(x), exact=True)).numpy()
        for row, i in enumerate(group):
            out[i] = p[row, :len(rows[i])]
    return out


def reset_cuts(net, clips, probs):
    """The pause cuts of each clip as the partial loop makes them: after every cut a fresh
    detector goes on from the next frame, with zeros in its state, its window and its older
    feature rows (the clip's "fresh" rows give its first two feature rows). A detector that voices
    the first frames of any recording therefore cuts again 0.7 s into a pause, and again, and one
    of those cuts can fall just inside the next utterance before its onset is voiced."""
    cuts = {i: [] for i in range(len(clips))}
    todo = []
    for i, p in enumerate(probs):
        if (t := first_cut(p > 0.5)) is not None:
            cuts[i].append(t)
            todo.append((i, t + 1))
    while todo:
        todo = [(i, s) for i, s in todo if s < len(clips[i]["labels"])]
        rows = []
        for i, s in todo:
            c = clips[i]
            rows.append(np.concatenate([c["fresh"][s, :min(2, len(c["labels"]) - s)], c["features"][s + 2:]]))
        nxt = []
        for (i, s), p in zip(todo, probabilities(net, rows)):
            if (t := first_cut(p > 0.5)) is not None:
                cuts[i].append(s + t)
                nxt.append((i, s + t + 1))
        todo = nxt
    return [cuts[i] for i in range(len(clips))]


def evaluate(net, clips, score_resets=False):
    """The quality check's figures on a labelled set: AUC, recall and false positives over speech
    clips at 10 dB SNR and cleaner, voiced frames in noise and music, trimming and pause cuts over
    every speech clip. "cut" resets the detector at each cut as the check does, where the clips
    have fresh rows; "cut_unreset" lets it run on. The score counts the first with
    `score_resets`, else the second, which the committed tables were chosen by."""
    with torch.no_grad():
        probs = probabilities(net, [c["features"] for c in clips])
        scored = [i for i, c in enumerate(clips) if c["kind"] == "speech" and (c["labels"] > 0.5).any()]
        resets = [i for i in scored if "fresh" in clips[i]]
        cuts = dict(zip(resets, reset_cuts(net, [clips[i] for i in resets], [probs[i] for i in resets])))
    p_all, y_all, bg, clean = [], [], [], []
    trim_ok = lead_ok = words_ok = lead_words = utt_n = utt_cut = utt_cut_unreset = 0
    for i, c in enumerate(clips):
        pr, lab = probs[i], c["labels"]
        p_all.append(pr)
        y_all.append(lab)
        bg.append(np.full(len(lab), c["kind"] != "speech"))
        clean.append(np.full(len(lab), c["snr"] is None or c["snr"] >= 10 - 1e-9))
    for i in scored:
        pr, lab = probs[i], clips[i]["labels"]
        said = pr > 0.5
        speech = np.flatnonzero(lab > 0.5)
        voiced = np.flatnonzero(said)
        lead = bool(len(voiced)) and voiced[0] <= speech[0] + LEAD_FRAMES
        lead_ok += lead
        trim_ok += lead and voiced[-1] >= speech[-1] - TAIL_FRAMES
        # The quality check's "every word": labelled speech lost within EDGE_TOLERANCE frames of
        # the kept span is a fuzzy label edge, not a lost word.
        lead = bool(len(voiced)) and voiced[0] <= speech[0] + LEAD_FRAMES + EDGE_TOLERANCE
        lead_words += lead
        words_ok += lead and voiced[-1] >= speech[-1] - TAIL_FRAMES - EDGE_TOLERANCE
        u, unreset = pause_cut_faults(said, lab)
        utt_n += u
        utt_cut_unreset += unreset
        utt_cut += cut_faults(cuts[i], lab)[1] if i in cuts else unreset
    trim_n = len(scored)
    p, y, bg, clean = np.concatenate(p_all), np.concatenate(y_all), np.concatenate(bg), np.concatenate(clean)
    kind = np.concatenate([np.full(len(c["labels"]), c["kind"]) for c in clips])
    speech = ~bg & clean
    said = p > 0.5
    res = {
        "auc": auc(p[speech], y[speech]),
        "recall": float(said[speech & (y > 0.5)].mean()),
        "fpr": float(said[speech & (y < 0.5)].mean()),
        "background_voiced": float(said[bg].mean()) if bg.any() else 0.0,
        # The floors hold noise and music apart: at most 1 % of the frames of each.
        "noise_voiced": float(said[kind == "noise"].mean()) if (kind == "noise").any() else float("nan"),
        "music_voiced": float(said[kind == "music"].mean()) if (kind == "music").any() else float("nan"),
        "trim_ok": trim_ok / max(trim_n, 1),
        "lead_ok": lead_ok / max(trim_n, 1),
        "words_ok": words_ok / max(trim_n, 1),
        "lead_words": lead_words / max(trim_n, 1),
        "cut": utt_cut / max(utt_n, 1),
        "cut_unreset": utt_cut_unreset / max(utt_n, 1),
    }
    cut = res["cut"] if score_resets else res["cut_unreset"]
    # How far the figures fall short of what the detector must reach, summed: 0 when all do.
    res["score"] = -(max(0.0, 0.97 - res["auc"]) * 10 + max(0.0, 0.90 - res["recall"]) + max(0.0, res["fpr"] - 0.05)
                     + max(0.0, res["background_voiced"] - 0.01) * 5 + max(0.0, 0.98 - res["trim_ok"])
                     + max(0.0, cut - 0.01) * 2) + 0.01 * (res["recall"] - res["fpr"] + res["trim_ok"] - cut)
    return res


def figures(best, name="validation"):
    """The validation figures of a kept epoch, as the table's comment and the log give them."""
    text = (f"{name}: AUC {best['auc']:.4f}, recall {best['recall']:.3f}, false positives {best['fpr']:.3f}, "
            f"noise/music voiced {best['background_voiced']:.4f}, trim {best['trim_ok']:.3f}, "
            f"start {best.get('start_ok', float('nan')):.3f}, pause cuts {best['cut']:.4f}")
    if "voices_auc" in best:
        text += (f"; recorded voices: AUC {best['voices_auc']:.4f}, every word {best['voices_words']:.3f}, "
                 f"first word {best['voices_start']:.3f}, pause cuts {best['voices_cut']:.4f}")
    return text


def validate(net, valid, starts, start_weight, score_resets, voices=None, voice_weight=0.0):
    """`evaluate` on the validation set, with the share of its speech clips cut to begin at their
    first speech frame whose first word trimming keeps ("start"), whose shortfall from the
    trimming floor counts `start_weight` times in the score. With `voices` (the recorded voices'
    validation clips and their start clips), also their figures as the quality check judges
    recorded voices: AUC, clips that keep every word, first words kept and pause cuts, whose
    shortfalls from those floors count `voice_weight` times."""
    res = evaluate(net, valid, score_resets)
    res["start_ok"] = evaluate(net, starts)["lead_ok"]
    res["score"] -= start_weight * max(0.0, 0.98 - res["start_ok"])
    if voices:
        v = evaluate(net, voices[0], True)
        res.update(voices_auc=v["auc"], voices_words=v["words_ok"], voices_cut=v["cut"],
                   voices_start=evaluate(net, voices[1])["lead_words"])
        res["score"] -= voice_weight * (max(0.0, 0.98 - res["voices_auc"]) * 10 + max(0.0, 0.99 - res["voices_words"])
                                        + max(0.0, 0.98 - res["voices_start"]) + max(0.0, res["voices_cut"] - 0.01) * 2)
    return res


def heldout_sets(features, jobs, silero):
    """The held-out sets the quality report judges, as (name, clips, start clips): the synthetic
    set without the alsa recordings (the report lists those apart) and, where the recorded voices
    are installed, their held-out set (clean, 20 and 10 dB). Each comes with its speech clips cut
    to begin at their first labelled frame, for the first-word figure."""
    heldout = build_set("make_data.py", "heldout", jobs, "--set", "heldout")
    out = [("synthetic", dump_features(heldout, features, synthetic_only=True, fresh=True),
            dump_features(start_set([heldout], "starts-heldout", 0, (0, 0), SEED), features))]
    if Path("/usr/share/tuxpaint/stamps").is_dir() and Path("/usr/share/games/hedgewars/Data/Sounds/voices").is_dir():
        voices = build_set("make_real.py", "voices-heldout", jobs, "--set", "voices-heldout", *silero)
        out.append(("recorded", dump_features(voices, features, fresh=True),
                    dump_features(start_set([voices], "starts-voices-heldout", 0, (0, 0), SEED), features)))
    return out


def heldout_figures(net, sets):
    """The quality report's figures of `net` on `heldout_sets`, one line per set: every word,
    first word, pause-cut splits with resets, AUC (10 dB and cleaner), and on the synthetic set
    false positives and the voiced noise and music frames."""
    lines = []
    for name, clips, starts in sets:
        r = evaluate(net, clips, True)
        first = evaluate(net, starts)["lead_words"]
        text = (f"{name}: every word {r['words_ok']:.1%}, first word {first:.1%}, splits {r['cut']:.2%}, "
                f"AUC {r['auc']:.4f}, recall {r['recall']:.3f}, false positives {r['fpr']:.3f}")
        if not np.isnan(r["noise_voiced"]):
            text += f", noise voiced {r['noise_voiced']:.2%}, music voiced {r['music_voiced']:.2%}"
        lines.append(text)
    return lines


# ---------------------------------------------------------------------------------------------
# Export


def f32_literal(x):
    s = np.format_float_scientific(np.float32(x), unique=True, trim="-", exp_digits=2)
    if "." not in s.split("e")[0]:
        s = s.replace("e", ".0e", 1)
    return s + "f"


def f32_json(x):
    return float(np.format_float_scientific(np.float32(x), unique=True, trim="-"))


def write_table(flat, summary, path):
    lines = []
    for i in range(0, len(flat), 6):
        lines.append("    " + ", ".join(f32_literal(v) for v in flat[i:i + 6]) + ",")
    text = (
        "// Generated by tools/vad_train/train.py; do not edit. Retrain with scripts/deps.sh --train and\n"
        "// tools/vad_train/train.py, which also rewrites tests/vad/data/predictor_golden.json.\n"
        f"// {summary}\n"
        '#include "voice_activity/default_predictor.hpp"\n\n'
        "namespace voice_activity {\n\n"
        "alignas(64) const float DEFAULT_PARAMETERS[PARAMETER_COUNT] = {\n" + "\n".join(lines) + "\n};\n\n"
        "}  // namespace voice_activity\n")
    path.write_text(text)


def load_table(net, path):
    """Sets the network's weights from a table written by write_table, in the same order."""
    body = path.read_text().split("PARAMETER_COUNT] = {", 1)[1].split("};", 1)[0]
    flat = np.array([float(v.rstrip("f")) for v in re.findall(r"[-+0-9.eE]+f", body)], np.float32)
    if flat.size != PARAMETER_COUNT:
        raise SystemExit(f"{path}: {flat.size} values, not {PARAMETER_COUNT}")
    at = 0
    with torch.no_grad():
        for name, shape in SHAPES:
            n = int(np.prod(shape))
            getattr(net, name).copy_(torch.from_numpy(flat[at:at + n].reshape(shape)))
            at += n


def write_golden(net, clips, path):
    picks = []
    for want in ("speech", "music", "noise"):
        for c in clips:
            if c["kind"] == want and len(c["labels"]) >= 96 and (want != "speech" or c["labels"][:96].any()):
                picks.append(c)
                break
    seqs = []
    with torch.no_grad():
        for c in picks:
            f = torch.from_numpy(c["features"][:96].copy())[None]
            p = torch.sigmoid(net(f, exact=True))[0].numpy()
            seqs.append({"name": f"{c['kind']} {c['file']}",
                         "features": [[f32_json(v) for v in row] for row in c["features"][:96]],
                         "probabilities": [f32_json(v) for v in p]})
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"sequences": seqs}, separators=(",", ":")) + "\n")


# ---------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", required=True, type=Path, help="the vad_features tool of a build")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4,
                    help="torch threads; on a machine busy with other work 1 or 2 is faster than 4")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--state-penalty", type=float, default=1e-3)
    ap.add_argument("--limit", type=int, default=0, help="train on the first N clips only (quick trials)")
    ap.add_argument("--background-weight", type=float, default=2.0, help="loss weight of noise- and music-only clips")
    ap.add_argument("--music-weight", type=float, default=0,
                    help="loss weight of music-only clips (0: the background weight)")
    ap.add_argument("--speech-weight", type=float, default=1.0, help="loss weight of labelled speech frames")
    ap.add_argument("--onset-weight", type=float, default=1.0, help="weight of the first frames of each speech run")
    ap.add_argument("--offset-weight", type=float, default=1.0, help="weight of the last frames of each speech run")
    ap.add_argument("--release-weight", type=float, default=1.0,
                    help="weight of the non-speech frames just after each speech run")
    ap.add_argument("--extra-music", type=int, default=0,
                    help="add this many clips of make_music.py's harder music-like negatives to training")
    ap.add_argument("--extra-steady", type=int, default=0,
                    help="add this many of make_music.py --steady's negatives (music and hum over steady noise, "
                         "half in the telephone band) to training")
    ap.add_argument("--extra-voiced", type=int, default=0,
                    help="add this many clips of make_voiced.py's slow, held, low, high, isolated and music-backed speech")
    ap.add_argument("--extra-clicks", type=int, default=0,
                    help="add this many click-only negatives of make_voiced.py --clicks to training")
    ap.add_argument("--extra-real", type=int, default=0,
                    help="add this many clips of make_real.py's recorded voices (ktuberling, klettres) to training")
    ap.add_argument("--extra-prompts", type=int, default=0,
                    help="add this many clips of make_real.py's recorded phrases (the asterisk prompts) to training")
    ap.add_argument("--extra-dialogs", type=int, default=0,
                    help="add this many clips of make_real.py's acted dialogs (fillets-ng) to training")
    ap.add_argument("--extra-voices", type=int, default=0,
                    help="add this many clips of make_real.py's read sentences and exclamations (tuxpaint-stamps-default, "
                         "hedgewars-data) to training")
    ap.add_argument("--valid-voices", action="store_true",
                    help="also validate on make_real.py's voices-valid clips (languages and voice packs training never "
                         "hears) and print their figures")
    ap.add_argument("--voice-weight", type=float, default=0,
                    help="weight in the validation score of the recorded voices' shortfalls (implies --valid-voices)")
    ap.add_argument("--start-crops", type=int, default=0,
                    help="add this many training speech clips cut to begin just before or inside their first word")
    ap.add_argument("--resume-crops", type=int, default=0,
                    help="add this many training speech clips cut at any frame, as a detector reset by a pause cut "
                         "goes on")
    ap.add_argument("--speaker-share", type=float, default=1.0,
                    help="train only on the recorded clips of this share of the recorded speakers (a probe: how the "
                         "held-out recorded voices' figures grow with the number of speakers)")
    ap.add_argument("--speaker-share-random", action="store_true",
                    help="with --speaker-share, keep as many recorded clips drawn from every speaker instead")
    ap.add_argument("--speaker-draw", type=int, default=0,
                    help="which random draw of speakers (or clips) --speaker-share makes")
    ap.add_argument("--crop-weight", type=float, default=1.0,
                    help="loss weight of the start and resume clips' frames, against the whole clips' speech frames")
    ap.add_argument("--start-weight", type=float, default=0,
                    help="weight in the validation score of the start figure (0: printed, not scored)")
    ap.add_argument("--score-resets", action="store_true",
                    help="score the pause cuts made with a fresh detector after each cut, as the quality check "
                         "counts them (default: the detector runs on, the figure the committed table was chosen by)")
    ap.add_argument("--window-weight", type=float, default=0,
                    help="loss weight of the spans that must hold a voiced frame (trimming, pause cuts)")
    ap.add_argument("--quiet-weight", type=float, default=0,
                    help="loss weight of the windows of noise and music clips that must hold no voiced frame")
    ap.add_argument("--buried-weight", type=float, default=1.0,
                    help="loss weight of frames the clean-track rule calls speech but that lie under the noise")
    ap.add_argument("--ema", type=float, default=0,
                    help="validate and keep a moving average of the weights with this decay per step (0: off)")
    ap.add_argument("--horizon", type=int, default=0,
                    help="truncate backpropagation through time every N frames (0: exact, through whole clips)")
    ap.add_argument("--gate-leak", type=float, default=0.0, help="gradient slope of a closed gate (0: the true gradient)")
    ap.add_argument("--caps", action="store_true", help="bound every weight after each step")
    ap.add_argument("--warmup", type=int, default=1, help="epochs of linearly rising rate at the start")
    ap.add_argument("--clip", type=float, default=1.0, help="global gradient-norm clipping")
    ap.add_argument("--budget-minutes", type=float, default=0,
                    help="stop before an epoch that would end past this wall time (0: no limit)")
    ap.add_argument("--table", type=Path, default=TABLE, help="where the parameter table goes")
    ap.add_argument("--golden", type=Path, default=GOLDEN, help="where the golden outputs go")
    ap.add_argument("--checkpoint", type=Path, help="keeps the best weights so far in this file")
    ap.add_argument("--every-epoch", action="store_true",
                    help="also keep each epoch's validated weights, beside --checkpoint as NAME-eN.pt, so that "
                         "every epoch can be judged on the held-out sets afterwards")
    ap.add_argument("--keep-last", action="store_true",
                    help="keep (and checkpoint) the last epoch instead of the best-scoring one")
    ap.add_argument("--init", type=Path, help="start from this checkpoint's weights (a second, gentler stage)")
    ap.add_argument("--init-table", type=Path,
                    help="start from the weights of a generated table, such as the committed one (fine-tuning)")
    ap.add_argument("--export", type=Path, help="only write the table and golden outputs of this checkpoint")
    ap.add_argument("--fit-heldout", action="store_true",
                    help="capacity probe: train and validate on the synthetic held-out set itself (never a table "
                         "to commit)")
    ap.add_argument("--fit-voices", action="store_true",
                    help="with --fit-heldout: also train on the recorded voices' held-out set and validate on it")
    ap.add_argument("--teacher", action="store_true",
                    help="capacity probe: train the much larger Teacher network on the same data instead of the "
                         "predictor (kept in --checkpoint, never a table)")
    ap.add_argument("--distill", type=Path, help="a --teacher checkpoint whose probabilities serve as soft targets")
    ap.add_argument("--distill-weight", type=float, default=0.5,
                    help="share of the teacher's probability in each frame's target (the rest is the label)")
    ap.add_argument("--shifts", type=Path,
                    help="only print the held-out figures of this checkpoint (--teacher: a teacher's) or table, on the "
                         "synthetic set and, where installed, the recorded voices, with its logit shifted by each "
                         "of --shift-values: a sweep of its threshold")
    ap.add_argument("--shift-values", default="-3,-2,-1,0,1",
                    help="the logit shifts of --shifts, comma-separated (0 alone: the checkpoint as it is)")
    args = ap.parse_args()
    if args.teacher and not args.shifts and (args.export or args.init_table or args.distill or not args.checkpoint):
        raise SystemExit("--teacher trains a probe: give it --checkpoint, and no --export, --init-table or --distill")
    if args.fit_voices and not args.fit_heldout:
        raise SystemExit("--fit-voices goes with --fit-heldout")
    if args.fit_heldout and (args.table.resolve() == TABLE or args.golden.resolve() == GOLDEN):
        raise SystemExit("--fit-heldout learns the clips the quality check judges: write its --table and --golden "
                         "outside the tree")

    torch.set_num_threads(args.threads)
    LinearScan.horizon = args.horizon
    HardGate.leak = args.gate_leak
    torch.manual_seed(SEED)
    torch.use_deterministic_algorithms(True)
    rng = np.random.default_rng(SEED)
    gen = torch.Generator().manual_seed(SEED)

    silero = ["--silero-tool", str(args.features.parent.parent / "vad_reference" / "silero_probs")]
    if args.shifts:
        net = Teacher() if args.teacher else Net(gen)
        if args.shifts.suffix == ".cpp":  # a generated table, such as the committed one
            load_table(net, args.shifts)
        else:
            net.load_state_dict(torch.load(args.shifts)["state"])
        net.eval()
        sets = heldout_sets(args.features, args.jobs, silero)
        for shift in (float(v) for v in args.shift_values.split(",")):
            for line in heldout_figures(Shifted(net, shift), sets):
                print(f"logit shift {shift:+.1f}, {line}", flush=True)
        return
    # The probe (--fit-heldout) asks how close this network can come to the quality floors on the
    # very clips they are judged on, when it may learn them: an upper bound for any table trained
    # without them. Extra training sets may still be added.
    valid_name = "heldout" if args.fit_heldout else "valid"
    valid_dir = build_set("make_data.py", valid_name, args.jobs, "--set", valid_name)
    valid = dump_features(valid_dir, args.features, synthetic_only=args.fit_heldout, fresh=True)
    if args.export:
        # Writes the table and golden outputs of a saved checkpoint, without training.
        net = Net(gen)
        saved = torch.load(args.export)
        net.load_state_dict(saved["state"])
        net.eval()
        best = saved["best"]
        summary = f"seed {SEED}, epoch {best['epoch']}; {figures(best)}"
        write_table(net.flat(), summary, args.table)
        write_golden(net, valid, args.golden)
        print(f"wrote {args.table} and {args.golden} from {args.export}")
        return
    # The validation clips cut to begin at their first speech frame, for the start figure.
    valid_starts = dump_features(start_set([valid_dir], f"starts-{valid_name}", 0, (0, 0), SEED), args.features,
                                 synthetic_only=args.fit_heldout)
    voices = None
    voices_name = "voices-heldout" if args.fit_voices else "voices-valid"
    if args.valid_voices or args.voice_weight or args.fit_voices:
        voices_dir = build_set("make_real.py", voices_name, args.jobs, "--set", voices_name, *silero)
        voices = (dump_features(voices_dir, args.features, fresh=True),
                  dump_features(start_set([voices_dir], f"starts-{voices_name}", 0, (0, 0), SEED), args.features))
    train_dirs = [valid_dir if args.fit_heldout else build_set("make_data.py", "train", args.jobs, "--set", "train")]
    train = dump_features(train_dirs[0], args.features, synthetic_only=args.fit_heldout)
    if args.fit_voices:  # the probe learns the recorded voices it is judged on as well
        train_dirs.append(voices_dir)
        train += dump_features(voices_dir, args.features)
    if args.limit:
        train = [train[i] for i in np.random.default_rng(1).permutation(len(train))[:args.limit]]
    # The extra training-only sets: (clips, builder, cache folder, the builder's own options).
    for count, script, name, options in ((args.extra_music, "make_music.py", "music", []),
                                         (args.extra_steady, "make_music.py", "steady", ["--steady"]),
                                         (args.extra_voiced, "make_voiced.py", "voiced", []),
                                         (args.extra_clicks, "make_voiced.py", "clicks", ["--clicks"]),
                                         (args.extra_real, "make_real.py", "real", ["--set", "train"]),
                                         (args.extra_prompts, "make_real.py", "prompts", ["--set", "prompts-train"]),
                                         (args.extra_dialogs, "make_real.py", "dialogs", ["--set", "dialogs-train"]),
                                         (args.extra_voices, "make_real.py", "voices", ["--set", "voices-train", *silero])):
        if count:
            train_dirs.append(build_set(script, name, args.jobs, *options, "--count", str(count)))
            train += dump_features(train_dirs[-1], args.features)
    crops = []
    if args.start_crops:
        starts = start_set(train_dirs, f"starts-train-{args.start_crops}", args.start_crops, (-4, 8), SEED + 3)
        crops += dump_features(starts, args.features)
    if args.resume_crops:
        resumes = start_set(train_dirs, f"resumes-train-{args.resume_crops}", args.resume_crops, (0, 0), SEED + 4,
                            anywhere=True)
        crops += dump_features(resumes, args.features)
    for c in crops:
        c["crop"] = True
    train += crops
    if args.speaker_share < 1:
        train = recorded_share(train, args.speaker_share, args.speaker_share_random, args.speaker_draw)
    for c in train:
        c["edges"] = edge_weights(c["labels"], args.onset_weight, args.offset_weight, args.release_weight)
        if c.get("crop"):
            c["edges"] = c["edges"] * np.float32(args.crop_weight)
        if args.window_weight or args.quiet_weight:
            c["windows"] = windows(c)
    weights = {"background": args.background_weight, "music": args.music_weight or args.background_weight,
               "speech": args.speech_weight, "buried": args.buried_weight}
    frames = sum(len(c["labels"]) for c in train)
    print(f"train: {len(train)} clips, {frames} frames ({frames * 0.016 / 3600:.1f} h); valid: {len(valid)} clips",
          flush=True)

    net = Teacher() if args.teacher else Net(gen)
    if args.distill:
        # The teacher's probabilities are fixed, so they are computed once, not in every batch.
        teacher = Teacher()
        teacher.load_state_dict(torch.load(args.distill)["state"])
        teacher.eval()
        with torch.no_grad():
            soft = probabilities(teacher, [c["features"] for c in train])
        for c, q in zip(train, soft):
            c["target"] = ((1 - args.distill_weight) * c["labels"] + args.distill_weight * q).astype(np.float32)
    if args.init:
        net.load_state_dict(torch.load(args.init)["state"])
    if args.init_table:
        load_table(net, args.init_table)
    def optimizer():
        return torch.optim.Adam(net.parameters(), lr=args.lr)

    opt = optimizer()
    base_lr = args.lr
    # An exponential moving average of the weights (--ema): validation figures of single steps
    # swing from epoch to epoch along the trade-off between false positives and trimming; the
    # average sits between those swings. When on, it is what is validated, kept and exported.
    ema = {k: v.detach().clone() for k, v in net.state_dict().items()} if args.ema else None
    best, best_state, best_loss = None, None, float("inf")
    start = time.time()
    epoch_seconds = 0.0
    steps_per_epoch = -(-len(train) // args.batch)
    for epoch in range(args.epochs):
        if args.budget_minutes and time.time() - start + epoch_seconds > args.budget_minutes * 60:
            print(f"stopping before epoch {epoch + 1}: the time budget is spent", flush=True)
            break
        epoch_start = time.time()
        lr = base_lr * 0.5 * (1 + np.cos(np.pi * epoch / args.epochs))  # cosine decay per epoch
        net.train()
        total, count = 0.0, 0
        for step, (x, y, w, _, spans) in enumerate(batches(train, args.batch, rng, weights)):
            # The rate rises linearly over the first epochs, then follows the cosine.
            ramp = min(1.0, (epoch * steps_per_epoch + step + 1) / max(1, args.warmup * steps_per_epoch))
            for group in opt.param_groups:
                group["lr"] = lr * ramp
            logits, h1, h2 = net(x, states=True)
            counted = (w > 0).sum()  # the mean over real frames, whatever their weights
            loss = (F.binary_cross_entropy_with_logits(logits, y, reduction="none") * w).sum() / counted
            # The GRU candidates are linear and unbounded: keep states and logits in a sane range.
            mask = (w > 0).float()
            size = ((h1 * h1).mean(-1) + (h2 * h2).mean(-1) + logits * logits) * mask
            loss = loss + args.state_penalty * size.sum() / counted
            if args.window_weight or args.quiet_weight:
                voiced, silent = window_losses(logits, spans)
                loss = loss + args.window_weight * voiced + args.quiet_weight * silent
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), args.clip)
            opt.step()
            if args.caps:
                with torch.no_grad():
                    for name, cap in CAPS.items():
                        getattr(net, name).clamp_(-cap, cap)
            if ema is not None:
                with torch.no_grad():
                    for k, v in net.state_dict().items():
                        ema[k].mul_(args.ema).add_(v, alpha=1 - args.ema)
            total += float(loss) * x.shape[0]
            count += x.shape[0]
        mean_loss = total / count
        if best_state is not None and not (mean_loss < 1.5 * best_loss):
            # Diverged: go back to the best weights with a fresh optimizer and half the rate.
            net.load_state_dict(best_state)
            opt = optimizer()
            base_lr *= 0.5
            print(f"epoch {epoch + 1:2d}  loss {mean_loss:.4f}: diverged, back to epoch {best['epoch']}, "
                  f"rate halved to {base_lr:.1e}", flush=True)
            continue
        best_loss = min(best_loss, mean_loss)
        net.eval()
        if ema is not None:
            current = {k: v.clone() for k, v in net.state_dict().items()}
            net.load_state_dict(ema)
        res = validate(net, valid, valid_starts, args.start_weight, args.score_resets, voices, args.voice_weight)
        recorded = (f"voices auc {res['voices_auc']:.4f} words {res['voices_words']:.3f} start {res['voices_start']:.3f} "
                    f"cut {res['voices_cut']:.4f} " if voices else "")
        print(f"epoch {epoch + 1:2d}  loss {mean_loss:.4f}  lr {lr:.1e}  valid auc {res['auc']:.4f} recall {res['recall']:.3f} "
              f"fpr {res['fpr']:.3f} background {res['background_voiced']:.4f} trim {res['trim_ok']:.3f} "
              f"start {res['start_ok']:.3f} cut {res['cut']:.4f} (unreset {res['cut_unreset']:.4f}) {recorded}"
              f"score {res['score']:.4f}  "
              f"({time.time() - start:.0f} s)", flush=True)
        epoch_seconds = time.time() - epoch_start
        if args.every_epoch and args.checkpoint:
            torch.save({"state": net.state_dict(), "best": dict(res, epoch=epoch + 1)},
                       args.checkpoint.with_name(f"{args.checkpoint.stem}-e{epoch + 1}.pt"))
        if best is None or res["score"] > best["score"] or args.keep_last:
            best = dict(res, epoch=epoch + 1)
            best_state = {k: v.clone() for k, v in net.state_dict().items()}
            if args.checkpoint:
                torch.save({"state": best_state, "best": best}, args.checkpoint)
        if ema is not None:
            net.load_state_dict(current)

    net.load_state_dict(best_state)
    net.eval()
    if args.teacher:
        print(f"kept epoch {best['epoch']} of the teacher in {args.checkpoint}; {figures(best)}")
        return
    summary = (f"seed {SEED}, {len(train)} clips ({frames * 0.016 / 3600:.1f} h), epoch {best['epoch']} of {args.epochs}; "
               f"{figures(best)}")
    write_table(net.flat(), summary, args.table)
    write_golden(net, valid, args.golden)
    print("kept", summary)
    print(f"wrote {args.table} and {args.golden}")


if __name__ == "__main__":
    main()
