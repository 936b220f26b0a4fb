/*
 * Decodes a WAV file held in memory into interleaved floats and converts such a capture to 16 kHz
 * mono. The reader walks the RIFF chunks, collecting the format fields and the position of the
 * sample data, and decodes only after both have been validated. Each failure comes back as an
 * error that starts with the path. Conversion averages the channels first, so the interpolation
 * runs on a single signal.
 */
#include "tools/vad_wav/wav_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/fs.hpp"

namespace vad_tools {
namespace {

// Bytes are joined lowest first, so the result depends on neither the host's byte order nor the
// pointer's alignment.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

tindrelow::Result<audio::Capture> read_wav(const std::filesystem::path& path) {
  auto bytes = tindrelow::read_file(path);
  if (!bytes) return tindrelow::err(path.string() + ": " + bytes.error());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  const std::size_t size = bytes->size();
  const std::string where = path.string() + ": ";
  // The length test has to come first, since the comparisons read up to byte 11.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return tindrelow::err(where + "not a RIFF/WAVE file");
  }

  uint16_t format = 0, channels = 0, bits = 0, block = 0;
  uint32_t rate = 0;
  const unsigned char* pcm = nullptr;
  std::size_t pcm_len = 0;
  std::size_t at = 12;
  // The condition guarantees a complete 8-byte chunk header, which also keeps `size - body` below
  // from wrapping.
  while (at + 8 <= size) {
    const unsigned char* chunk = data + at;
    const std::size_t len = u32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t avail = std::min(len, size - body);  // a streamed file may overstate the length
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (avail < 16) return tindrelow::err(where + "truncated fmt chunk");
      format = u16(data + body);
      channels = u16(data + body + 2);
      rate = u32(data + body + 4);
      block = u16(data + body + 12);
      bits = u16(data + body + 14);
      // The extensible tag does not name the encoding itself; the real code sits at offset 24,
      // hence the 26 bytes required.
      if (format == 0xFFFE) {
        if (avail < 26) return tindrelow::err(where + "truncated extensible fmt chunk");
        format = u16(data + body + 24);  // first two bytes of the sub-format GUID
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      pcm = data + body;
      pcm_len = avail;
      // The walk ends at the first data chunk, so a fmt chunk has to come before it to be found.
      break;
    }
    // Chunks start at even offsets, so an odd length is followed by a pad byte: a body at 20 with
    // length 5 puts the next header at 26.
    at = body + len + (len & 1);
  }
  if (format == 0) return tindrelow::err(where + "no fmt chunk");
  if (pcm == nullptr) return tindrelow::err(where + "no data chunk");
  if (channels == 0 || rate == 0) return tindrelow::err(where + "no channels or no sample rate");
  const bool is_int = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool is_float = format == 3 && (bits == 32 || bits == 64);
  if (!is_int && !is_float) {
    return tindrelow::err(where + "unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits) + " bit");
  }
  const std::size_t width = bits / 8;
  // Besides catching contradictory headers, this makes `block` nonzero for the division below, as
  // width and channels are both at least 1 here.
  if (block != width * channels) return tindrelow::err(where + "inconsistent block alignment");

  audio::Capture out;
  out.rate = rate;
  out.channels = channels;
  // Only whole blocks count: 10 bytes of 16-bit stereo (block 4) give 2 blocks, so 4 samples, and
  // the last 2 bytes are dropped.
  const std::size_t count = pcm_len / block * channels;
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = pcm + i * width;
    float v = 0.0f;
    if (is_float && bits == 32) {
      // Copied bytewise because `p` may not be aligned for a float.
      std::memcpy(&v, p, 4);
    } else if (is_float) {
      double d = 0.0;
      std::memcpy(&d, p, 8);
      v = static_cast<float>(d);
    } else if (bits == 8) {
      // 8-bit WAV samples are unsigned around 128: 0 becomes -1, 128 becomes 0 and 255 becomes
      // about 0.992.
      v = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    } else if (bits == 16) {
      v = static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0f;
    } else if (bits == 24) {
      // Place the 24 bits at the top of a 32-bit word so the shift back keeps the sign.
      const uint32_t word = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                            (static_cast<uint32_t>(p[2]) << 24);
      // Bytes FF FF FF give the word 0xFFFFFF00, which is -256 signed and -1 after the shift, the
      // smallest negative step.
      v = static_cast<float>(static_cast<int32_t>(word) >> 8) / 8388608.0f;
    } else {
      // The division is done in double because a float cannot hold every 32-bit integer; rounding
      // happens once, in the final cast.
      v = static_cast<float>(static_cast<double>(static_cast<int32_t>(u32(p))) / 2147483648.0);
    }
    samples[i] = v;
  }
  out.samples = std::move(samples);
  return out;
}

std::vector<float> to_16k_mono(const audio::Capture& capture) {
  const std::size_t c = capture.channels == 0 ? 1 : capture.channels;
  const std::size_t frames = capture.samples.size() / c;
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += capture.samples[i * c + ch];
    mono[i] = sum / static_cast<float>(c);
  }
  // Returning on empty input also keeps `frames - 1` below from wrapping around.
  if (capture.rate == 16000 || frames == 0) return mono;
  const double ratio = static_cast<double>(capture.rate) / 16000.0;
  // 480 frames at 48 kHz have ratio 3 and give 160 samples; 100 frames at 8 kHz have ratio 0.5 and
  // give 200.
  const auto out_len = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double k = std::floor(pos);
    const auto ki = static_cast<std::size_t>(k);
    // Both neighbours are clamped to the last frame. With 100 frames at 8 kHz, output 199 falls at
    // 99.5, where frame 100 does not exist, so frame 99 is held.
    const std::size_t lo = std::min(ki, frames - 1);
    const std::size_t hi = std::min(ki + 1, frames - 1);
    const auto frac = static_cast<float>(pos - k);
    out[i] = (mono[hi] - mono[lo]) * frac + mono[lo];
  }
  return out;
}

tindrelow::Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& path) {
  auto wav = read_wav(path);
  if (!wav) return tindrelow::err(wav.error());
  return to_16k_mono(*wav);
}

}  // namespace vad_tools
