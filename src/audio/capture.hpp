#pragma once
// A block of captured audio as the audio thread hands it out.
#include <cstdint>
#include <vector>

namespace audio {

struct Capture {
  std::vector<float> samples;  // interleaved, nominally -1..1
  uint32_t rate = 16000;
  uint16_t channels = 1;
};

// 16 kHz mono 32-bit float samples of a capture block: channels are averaged, other rates are
// resampled by linear interpolation. A block whose rate cannot be resampled (0 Hz) gives nothing.
std::vector<float> to_whisper_pcm(const Capture& capture);

}  // namespace audio
