#pragma once
// WAV input for the voice-activity tools, tests and benchmark: the whole file as float samples,
// and the conversion to 16 kHz mono that the capture path applies.
#include <filesystem>
#include <vector>

#include "audio/audio.hpp"
#include "common/result.hpp"

namespace vad_tools {

// PCM (8, 16, 24 or 32 bit) or IEEE float (32 or 64 bit), plain or extensible; samples stay
// interleaved, integers scaled to -1..1.
tindrelow::Result<audio::Capture> read_wav(const std::filesystem::path& path);

// 16 kHz mono: channels averaged, other rates linearly interpolated, exactly as the capture
// path converts a block.
std::vector<float> to_16k_mono(const audio::Capture& capture);

// read_wav followed by to_16k_mono.
tindrelow::Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& path);

}  // namespace vad_tools
