/*
 * Reserves the full length first, so zeros and samples fit in one allocation; 0 ms gives a plain
 * copy.
 */
#include "speech_model/audio.hpp"

namespace speech_model::audio {

std::vector<float> prepend_silence(std::span<const float> samples, uint32_t ms) {
  std::vector<float> out;
  out.reserve(silence_samples(ms) + samples.size());
  out.resize(silence_samples(ms), 0.0f);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

}  // namespace speech_model::audio
