#include "groq/request.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/wav.hpp"
#include "common/cloud_defaults.hpp"
#include "common/unicode.hpp"

namespace groq {
namespace {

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

std::string multipart_body(std::string_view model, std::string_view language, std::span<const float> samples) {
  std::string out;
  out.reserve(audio::wav_pcm16_size(samples.size()) + 512);
  append_field(out, "model", model);
  if (!language.empty() && language != "auto") append_field(out, "language", language);
  out += "--";
  out += kBoundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  // The caller has refused anything too long for one WAV file, so this cannot fail.
  (void)audio::append_wav_pcm16(out, samples.first(std::min(samples.size(), kMaxWavSamples)), 16000, 1);
  out += "\r\n--";
  out += kBoundary;
  out += "--\r\n";
  return out;
}

std::string transcriptions_url(std::string_view base_url) {
  std::string_view base = tindrelow::unicode::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(tindrelow::kCloudBaseUrl) + std::string(kTranscriptionsPath);
  if (base.ends_with(kTranscriptionsPath)) return std::string(base);
  return std::string(base) + std::string(kTranscriptionsPath);
}

}  // namespace groq
