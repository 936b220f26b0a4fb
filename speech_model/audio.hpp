#pragma once
// Silence padding of 16 kHz audio.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace speech_model::audio {

// 16 samples per millisecond.
inline size_t silence_samples(uint32_t ms) { return static_cast<size_t>(ms) * 16; }

// ms of zeros followed by the samples, as a new list.
std::vector<float> prepend_silence(std::span<const float> samples, uint32_t ms);

}  // namespace speech_model::audio
