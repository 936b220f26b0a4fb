#pragma once
// Silence trimming of a finished recording (16 kHz mono), with a detector of its own per call.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vad {

// Samples kept before the first speech frame (12 frames, 192 ms) and after the last one
// (8 frames, 128 ms).
inline constexpr std::size_t LEAD_FRAMES = 12;
inline constexpr std::size_t TAIL_FRAMES = 8;

// A half-open range of sample positions.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// The first and last speech frame of a recording, when there is one.
struct SpeechFrames {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The span kept of n samples whose whole frames' speech frames are `speech` (none: no speech,
// the whole input is kept). A span that would reach the end of the last whole frame runs to the
// end of the input, the incomplete frame included.
Span kept_span(std::size_t n, std::optional<SpeechFrames> speech);

// The span kept when `detector` (fresh, with a predict_f32 like voice_activity::Detector's) is run
// over every whole frame in order; a frame is speech when its probability is above 0.5.
template <class D>
Span speech_span_with(D& detector, std::span<const float> samples) {
  constexpr std::size_t kFrame = 256;
  const std::size_t n = samples.size();
  if (n < kFrame) return {0, n};
  std::optional<SpeechFrames> speech;
  const std::size_t frames = n / kFrame;
  for (std::size_t f = 0; f < frames; ++f) {
    const float p = detector.predict_f32(samples.subspan(f * kFrame, kFrame));
    if (p > 0.5f) {
      if (!speech) speech = SpeechFrames{f, f};
      speech->last = f;
    }
  }
  return kept_span(n, speech);
}

// The span trim_silence keeps, found with a fresh detector of its own.
Span speech_span(std::span<const float> samples);

// A copy of the samples without their leading and trailing non-speech; the whole input when it
// is shorter than one frame or holds no speech. Safe to call from several threads at once.
std::vector<float> trim_silence(std::span<const float> samples);

}  // namespace vad
