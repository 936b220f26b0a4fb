#include <algorithm>
#include <cmath>

#include "audio/capture.hpp"

namespace audio {

namespace {

// The number of 16 kHz samples of `frames` input frames; nullopt when the rate makes the length
// meaningless (0 Hz, or anything that gives infinity).
std::optional<size_t> out_length(double ratio, uint64_t frames) {
  const double out_len_f = static_cast<double>(frames) / ratio;
  if (!(ratio > 0.0) || !std::isfinite(out_len_f) || out_len_f >= 9.0e15) return std::nullopt;
  return static_cast<size_t>(out_len_f);
}

}  // namespace

std::vector<float> to_whisper_pcm(const Capture& capture) {
  std::vector<float> flat;
  std::span<const float> samples = capture.samples.contiguous();
  if (samples.empty() && !capture.samples.empty()) {
    flat = capture.samples.to_vector();
    samples = flat;
  }
  const size_t c = capture.channels == 0 ? 1 : capture.channels;
  const size_t frames = samples.size() / c;  // a trailing incomplete frame is dropped
  const float* in = samples.data();

  std::vector<float> mono(frames);
  const auto divisor = static_cast<float>(c);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < c; ++ch) sum += in[i * c + ch];
    mono[i] = sum / divisor;
  }
  if (capture.rate == 16000) return mono;
  if (frames == 0) return {};

  const double ratio = static_cast<double>(capture.rate) / 16000.0;
  const auto out_len = out_length(ratio, frames);
  if (!out_len) return {};

  std::vector<float> out(*out_len);
  const size_t last = frames - 1;
  for (size_t i = 0; i < *out_len; ++i) {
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

PcmConverter::PcmConverter(uint32_t rate, uint16_t channels)
    : rate_(rate),
      channels_(channels),
      c_(channels == 0 ? 1 : channels),
      ratio_(static_cast<double>(rate) / 16000.0),
      resample_(rate != 16000) {
  frame_.reserve(c_);
}

void PcmConverter::feed(std::span<const float> in, std::vector<float>& out) {
  const auto divisor = static_cast<float>(c_);
  size_t i = 0;
  auto push_mono = [&](float v) {
    if (resample_) {
      mono_.push_back(v);
    } else {
      out.push_back(v);
    }
    ++frames_;
  };
  // A frame split between two pieces: complete it first.
  while (!frame_.empty() && i < in.size()) {
    frame_.push_back(in[i++]);
    if (frame_.size() == c_) {
      float sum = 0.0f;
      for (float s : frame_) sum += s;
      push_mono(sum / divisor);
      frame_.clear();
    }
  }
  for (; i + c_ <= in.size(); i += c_) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < c_; ++ch) sum += in[i + ch];
    push_mono(sum / divisor);
  }
  frame_.assign(in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  if (resample_) emit(false, out);
}

void PcmConverter::finish(std::vector<float>& out) {
  frame_.clear();  // a trailing incomplete frame is dropped
  if (resample_) emit(true, out);
}

// Gives out sample i once both frames it interpolates between are in (or, at the end, with the
// upper one clamped to the last frame, as the whole conversion does), and only while i is below
// the whole conversion's length for the frames so far, which only grows as frames come.
void PcmConverter::emit(bool final, std::vector<float>& out) {
  if (frames_ == 0) return;
  const auto len = out_length(ratio_, frames_);
  if (!len) return;
  const uint64_t last = frames_ - 1;
  for (; produced_ < *len; ++produced_) {
    const double pos = static_cast<double>(produced_) * ratio_;
    const double k = std::floor(pos);
    const auto ki = static_cast<uint64_t>(k);
    if (!final && ki + 1 > last) break;
    const uint64_t lo = std::min(ki, last);
    const uint64_t hi = std::min(ki + 1, last);
    const auto frac = static_cast<float>(pos - k);
    const float a = mono_[lo - base_];
    const float b = mono_[hi - base_];
    out.push_back((b - a) * frac + a);
  }
  // Frames before the next sample's lower frame are needed no more.
  const auto next = static_cast<uint64_t>(std::floor(static_cast<double>(produced_) * ratio_));
  const uint64_t keep_from = std::min(next, last);
  if (keep_from > base_ && keep_from - base_ >= 4096) {
    mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(keep_from - base_));
    base_ = keep_from;
  }
}

}  // namespace audio
