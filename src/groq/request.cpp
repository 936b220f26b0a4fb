/*
 * Produces the body and the URL of one cloud transcription request. multipart_body writes the form
 * fields and lets append_wav add the audio to the same string, with pcm16 converting each sample.
 * Numbers are stored byte by byte, lowest first, so the WAV header comes out right on any machine.
 */
#include "groq/request.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/cloud_defaults.hpp"
#include "common/unicode.hpp"

namespace groq {
namespace {

void put_u16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += "--";
  out += kBoundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

}  // namespace

int16_t pcm16(float sample) {
  // std::clamp lets NaN through, and converting NaN to an integer is undefined.
  if (!std::isfinite(sample)) return 0;
  return static_cast<int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

void append_wav(std::string& out, std::span<const float> samples) {
  // More samples would overflow the 32-bit size fields, so the rest is dropped.
  const size_t n = std::min(samples.size(), kMaxWavSamples);
  const auto data_bytes = static_cast<uint32_t>(2 * n);
  const size_t at = out.size();
  out.resize(at + wav_size(n));
  char* p = out.data() + at;
  std::copy_n("RIFF", 4, p);
  // Counts everything after this field: 36 more header bytes and the data. One second, 16000
  // samples, has 32000 data bytes and gives 32036 here.
  put_u32(p + 4, 36 + data_bytes);
  std::copy_n("WAVEfmt ", 8, p + 8);
  put_u32(p + 16, 16);     // format chunk size
  put_u16(p + 20, 1);      // PCM
  put_u16(p + 22, 1);      // channels
  put_u32(p + 24, 16000);  // sample rate
  put_u32(p + 28, 32000);  // bytes per second
  put_u16(p + 32, 2);      // bytes per frame
  put_u16(p + 34, 16);     // bits per sample
  std::copy_n("data", 4, p + 36);
  put_u32(p + 40, data_bytes);
  char* d = p + 44;
  for (size_t i = 0; i < n; ++i) {
    put_u16(d + 2 * i, static_cast<uint16_t>(pcm16(samples[i])));
  }
}

std::string multipart_body(std::string_view model, std::string_view language, std::span<const float> samples) {
  std::string out;
  out.reserve(wav_size(samples.size()) + 512);
  append_field(out, "model", model);
  if (!language.empty() && language != "auto") append_field(out, "language", language);
  out += "--";
  out += kBoundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  append_wav(out, samples);
  out += "\r\n--";
  out += kBoundary;
  out += "--\r\n";
  return out;
}

std::string transcriptions_url(std::string_view base_url) {
  std::string_view base = tindrelow::unicode::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base of nothing but slashes or white space is empty by now and gets the default as well.
  if (base.empty()) return std::string(tindrelow::kCloudBaseUrl) + std::string(kTranscriptionsPath);
  if (base.ends_with(kTranscriptionsPath)) return std::string(base);
  return std::string(base) + std::string(kTranscriptionsPath);
}

}  // namespace groq
