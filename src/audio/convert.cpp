#include <algorithm>
#include <cmath>

#include "audio/capture.hpp"

namespace audio {

std::vector<float> to_whisper_pcm(const Capture& capture) {
  const size_t c = capture.channels == 0 ? 1 : capture.channels;
  const size_t frames = capture.samples.size() / c;  // a trailing incomplete frame is dropped
  const float* in = capture.samples.data();

  std::vector<float> mono(frames);
  const auto divisor = static_cast<float>(c);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < c; ++ch) sum += in[i * c + ch];
    mono[i] = sum / divisor;
  }
  if (capture.rate == 16000) return mono;
  if (frames == 0) return {};

  // A device that reports 0 Hz (or anything else that makes the length meaningless) gives no
  // audio rather than a length computed from infinity.
  const double ratio = static_cast<double>(capture.rate) / 16000.0;
  const double out_len_f = static_cast<double>(frames) / ratio;
  if (!(ratio > 0.0) || !std::isfinite(out_len_f) || out_len_f >= 9.0e15) return {};
  const auto out_len = static_cast<size_t>(out_len_f);

  std::vector<float> out(out_len);
  const size_t last = frames - 1;
  for (size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double k = std::floor(pos);
    const auto ki = static_cast<size_t>(k);
    const size_t lo = std::min(ki, last);
    const size_t hi = std::min(ki + 1, last);
    const auto frac = static_cast<float>(pos - k);
    out[i] = (mono[hi] - mono[lo]) * frac + mono[lo];
  }
  return out;
}

}  // namespace audio
