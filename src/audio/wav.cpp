/*
 * Turns WAV bytes into interleaved float samples and float samples back into WAV bytes. On
 * reading, the chunk walk in parse_wav hands the format chunk to parse_fmt, which checks and
 * normalises it, and the first data chunk is then decoded sample by sample with the result. The
 * sample decoder does no checks of its own, so the format must have passed parse_fmt first. On
 * writing, append_wav_pcm16 does the work, and the encode and file functions wrap it. No state is
 * kept between calls.
 */
#include "audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/fs.hpp"

namespace audio {
namespace {

using tindrelow::err;
using tindrelow::Result;
using tindrelow::Status;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The tail shared by the KSDATAFORMAT_SUBTYPE GUIDs of PCM and IEEE float (after the format tag).
constexpr unsigned char kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Once parse_fmt returns, tag is PCM or float, never the extensible marker, and block_align is
// computed rather than read from the file.
struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint16_t block_align = 0;
};

float finite_or_zero(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

float decode_sample(const Format& f, const unsigned char* p) {
  if (f.tag == kFormatFloat) {
    if (f.bits == 32) {
      float v;
      // Assembling the integer from bytes first makes the result independent of the host's byte
      // order and of the alignment of p.
      uint32_t u = le32(p);
      std::memcpy(&v, &u, sizeof v);
      return finite_or_zero(v);
    }
    uint64_t u = static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return finite_or_zero(v);
  }
  switch (f.bits) {
    case 8:
      // 8-bit samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives
      // 127/128.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
    case 24: {
      // The three bytes fill the top of the word so that the shift back down by 8 copies the sign:
      // FF FF FF becomes 0xFFFFFF00, then -1.
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >>
                  8;
      return static_cast<float>(v) / 8388608.0f;
    }
    // Only 32-bit PCM gets here, since parse_fmt rejects other widths. Dividing as double keeps
    // all 32 bits until the single rounding to float.
    default:
      return static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
  }
}

Result<Format> parse_fmt(const unsigned char* p, uint32_t size) {
  if (size < 16) return err("WAV fmt chunk is too short");
  Format f;
  f.tag = le16(p);
  f.channels = le16(p + 2);
  f.rate = le32(p + 4);
  f.block_align = le16(p + 12);
  f.bits = le16(p + 14);
  if (f.tag == kFormatExtensible) {
    // The sub-format GUID takes bytes 24 to 39: two bytes of format tag, then the 14 compared
    // below.
    if (size < 40 || le16(p + 16) < 22) return err("WAV extensible fmt chunk is too short");
    if (std::memcmp(p + 26, kSubtypeTail, sizeof kSubtypeTail) != 0) {
      return err("unsupported WAV encoding (extensible sub-format is not PCM or float)");
    }
    f.tag = le16(p + 24);
  }
  bool pcm = f.tag == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
  bool flt = f.tag == kFormatFloat && (f.bits == 32 || f.bits == 64);
  if (!pcm && !flt) {
    return err("unsupported WAV encoding (format " + std::to_string(f.tag) + ", " + std::to_string(f.bits) +
               " bits)");
  }
  if (f.channels == 0) return err("WAV file has no channels");
  if (f.rate == 0) return err("WAV file has a sample rate of 0");
  // The block alignment is what frames are stepped by; a writer that left it wrong still has
  // tightly packed samples, so trust the sample size instead.
  uint32_t frame = static_cast<uint32_t>(f.channels) * (f.bits / 8u);
  // With channels and bits already known to be non-zero, the frame size is at least 1, so
  // parse_wav can divide by it. Stereo 24-bit gives 2 * 3 = 6.
  if (frame > std::numeric_limits<uint16_t>::max()) return err("WAV frame size is too large");
  f.block_align = static_cast<uint16_t>(frame);
  return f;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Result<Capture> parse_wav(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return err("not a WAV file");
  }
  std::optional<Format> format;
  size_t pos = 12;
  while (pos + 8 <= size) {
    const unsigned char* id = data + pos;
    uint32_t chunk_size = le32(data + pos + 4);
    size_t body = pos + 8;
    size_t available = size - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // Unlike a short data chunk, a short fmt chunk is an error; this also guarantees parse_fmt
      // the bytes it reads.
      if (chunk_size > available) return err("WAV fmt chunk is cut off");
      auto f = parse_fmt(data + body, chunk_size);
      if (!f) return err(f.error());
      format = *f;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!format) return err("WAV data chunk comes before the fmt chunk");
      size_t n_bytes = std::min<size_t>(chunk_size, available);
      // A partial last frame is dropped: 10 bytes at 4 per frame give 2 frames. An empty data
      // chunk yields a capture without samples, not an error.
      size_t frames = n_bytes / format->block_align;
      size_t bytes_per_sample = format->bits / 8u;
      Capture c;
      c.rate = format->rate;
      c.channels = format->channels;
      std::vector<float> samples(frames * format->channels);
      const unsigned char* p = data + body;
      for (float& s : samples) {
        s = decode_sample(*format, p);
        p += bytes_per_sample;
      }
      c.samples = std::move(samples);
      return c;
    }
    // Stopping here keeps pos at most one past the end, which the loop condition handles.
    if (chunk_size > available) break;
    pos = body + chunk_size + (chunk_size & 1u);  // chunks are padded to an even length
  }
  return err(format ? "WAV file has no data chunk" : "WAV file has no fmt chunk");
}

