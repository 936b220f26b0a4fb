#!/usr/bin/python3
"""Writes the tiny ONNX models the tests and benchmarks run through the real ONNX Runtime.

    make_onnx_models.py OUTDIR

OUTDIR/smoke/affine.onnx      y = x @ W + b with fixed numbers, for the runtime smoke test
OUTDIR/parakeet/              a Parakeet model directory (preprocessor, encoder, decoder-joint in
                              their int8 file names, vocab.txt, config.json) with the real input
                              and output names, element types and ranks
OUTDIR/parakeet-variants/     single model files that break one promise each, for error paths

The networks are not trained: the preprocessor and the encoder do real (if trivial) signal work
so their shapes follow the audio length, and the encoder writes the frame index into channel 0.
The decoder-joint is scripted: from that frame index, the count of tokens emitted so far (kept in
its recurrent state, which the decoder only keeps when a token is emitted) and the previous token
fed back to it, it emits a fixed token sequence. Any slip in the decoding loop (wrong frame, state
kept on a blank, wrong previous token) shows as a different text or a "<bad>" token.

Written with Debian's python3-onnx (1.12: IR version 8, opset 17).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

# --- the scripted vocabulary and token sequence ---------------------------------------------
# Token texts use U+2581 for the word start, as the real vocabulary does.
VOCAB = ["<unk>", "\u2581Hello", ",", "\u2581world", ".", "\u2581how", "\u2581are", "\u2581you",
         "?", "<bad>", "<blk>"]
BLANK = VOCAB.index("<blk>")
BAD = VOCAB.index("<bad>")
# Extra logits after the vocabulary (the real model appends its duration logits there). They are
# larger than any token logit, so a decoder that reads past the vocabulary picks them.
TAIL = [5.0, 5.0]
# (encoder frame of the padded audio, token). Frame t starts at 0.08 t s; the default 250 ms of
# leading silence moves every time back by 0.25 s.
SCRIPT = [(4, "\u2581Hello"), (4, ","), (6, "\u2581world"), (7, "."), (10, "\u2581how"),
          (12, "\u2581are"), (13, "\u2581you"), (13, "?")]
FEATURES = 4      # feature bins (the real preprocessor has 128)
HOP = 160         # samples per feature frame (10 ms)
SUBSAMPLE = 8     # feature frames per encoder frame (80 ms)
ENC_DIM = 3       # values per encoder frame (the real encoder has 1024)
STATE_DIM = 4     # recurrent state [2, batch, STATE_DIM] (the real decoder has 640)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def i64(values):
    return np.asarray(values, dtype=np.int64)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def save(graph, path, check=True):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tindrelow-fixtures")
    model.ir_version = IR_VERSION
    if check:
        onnx.checker.check_model(model, full_check=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


# --- smoke model -----------------------------------------------------------------------------
def smoke_model(path):
    w = f32([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    b = f32([0.5, -1.0])
    nodes = [
        const("w", w), const("b", b),
        helper.make_node("MatMul", ["x", "w"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "affine",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])])
    save(graph, path)


# --- preprocessor: waveforms [B, N] -> features [B, FEATURES, N // HOP] -----------------------
def preprocessor(path, lens_name="features_lens"):
    nodes = [
        const("hop", i64([HOP])), const("one", i64([1])), const("zero", i64([0])),
        const("scale", f32(np.arange(1, FEATURES + 1).reshape(1, FEATURES, 1))),
        helper.make_node("Shape", ["waveforms"], ["wshape"]),
        helper.make_node("Slice", ["wshape", "zero", "one"], ["batch"]),
        helper.make_node("Slice", ["wshape", "one", "two"], ["n"]),
        helper.make_node("Div", ["n", "hop"], ["frames"]),
        helper.make_node("Mul", ["frames", "hop"], ["usable"]),
        helper.make_node("Slice", ["waveforms", "zero", "usable", "one"], ["trimmed"]),
        helper.make_node("Concat", ["batch", "frames", "hop"], ["fshape"], axis=0),
        helper.make_node("Reshape", ["trimmed", "fshape"], ["framed"]),
        helper.make_node("Abs", ["framed"], ["mag"]),
        helper.make_node("ReduceMean", ["mag"], ["energy"], axes=[2], keepdims=0),
        helper.make_node("Unsqueeze", ["energy", "one"], ["energy3"]),
        helper.make_node("Mul", ["energy3", "scale"], ["features"]),
        helper.make_node("Div", ["waveforms_lens", "hop"], [lens_name]),
    ]
    nodes.insert(0, const("two", i64([2])))
    graph = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch_size", "num_samples"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch_size"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch_size", FEATURES, "num_frames"]),
         helper.make_tensor_value_info(lens_name, TensorProto.INT64, ["batch_size"])])
    save(graph, path)


# --- encoder: audio_signal [B, F, T] -> outputs [B, ENC_DIM, T // SUBSAMPLE] -------------------
def encoder(path, variant=None):
    nodes = [
        const("sub", i64([SUBSAMPLE])), const("zero", i64([0])), const("two", i64([2])),
        const("three", i64([3])), const("sub_s", i64(SUBSAMPLE)), const("two_s", i64(2)),
        const("fzero", f32(0.0)), const("fone", f32(1.0)), const("ax1", i64([1])),
        helper.make_node("Shape", ["audio_signal"], ["ashape"]),
        helper.make_node("Slice", ["ashape", "zero", "two"], ["bf"]),
        helper.make_node("Gather", ["ashape", "two_s"], ["t_s"]),
        helper.make_node("Div", ["t_s", "sub_s"], ["t8_s"]),
        helper.make_node("Unsqueeze", ["t8_s", "zero"], ["t8"]),
        helper.make_node("Mul", ["t8", "sub"], ["usable"]),
        helper.make_node("Slice", ["audio_signal", "zero", "usable", "two"], ["trimmed"]),
        helper.make_node("Concat", ["bf", "t8", "sub"], ["rshape"], axis=0),
        helper.make_node("Reshape", ["trimmed", "rshape"], ["blocks"]),
        # [B, T8]: the mean of each block of feature frames
        helper.make_node("ReduceMean", ["blocks"], ["energy"], axes=[1, 3], keepdims=0),
        helper.make_node("Cast", ["t8_s"], ["t8_f"], to=TensorProto.FLOAT),
        helper.make_node("Range", ["fzero", "t8_f", "fone"], ["index"]),
        helper.make_node("Mul", ["energy", "fzero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "index"], ["index2"]),
        helper.make_node("Add", ["zeros", "fone"], ["ones2"]),
        helper.make_node("Unsqueeze", ["index2", "ax1"], ["c0"]),
        helper.make_node("Unsqueeze", ["energy", "ax1"], ["c1"]),
        helper.make_node("Unsqueeze", ["ones2", "ax1"], ["c2"]),
        helper.make_node("Concat", ["c0", "c1", "c2"], ["stacked"], axis=1),
    ]
    out_shape = ["batch_size", ENC_DIM, "enc_frames"]
    if variant == "rank2":
        # drops the frame axis: [B, ENC_DIM * T8]
        nodes += [const("flat", i64([0, -1])),
                  helper.make_node("Reshape", ["stacked", "flat"], ["outputs"])]
        out_shape = ["batch_size", "flat"]
    else:
        nodes.append(helper.make_node("Identity", ["stacked"], ["outputs"]))
    if variant == "overlong":
        # claims three frames more than it produced
        nodes += [helper.make_node("Div", ["length", "sub"], ["valid"]),
                  const("extra", i64([3])),
                  helper.make_node("Add", ["valid", "extra"], ["encoded_lengths"])]
    else:
        nodes.append(helper.make_node("Div", ["length", "sub"], ["encoded_lengths"]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch_size", FEATURES, "num_frames"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch_size"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, out_shape),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch_size"])])
    save(graph, path)


# --- decoder-joint: one encoder frame and the previous token -> logits and new states ---------
def decoder_joint(path, variant=None):
    tokens = [VOCAB.index(tok) for _, tok in SCRIPT]
    frames = [f for f, _ in SCRIPT] + [-1]
    prev = [BLANK] + tokens
    vocab_size = len(VOCAB)
    logits_width = vocab_size + len(TAIL)
    nodes = [
        const("s000", i64([0, 0, 0])), const("s111", i64([1, 1, 1])), const("flat1", i64([1])),
        const("ev_frame", i64(frames)), const("ev_token", i64(tokens + [BLANK])), const("ev_prev", i64(prev)),
        const("last_event", i64([len(SCRIPT)])), const("blank", i64([BLANK])), const("bad", i64([BAD])),
        const("depth", i64(vocab_size)), const("onoff", f32([0.0, 1.0])),
        const("tail", f32([TAIL])), const("one_i32", np.asarray([1], dtype=np.int32)),
        const("fone", f32(1.0)), const("fhalf", f32(0.5)),
        const("lshape", i64([1, 1, 1, logits_width])),
        # the frame index the encoder wrote into channel 0
        helper.make_node("Slice", ["encoder_outputs", "s000", "s111"], ["t_raw"]),
        helper.make_node("Reshape", ["t_raw", "flat1"], ["t_flat"]),
        helper.make_node("Round", ["t_flat"], ["t_round"]),
        helper.make_node("Cast", ["t_round"], ["t"], to=TensorProto.INT64),
        # tokens emitted so far: the state counts them
        helper.make_node("Slice", ["input_states_1", "s000", "s111"], ["n_raw"]),
        helper.make_node("Reshape", ["n_raw", "flat1"], ["n_flat"]),
        helper.make_node("Round", ["n_flat"], ["n_round"]),
        helper.make_node("Cast", ["n_round"], ["n_any"], to=TensorProto.INT64),
        helper.make_node("Min", ["n_any", "last_event"], ["n"]),
        helper.make_node("Gather", ["ev_frame", "n"], ["f"]),
        helper.make_node("Gather", ["ev_token", "n"], ["tk"]),
        helper.make_node("Gather", ["ev_prev", "n"], ["pv"]),
        helper.make_node("Reshape", ["targets", "flat1"], ["tgt32"]),
        helper.make_node("Cast", ["tgt32"], ["tgt"], to=TensorProto.INT64),
        helper.make_node("Equal", ["pv", "tgt"], ["prev_ok"]),
        helper.make_node("Equal", ["target_length", "one_i32"], ["len_ok"]),
        helper.make_node("And", ["prev_ok", "len_ok"], ["inputs_ok"]),
        helper.make_node("Where", ["inputs_ok", "tk", "bad"], ["tok_here"]),
        helper.make_node("Equal", ["f", "t"], ["frame_ok"]),
        helper.make_node("Where", ["frame_ok", "tok_here", "blank"], ["tok"]),
        helper.make_node("OneHot", ["tok", "depth", "onoff"], ["onehot"], axis=-1),
        helper.make_node("Concat", ["onehot", "tail"], ["wide"], axis=1),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    logits_type = TensorProto.FLOAT
    if variant == "double_logits":
        nodes += [helper.make_node("Reshape", ["wide", "lshape"], ["logits_f"]),
                  helper.make_node("Cast", ["logits_f"], ["outputs"], to=TensorProto.DOUBLE)]
        logits_type = TensorProto.DOUBLE
    else:
        nodes.append(helper.make_node("Reshape", ["wide", "lshape"], ["outputs"]))
    state_out_shape = [2, "batch_size", STATE_DIM]
    if variant == "state_rank2":
        nodes += [const("s2", i64([2, -1])),
                  helper.make_node("Add", ["input_states_1", "fone"], ["s1_next"]),
                  helper.make_node("Reshape", ["s1_next", "s2"], ["output_states_1"])]
        state_out_shape1 = [2, "flat"]
    else:
        nodes.append(helper.make_node("Add", ["input_states_1", "fone"], ["output_states_1"]))
        state_out_shape1 = state_out_shape
    state_in_shape = [2, "batch_size", STATE_DIM]
    if variant == "dynamic_state":
        state_in_shape = ["layers", "batch_size", "hidden"]
        state_out_shape = state_in_shape
        state_out_shape1 = state_in_shape
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch_size", ENC_DIM, "enc_frames"]),
        helper.make_tensor_value_info("targets", TensorProto.INT32, ["batch_size", "target_len"]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch_size"]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state_in_shape),
    ]
    if variant == "no_state2":
        nodes.append(helper.make_node("Mul", ["input_states_1", "fhalf"], ["output_states_2"]))
    else:
        inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state_in_shape))
        nodes.append(helper.make_node("Add", ["input_states_2", "fhalf"], ["output_states_2"]))
    outputs = [
        helper.make_tensor_value_info("outputs", logits_type, ["batch_size", "enc_frames", "target_len", logits_width]),
        helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch_size"]),
        helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, state_out_shape1),
        helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state_out_shape),
    ]
    graph = helper.make_graph(nodes, "decoder_joint", inputs, outputs)
    save(graph, path)


def vocab_text():
    return "".join(f"{tok} {i}\n" for i, tok in enumerate(VOCAB))


def write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx_models.py OUTDIR")
    out = sys.argv[1]
    smoke_model(os.path.join(out, "smoke", "affine.onnx"))

    model_dir = os.path.join(out, "parakeet")
    preprocessor(os.path.join(model_dir, "nemo128.onnx"))
    encoder(os.path.join(model_dir, "encoder-model.int8.onnx"))
    decoder_joint(os.path.join(model_dir, "decoder_joint-model.int8.onnx"))
    write_text(os.path.join(model_dir, "vocab.txt"), vocab_text())
    write_text(os.path.join(model_dir, "config.json"),
               json.dumps({"model_type": "nemo-conformer-tdt", "features_size": FEATURES,
                           "subsampling_factor": SUBSAMPLE}) + "\n")

    variants = os.path.join(out, "parakeet-variants")
    preprocessor(os.path.join(variants, "preprocessor-no-features-lens.onnx"), lens_name="feature_lengths")
    encoder(os.path.join(variants, "encoder-rank2.onnx"), "rank2")
    encoder(os.path.join(variants, "encoder-overlong.onnx"), "overlong")
    for v in ["state_rank2", "dynamic_state", "no_state2", "double_logits"]:
        decoder_joint(os.path.join(variants, "decoder-" + v.replace("_", "-") + ".onnx"), v)


if __name__ == "__main__":
    main()
