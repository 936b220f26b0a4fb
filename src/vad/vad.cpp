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

Span speech_span(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < FRAME_LEN) return {0, n};
  voice_activity::Detector detector;
  std::optional<SpeechFrames> speech;
  const std::size_t frames = n / FRAME_LEN;
  for (std::size_t f = 0; f < frames; ++f) {
    const float p = detector.predict_f32(samples.subspan(f * FRAME_LEN, FRAME_LEN));
    if (p > voice_activity::SPEECH_THRESHOLD) {
      if (!speech) speech = SpeechFrames{f, f};
      speech->last = f;
    }
  }
  return kept_span(n, speech);
}

std::vector<float> trim_silence(std::span<const float> samples) {
  const Span kept = speech_span(samples);
  return {samples.begin() + static_cast<std::ptrdiff_t>(kept.start), samples.begin() + static_cast<std::ptrdiff_t>(kept.end)};
}

}  // namespace vad
