/*
 * Turns audio samples into text with timestamps by chaining three networks: a preprocessor makes
 * features, an encoder turns them into frames, and a greedy decoder runs the decoder-joint network
 * step by step. infer wraps one recording as a batch of one, and recognize_batch drives the chain,
 * decoding the rows one after another. The recurrent state is passed into a decoder step and
 * handed back by it, so the model object keeps nothing from one recording to the next. Tensors are
 * copied out of the runtime between stages, and a failure at one stage ends the call with an error
 * value.
 */
#include "speech_model/onnx/parakeet.hpp"

#include <array>
#include <utility>

#include "speech_model/decode/greedy.hpp"
#include "speech_model/decode/tokens.hpp"
#include "speech_model/log.hpp"

namespace speech_model::onnx {
namespace {

constexpr std::string_view kModule = "onnx::parakeet";

// The session code reports plain text; here it becomes an Inference error.
TranscribeError runtime_error(const std::string& text) { return TranscribeError::inference(text); }

// A recurrent state starts as zeros of [first declared dimension, 1, third declared dimension].
Outcome<Tensor<float>> initial_state(const Session& decoder, const char* name) {
  const ValueInfo* info = decoder.input(name);
  if (!info) return TranscribeError::inference(std::string("Missing input: ") + name);
  if (!info->is_tensor) return TranscribeError::inference(std::string("Failed to get tensor shape for ") + name);
  const auto& d = info->dims;
  // The middle size may be open because it is set to 1 below; the other two size the buffer and
  // must be known. A declared [2, -1, 640] gives the shape [2, 1, 640] and 1280 zeros.
  if (d.size() != 3 || d[0] <= 0 || d[2] <= 0) {
    return TranscribeError::inference(std::string(name) + " is declared with the shape " + shape_text(d) +
                                      "; a decoder state needs three dimensions with fixed first and third sizes");
  }
  Tensor<float> t;
  t.shape = {d[0], 1, d[2]};
  t.data.assign(static_cast<size_t>(d[0] * d[2]), 0.0f);
  return t;
}

Outcome<Tensor<float>> three_dim_state(const RunOutputs& out, const char* name) {
  if (!out.has(name)) return TranscribeError::inference(std::string("Missing output: ") + name);
  auto t = out.floats(name);
  if (!t) return runtime_error(t.error());
  if (t->rank() != 3) {
    return TranscribeError::inference("ShapeError/IncompatibleShape: " + std::string(name) + " has the shape " +
                                      shape_text(t->shape) + ", not three dimensions");
  }
  return std::move(*t);
}

}  // namespace

// One run of the decoder-joint network per call.
class ParakeetModel::Step final : public decode::DecodeStep {
 public:
  explicit Step(Session& session) : session_(session) {}

  Outcome<decode::StepOutput> run(std::span<const float> frame, int32_t previous_token,
                                  const decode::DecoderState& state) override {
    // One frame becomes [1, D, 1], the encoder's own axis order with a single batch entry and a
    // single time step.
    Tensor<float> enc{{1, static_cast<int64_t>(frame.size()), 1}, std::vector<float>(frame.begin(), frame.end())};
    Tensor<int32_t> targets{{1, 1}, {previous_token}};
    Tensor<int32_t> target_length{{1}, {1}};
    // The session reads these tensors in place, so the locals and the caller's state must stay
    // alive and unchanged until run returns.
    const std::array<Input, 5> inputs = {{
        {"encoder_outputs", &enc},
        {"targets", &targets},
        {"target_length", &target_length},
        {"input_states_1", &state.first},
        {"input_states_2", &state.second},
    }};
    auto out = session_.run(inputs);
    if (!out) return runtime_error(out.error());
    if (!out->has("outputs")) return TranscribeError::inference("Missing output: outputs");
    auto logits = out->floats("outputs");
    if (!logits) return runtime_error(logits.error());
    // The logits are the values at index 0 of the first axis.
    if (logits->rank() == 0 || logits->shape[0] < 1) {
      return TranscribeError::inference("decoder-joint outputs have the shape " + shape_text(logits->shape) +
                                        ", with no entry on the first axis");
    }
    // A shape of [2, 3, 4] holds 24 values, so a row is 24 / 2 = 12 and the resize keeps the first
    // 12. The check above rules out a division by zero.
    const size_t row = logits->data.size() / static_cast<size_t>(logits->shape[0]);
    logits->data.resize(row);

    // The new states are copies, so they outlast out, which frees the runtime's own values on
    // return.
    auto first = three_dim_state(*out, "output_states_1");
    if (!first) return first.error();
    auto second = three_dim_state(*out, "output_states_2");
    if (!second) return second.error();
    return decode::StepOutput{std::move(logits->data), {std::move(*first), std::move(*second)}};
  }