Result<Capture> read_wav(const std::filesystem::path& path) {
  auto bytes = tindrelow::read_file(path);
  if (!bytes) return err(path.string() + ": " + bytes.error());
  auto c = parse_wav(*bytes);
  if (!c) return err(path.string() + ": " + c.error());
  return c;
}

Status append_wav_pcm16(std::string& out, std::span<const float> samples, uint32_t rate, uint16_t channels) {
  const uint64_t data_bytes = 2 * static_cast<uint64_t>(samples.size());
  // The RIFF size field counts 36 header bytes besides the samples, so the sum has to fit 32 bits.
  // Both checks run before anything is appended, so a failure leaves out unchanged.
  if (data_bytes + 36 > std::numeric_limits<uint32_t>::max()) return err("audio too long for a WAV file");
  const uint64_t byte_rate = static_cast<uint64_t>(rate) * channels * 2;
  if (byte_rate > std::numeric_limits<uint32_t>::max() || channels > 0x7FFF) {
    return err("audio format does not fit a WAV file");
  }
  out.reserve(out.size() + wav_pcm16_size(samples.size()));
  out.append("RIFF");
  put32(out, static_cast<uint32_t>(36 + data_bytes));
  out.append("WAVEfmt ");
  put32(out, 16);
  put16(out, kFormatPcm);
  put16(out, channels);
  put32(out, rate);
  put32(out, static_cast<uint32_t>(byte_rate));
  put16(out, static_cast<uint16_t>(channels * 2));
  put16(out, 16);
  out.append("data");
  put32(out, static_cast<uint32_t>(data_bytes));
  for (float s : samples) {
    // The finite test comes first because a NaN would pass through clamp, and converting it to an
    // integer is undefined.
    float v = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) * 32767.0f : 0.0f;
    put16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return {};
}

Result<std::string> encode_wav_pcm16(std::span<const float> samples, uint32_t rate, uint16_t channels) {
  std::string out;
  auto st = append_wav_pcm16(out, samples, rate, channels);
  if (!st) return err(st.error());
  return out;
}

Status write_wav_pcm16(const std::filesystem::path& path, std::span<const float> samples, uint32_t rate,
                       uint16_t channels) {
  // The whole file is built in memory first, so audio that cannot be encoded fails before the path
  // is touched.
  auto bytes = encode_wav_pcm16(samples, rate, channels);
  if (!bytes) return err(bytes.error());
  return tindrelow::write_file(path, *bytes);
}

}  // namespace audio
