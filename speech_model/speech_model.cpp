/*
 * Puts silence around the caller's audio before transcribe_raw decodes a padded copy, then shifts
 * the segment times so that they refer to the caller's samples again.
 */
#include "speech_model/speech_model.hpp"

#include <algorithm>

#include "speech_model/audio.hpp"

namespace speech_model {

Outcome<TranscriptionResult> SpeechModel::transcribe(std::span<const float> samples,
                                                     const TranscribeOptions& options) {
  const uint32_t lead = options.leading_silence_ms.value_or(250);
  const uint32_t trail = options.trailing_silence_ms.value_or(0);
  if (lead == 0 && trail == 0) return transcribe_raw(samples, options);

  std::vector<float> padded =
      lead > 0 ? audio::prepend_silence(samples, lead) : std::vector<float>(samples.begin(), samples.end());
  if (trail > 0) padded.resize(padded.size() + audio::silence_samples(trail), 0.0f);

  auto result = transcribe_raw(padded, options);
  if (!result) return result;
  if (lead > 0 && result->segments) {
    // With 250 ms in front, a segment decoded at 0.10 to 1.25 s becomes 0.0 to 1.0 s. Trailing
    // silence moves no times, so it needs no correction.
    const float offset = static_cast<float>(lead) / 1000.0f;
    for (auto& seg : *result->segments) {
      seg.start = std::max(seg.start - offset, 0.0f);
      seg.end = std::max(seg.end - offset, 0.0f);
    }
  }
  return result;
}

}  // namespace speech_model