 private:
  // Borrowed: the session must outlive the step.
  Session& session_;
};

// vocab_ is declared before vocab_size_, so the size is read from the member after the list has
// been moved in, not from the emptied parameter.
ParakeetModel::ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor,
                             std::vector<std::string> vocab, int32_t blank_idx)
    : encoder_(std::make_unique<Session>(std::move(encoder))),
      decoder_joint_(std::make_unique<Session>(std::move(decoder_joint))),
      preprocessor_(std::make_unique<Session>(std::move(preprocessor))),
      vocab_(std::move(vocab)),
      vocab_size_(vocab_.size()),
      blank_idx_(blank_idx) {}

// A move hands over the session pointers and leaves the source without any, so a moved-from model
// must not be used for recognition.
ParakeetModel::ParakeetModel(ParakeetModel&&) noexcept = default;
ParakeetModel& ParakeetModel::operator=(ParakeetModel&&) noexcept = default;
ParakeetModel::~ParakeetModel() = default;

Outcome<ParakeetModel> ParakeetModel::load(const std::filesystem::path& dir, Quantization quantization) {
  const auto encoder_path = resolve_model_path(dir, "encoder-model", quantization);
  const auto decoder_path = resolve_model_path(dir, "decoder_joint-model", quantization);
  // The preprocessor has one file name for all precisions, so the quantization does not affect it.
  const auto preprocessor_path = dir / "nemo128.onnx";

  // Sessions opened before a later failure are released by their own destructors on the early
  // return.
  auto encoder = build_session(encoder_path, std::nullopt);
  if (!encoder) return runtime_error(encoder.error());
  auto decoder = build_session(decoder_path, std::nullopt);
  if (!decoder) return runtime_error(decoder.error());
  auto preprocessor = build_session(preprocessor_path, std::nullopt);
  if (!preprocessor) return runtime_error(preprocessor.error());

  auto vocab = decode::load_vocab(dir / "vocab.txt");
  if (!vocab) return TranscribeError::io(vocab.error());
  // Decoding is given the blank id for each row, so a vocabulary without one cannot be used.
  if (!vocab->blank_id) return TranscribeError::io("Missing <blk> token in vocabulary");
  const int32_t blank = *vocab->blank_id;
  // Must come before the tokens are moved below, or the count would be read from an emptied
  // vector.
  log::record(log::Level::Info, kModule, [&] {
    return "Loaded vocabulary with " + std::to_string(vocab->tokens.size()) + " tokens, blank_idx=" +
           std::to_string(blank);
  });
  return ParakeetModel(std::move(*encoder), std::move(*decoder), std::move(*preprocessor), std::move(vocab->tokens),
                       blank);
}

Outcome<ParakeetModel::Features> ParakeetModel::preprocess(const Tensor<float>& waveforms,
                                                          const Tensor<int64_t>& lengths) {
  // Inputs are bound by name, so these strings must match the input names in the model file.
  const std::array<Input, 2> inputs = {{{"waveforms", &waveforms}, {"waveforms_lens", &lengths}}};
  auto out = preprocessor_->run(inputs);
  if (!out) return runtime_error(out.error());
  if (!out->has("features")) return TranscribeError::inference("Missing output: features");
  if (!out->has("features_lens")) return TranscribeError::inference("Missing output: features_lens");
  auto features = out->floats("features");
  if (!features) return runtime_error(features.error());
  auto lens = out->int64s("features_lens");
  if (!lens) return runtime_error(lens.error());
  return Features{std::move(*features), std::move(*lens)};
}

