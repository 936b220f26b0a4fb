/*
 * Judges speech and hears words by plain arithmetic on the samples: a frame's loudness decides
 * whether it is speech, and the zero crossings of a loud run decide its word. The detector and the
 * tone reader share one RMS function and one threshold, so they agree on which frames are speech.
 */
#include "headless/stand_ins.hpp"

#include <cmath>
#include <numbers>

namespace headless {

namespace {

float frame_rms(std::span<const float> frame) {
  float sum = 0.0f;
  // A NaN or infinite sample counts as silence; otherwise it would spoil the sum for the whole
  // frame.
  for (float v : frame) sum += std::isfinite(v) ? v * v : 0.0f;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

class EnergyDetector final : public lib::VoiceActivity::Detector {
 public:
  float predict_f32(std::span<const float> frame) override {
    if (frame.size() != lib::kVoiceFrame) return -1.0f;
    return frame_rms(frame) >= kEnergySpeechRms ? 0.9f : 0.1f;
  }
  std::unique_ptr<Detector> clone() const override { return std::make_unique<EnergyDetector>(*this); }
};

std::string nearest_word(double hz, const ToneWords& words) {
  std::string best;
  // The starting value is also the limit: for a word at 300 Hz, 315 Hz is off by 0.05 and matches,
  // while 360 Hz is off by 0.2 and finds nothing.
  double best_off = 0.1;
  for (const auto& [word, f] : words) {
    const double off = std::abs(hz - f) / f;
    if (off <= best_off) {
      best_off = off;
      best = word;
    }
  }
  return best;
}

}  // namespace

std::unique_ptr<lib::VoiceActivity::Detector> EnergyVoice::detector() { return std::make_unique<EnergyDetector>(); }

std::string hear_tones(std::span<const float> samples, const ToneWords& words) {
  std::string out;
  // Samples after the last whole frame are ignored.
  const size_t frames = samples.size() / lib::kVoiceFrame;
  size_t f = 0;
  while (f < frames) {
    auto frame = [&](size_t i) { return samples.subspan(i * lib::kVoiceFrame, lib::kVoiceFrame); };
    if (frame_rms(frame(f)) < kEnergySpeechRms) {
      ++f;
      continue;
    }
    const size_t begin = f * lib::kVoiceFrame;
    while (f < frames && frame_rms(frame(f)) >= kEnergySpeechRms) ++f;
    const size_t end = f * lib::kVoiceFrame;
    size_t crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
      if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
    }
    const double secs = static_cast<double>(end - begin) / 16000.0;
    // A sine crosses zero twice per period, so about 600 crossings in one second give 300 Hz.
    const std::string word = nearest_word(static_cast<double>(crossings) / (2.0 * secs), words);
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<float> tone(double hz, size_t n, float amplitude) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

}  // namespace headless
