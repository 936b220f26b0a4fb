/*
 * Turns encoder frames into token ids by running the decoder step and taking the top logit until
 * it yields a blank or the frame's token limit is reached. The chosen token and its candidate
 * state feed the next run, while the frame indexes kept beside the tokens become seconds in
 * frame_times. A failed step ends the decoding with its error and drops the tokens so far.
 */
#include "speech_model/decode/greedy.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace speech_model::decode {

int32_t pick_token(std::span<const float> logits, size_t vocab_size, int32_t blank) {
  const size_t n = std::min(logits.size(), vocab_size);
  if (n == 0) return blank;
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    // Written as "not smaller" because comparisons with NaN are false: {1, 3, 3} gives index 2,
    // and {5, NaN, 1} also gives 2, since the 1 then replaces the NaN.
    if (!(logits[i] < logits[best])) best = i;
  }
  return static_cast<int32_t>(best);
}

Outcome<Emitted> greedy_decode(DecodeStep& step, std::span<const float> frames, size_t frame_count, size_t frame_dim,
                               int64_t length, size_t vocab_size, int32_t blank, DecoderState initial) {
  if (frames.size() != frame_count * frame_dim) {
    return TranscribeError::inference("encoder output holds " + std::to_string(frames.size()) + " values, not " +
                                      std::to_string(frame_count) + " frames of " + std::to_string(frame_dim));
  }
  if (length < 0 || static_cast<uint64_t>(length) > frame_count) {
    return TranscribeError::inference("encoded length " + std::to_string(length) + " does not fit the " +
                                      std::to_string(frame_count) + " encoder frames");
  }
  const auto valid = static_cast<size_t>(length);

  Emitted out;
  DecoderState state = std::move(initial);
  size_t t = 0;
  size_t emitted = 0;
  while (t < valid) {
    std::span<const float> frame = frames.subspan(t * frame_dim, frame_dim);
    const int32_t previous = out.tokens.empty() ? blank : out.tokens.back();
    auto result = step.run(frame, previous, state);
    if (!result) return result.error();
    const int32_t best = pick_token(result->logits, vocab_size, blank);
    // The candidate state is dropped here, so the next frame runs with the state and previous
    // token of the last real emission.
    if (best == blank) {
      ++t;
      emitted = 0;
      continue;
    }
    state = std::move(result->state);
    out.tokens.push_back(best);
    out.frames.push_back(t);
    // The limit also bounds the loop: no frame takes more than ten runs.
    if (++emitted == kMaxTokensPerFrame) {
      ++t;
      emitted = 0;
    }
  }
  return out;
}

std::vector<float> frame_times(const std::vector<size_t>& frames) {
  std::vector<float> times;
  times.reserve(frames.size());
  for (size_t f : frames) times.push_back(static_cast<float>(f) * kFrameSeconds);
  return times;
}

}  // namespace speech_model::decode