Outcome<ParakeetModel::Encoded> ParakeetModel::encode(const Features& features) {
  const std::array<Input, 2> inputs = {{{"audio_signal", &features.features}, {"length", &features.lengths}}};
  auto out = encoder_->run(inputs);
  if (!out) return runtime_error(out.error());
  if (!out->has("outputs")) return TranscribeError::inference("Missing output: outputs");
  if (!out->has("encoded_lengths")) return TranscribeError::inference("Missing output: encoded_lengths");
  auto enc = out->floats("outputs");
  if (!enc) return runtime_error(enc.error());
  // The transpose below indexes three sizes, so the rank is settled first.
  if (enc->rank() != 3) {
    return TranscribeError::inference("encoder outputs have the shape " + shape_text(enc->shape) +
                                      ", not [batch, values per frame, frames]");
  }
  auto lens = out->int64s("encoded_lengths");
  if (!lens) return runtime_error(lens.error());

  // [B, D, T] -> [B, T, D], so that each frame's values are contiguous.
  const auto b = static_cast<size_t>(enc->shape[0]);
  const auto d = static_cast<size_t>(enc->shape[1]);
  const auto t = static_cast<size_t>(enc->shape[2]);
  Tensor<float> frames;
  frames.shape = {enc->shape[0], enc->shape[2], enc->shape[1]};
  frames.data.resize(enc->data.size());
  // Row i starts at i * d * t in both layouts, since only the two inner axes swap. With d = 2 and
  // t = 3, value k = 1 of frame j = 0 moves from src[3] to dst[1], next to that frame's first
  // value at dst[0].
  for (size_t i = 0; i < b; ++i) {
    const float* src = enc->data.data() + i * d * t;
    float* dst = frames.data.data() + i * d * t;
    for (size_t k = 0; k < d; ++k) {
      for (size_t j = 0; j < t; ++j) dst[j * d + k] = src[k * t + j];
    }
  }
  return Encoded{std::move(frames), std::move(*lens)};
}

Outcome<std::vector<decode::TimestampedResult>> ParakeetModel::recognize_batch(const Tensor<float>& waveforms,
                                                                               const Tensor<int64_t>& lengths) {
  auto features = preprocess(waveforms, lengths);
  if (!features) return features.error();
  auto encoded = encode(*features);
  if (!encoded) return encoded.error();

  const auto rows = static_cast<size_t>(encoded->frames.shape[0]);
  const auto frame_count = static_cast<size_t>(encoded->frames.shape[1]);
  const auto frame_dim = static_cast<size_t>(encoded->frames.shape[2]);
  // The smaller count keeps both buffers from being read past their end; a row without a length
  // gets no result.
  const size_t pairs = std::min(rows, encoded->lengths.data.size());
  std::vector<decode::TimestampedResult> results;
  // One step object serves all rows because it holds only the session reference; the state travels
  // through its arguments.
  Step step(*decoder_joint_);
  for (size_t r = 0; r < pairs; ++r) {
    // Fresh zeros for each row keep one recording's context out of the next. They are built inside
    // the loop because the decoder call moves them away.
    auto first = initial_state(*decoder_joint_, "input_states_1");
    if (!first) return first.error();
    auto second = initial_state(*decoder_joint_, "input_states_2");
    if (!second) return second.error();
    // A view, not a copy, so encoded must live until the row is decoded. With 100 frames of 4
    // values, row 2 starts at value 800.
    std::span<const float> row(encoded->frames.data.data() + r * frame_count * frame_dim, frame_count * frame_dim);
    // frame_count is the row size shared by the whole batch, while the entry from lengths belongs
    // to this row alone.
    auto emitted = decode::greedy_decode(step, row, frame_count, frame_dim, encoded->lengths.data[r], vocab_size_,
                                         blank_idx_, {std::move(*first), std::move(*second)});
    // One failed row drops the results gathered so far.
    if (!emitted) return emitted.error();
    results.push_back(decode::make_result(emitted->tokens, emitted->frames, vocab_));
  }
  return results;
}

Outcome<TranscriptionResult> ParakeetModel::infer(std::span<const float> samples, decode::Granularity granularity) {
  // Three samples become waveforms [1, 3] with lengths [3]; an empty span becomes [1, 0] and still
  // goes to the network.
  Tensor<float> waveforms{{1, static_cast<int64_t>(samples.size())}, std::vector<float>(samples.begin(), samples.end())};
  Tensor<int64_t> lengths{{1}, {static_cast<int64_t>(samples.size())}};
  auto batch = recognize_batch(waveforms, lengths);
  if (!batch) return batch.error();
  // Reached when the encoder gave no rows or no lengths; front() below needs at least one result.
  if (batch->empty()) return TranscribeError::inference("No transcription result returned");
  const decode::TimestampedResult& first = batch->front();
  return TranscriptionResult{first.text, decode::build_segments(first, granularity)};
}

Outcome<TranscriptionResult> ParakeetModel::transcribe_raw(std::span<const float> samples, const TranscribeOptions&) {
  return infer(samples, decode::Granularity::Tokens);
}

}  // namespace speech_model::onnx
