#include "vad/vad.hpp"

#include "voice_activity/detector.hpp"

namespace vad {

using voice_activity::FRAME_LEN;

Span kept_span(std::size_t n, std::optional<SpeechFrames> speech) {
  if (!speech) return {0, n};
  const std::size_t frames = n / FRAME_LEN;
  const std::size_t start = FRAME_LEN * (speech->first > LEAD_FRAMES ? speech->first - LEAD_FRAMES : 0);
  const std::size_t end = speech->last + TAIL_FRAMES + 1 < frames ? FRAME_LEN * (speech->last + TAIL_FRAMES + 1) : n;
  return {start, end};
}

// speech_span_with spells the frame length out so that this header needs no detector header.
static_assert(FRAME_LEN == 256);

Span speech_span(std::span<const float> samples) {
  if (samples.size() < FRAME_LEN) return {0, samples.size()};  // nothing to examine, no detector needed
  voice_activity::Detector detector;
  return speech_span_with(detector, samples);
}

std::vector<float> trim_silence(std::span<const float> samples) {
  const Span kept = speech_span(samples);
  return {samples.begin() + static_cast<std::ptrdiff_t>(kept.start), samples.begin() + static_cast<std::ptrdiff_t>(kept.end)};
}

}  // namespace vad
