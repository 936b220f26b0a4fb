#pragma once
// Greedy transducer decoding over encoder frames, written against one decoder-joint step so the
// loop can be driven by the real network or by a scripted stand-in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "speech_model/error.hpp"
#include "speech_model/tensor.hpp"

namespace speech_model::decode {

inline constexpr size_t kMaxTokensPerFrame = 10;
inline constexpr float kFrameSeconds = 0.08f;

// The two recurrent states of the decoder (three dimensions each).
struct DecoderState {
  Tensor<float> first;
  Tensor<float> second;
};

struct StepOutput {
  std::vector<float> logits;
  DecoderState state;  // the candidate states, kept only when a token is emitted
};

class DecodeStep {
 public:
  virtual ~DecodeStep() = default;
  // One run of the decoder-joint: one encoder frame, the previous token, the current states.
  virtual Outcome<StepOutput> run(std::span<const float> frame, int32_t previous_token, const DecoderState& state) = 0;
};

// The index of the largest of the first min(size, vocab_size) logits. A value replaces the running
// best unless it is smaller, so the last of equal maxima wins and NaN always replaces. With no
// logits to consider, the blank.
int32_t pick_token(std::span<const float> logits, size_t vocab_size, int32_t blank);

struct Emitted {
  std::vector<int32_t> tokens;
  std::vector<size_t> frames;  // the encoder frame at which each token was emitted
};

// `frames` holds frame_count rows of frame_dim values; `length` frames of them are valid. Each
// valid frame is visited in turn: a blank moves on to the next frame, and so does the
// kMaxTokensPerFrame-th token emitted at one frame. A length that is negative or larger than
// frame_count is an error, never a read past the encoder output.
Outcome<Emitted> greedy_decode(DecodeStep& step, std::span<const float> frames, size_t frame_count, size_t frame_dim,
                               int64_t length, size_t vocab_size, int32_t blank, DecoderState initial);

// Start time in seconds of each frame index: index × 0.08 in 32-bit arithmetic.
std::vector<float> frame_times(const std::vector<size_t>& frames);

}  // namespace speech_model::decode
