#pragma once
// WAV files: reading the common encodings into float samples, writing 16-bit PCM.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "audio/capture.hpp"
#include "common/result.hpp"

namespace audio {

// Reads a RIFF/WAVE file of any rate and channel count: integer PCM of 8, 16, 24 or 32 bits or
// IEEE float of 32 or 64 bits, plain or in the extensible format. Integer samples are scaled by
// 2^(bits-1) (16-bit: x / 32768); non-finite float samples read as 0. A data chunk that claims
// more bytes than the file holds is read as far as it goes, whole frames only.
tindrelow::Result<Capture> parse_wav(std::string_view bytes);
tindrelow::Result<Capture> read_wav(const std::filesystem::path& path);

// The 44-byte header plus the samples as signed 16-bit PCM. Each sample is clamped to -1..1,
// multiplied by 32767 and truncated toward zero (1.0 -> 32767, -1.0 -> -32767, 0.5 -> 16383);
// a non-finite sample is written as 0. Fails only when the data would not fit a WAV file (4 GiB).
tindrelow::Result<std::string> encode_wav_pcm16(std::span<const float> samples, uint32_t rate, uint16_t channels);
// The same appended to `out`, for callers that build a larger body around the file.
tindrelow::Status append_wav_pcm16(std::string& out, std::span<const float> samples, uint32_t rate,
                                   uint16_t channels);
// Bytes that encode_wav_pcm16 produces for n samples.
constexpr uint64_t wav_pcm16_size(uint64_t n) { return 44 + 2 * n; }

tindrelow::Status write_wav_pcm16(const std::filesystem::path& path, std::span<const float> samples, uint32_t rate,
                                  uint16_t channels);

}  // namespace audio
