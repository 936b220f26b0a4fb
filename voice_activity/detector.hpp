#pragma once
// The voice-activity detector: 16 kHz mono samples in frames of exactly 256 (16 ms), one speech
// probability per frame. Each frame is scaled to the 16-bit range and pre-emphasised; the last
// 768 samples are Hann-windowed, zero-padded to 1024 points and transformed; the power spectrum
// is summed into 40 mel bands and the logarithm taken. The predictor normalises the new row and
// turns the last three rows into the probability. Everything lives inline: no allocation.
//
// A detector carries recurrent state, so it sees the frames of one recording in order and is
// owned by one thread. For a fresh start, make a new one.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "voice_activity/default_predictor.hpp"
#include "voice_activity/fft.hpp"
#include "voice_activity/filters.hpp"
#include "voice_activity/predictor.hpp"

namespace voice_activity {

inline constexpr std::size_t FRAME_LEN = 256;
// Callers count a frame as speech only when its probability is strictly above this.
inline constexpr float SPEECH_THRESHOLD = 0.5f;

template <Predictor P>
class BasicDetector {
 public:
  // The probability (0..1) that this frame is speech; -1.0 for a frame that is not exactly
  // 256 samples long, in which case nothing changes.
  float predict_f32(std::span<const float> frame);

  const P& predictor() const { return predictor_; }
  P& predictor() { return predictor_; }

 private:
  std::array<float, WINDOW_LEN> window_{};
  P predictor_{};
  std::array<float, FEATURE_COUNT> features_{};
  std::array<float, FFT_BUFFER_LEN> scratch_{};
  float last_sample_ = 0.0f;
};

template <Predictor P>
float BasicDetector<P>::predict_f32(std::span<const float> frame) {
  if (frame.size() != FRAME_LEN) return -1.0f;

  std::copy(window_.begin() + FRAME_LEN, window_.end(), window_.begin());
  float prev = last_sample_;
  float* fresh = window_.data() + (WINDOW_LEN - FRAME_LEN);
  for (std::size_t n = 0; n < FRAME_LEN; ++n) {
    // A non-finite sample would otherwise turn every later feature, and through the recurrent
    // state every later probability, into NaN for the rest of the recording.
    const float x = std::isfinite(frame[n]) ? frame[n] : 0.0f;
    const float s = 32768.0f * x;
    fresh[n] = s - 0.97f * prev;
    prev = s;
  }
  last_sample_ = prev;

  for (std::size_t n = 0; n < WINDOW_LEN; ++n) scratch_[n] = window_[n] * HANN_WINDOW[n];
  std::fill(scratch_.begin() + WINDOW_LEN, scratch_.end(), 0.0f);
  rfft_1024(scratch_);

  // Power spectrum in place; 2^-30 undoes the 16-bit scaling of both factors.
  for (std::size_t k = 0; k < FFT_BINS; ++k) {
    const float re = scratch_[2 * k], im = scratch_[2 * k + 1];
    scratch_[k] = (re * re + im * im) * 9.313225746154785e-10f;
  }

  std::copy(features_.begin() + FEATURES_PER_ROW, features_.end(), features_.begin());
  float* row = features_.data() + 2 * FEATURES_PER_ROW;
  for (std::size_t m = 0; m < MEL_BANDS; ++m) {
    const MelBand& band = MEL_COEFFS[m];
    const float* bins = scratch_.data() + band.start;
    float sum = 0.0f;
    for (std::size_t j = 0; j < band.coefs.size(); ++j) sum += bins[j] * band.coefs[j];
    row[m] = std::log(sum + 1e-20f);
  }

  predictor_.normalize(std::span<float, FEATURES_PER_ROW>(row, FEATURES_PER_ROW));
  return predictor_.predict(features_, scratch_);
}

using Detector = BasicDetector<DefaultPredictor>;
extern template class BasicDetector<DefaultPredictor>;

}  // namespace voice_activity
