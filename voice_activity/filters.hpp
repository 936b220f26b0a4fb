#pragma once
// The detector's fixed front-end tables: the analysis window and the mel filterbank.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice_activity/constexpr_trig.hpp"

namespace voice_activity {

inline constexpr std::size_t WINDOW_LEN = 768;
inline constexpr std::size_t MEL_BANDS = 40;
inline constexpr std::size_t POWER_BINS = 513;

// Periodic Hann window of length 768: w[n] = 0.5 - 0.5 cos(2 pi n / 768).
inline constexpr std::array<float, WINDOW_LEN> HANN_WINDOW = [] {
  std::array<float, WINDOW_LEN> w{};
  for (std::size_t n = 0; n < WINDOW_LEN; ++n) {
    w[n] = static_cast<float>(0.5 - 0.5 * detail::turn(static_cast<int64_t>(n), WINDOW_LEN).c);
  }
  return w;
}();

// Band edges in FFT bins: 42 points evenly spaced on the HTK mel scale from 0 to 8000 Hz,
// each converted to bin floor(1025 f / 16000). A unit test re-derives them from that rule.
inline constexpr std::array<uint32_t, MEL_BANDS + 2> MEL_POINTS = {
    0,   2,   5,   9,   12,  16,  19,  24,  28,  33,  38,  43,  48,  54,
    61,  67,  75,  82,  90,  99,  108, 118, 128, 139, 151, 163, 176, 190,
    205, 221, 238, 256, 275, 296, 317, 340, 365, 391, 418, 448, 479, 512};

namespace detail {
inline constexpr std::size_t kMelWeightCount = [] {
  std::size_t total = 0;
  for (std::size_t m = 0; m < MEL_BANDS; ++m) total += MEL_POINTS[m + 2] - MEL_POINTS[m];
  return total;
}();

// All band runs back to back: band m occupies bins a..c-1 with a rising and a falling slope,
// peak 1 at bin b, no normalisation by width.
inline constexpr std::array<float, kMelWeightCount> MEL_WEIGHTS = [] {
  std::array<float, kMelWeightCount> w{};
  std::size_t at = 0;
  for (std::size_t m = 0; m < MEL_BANDS; ++m) {
    const uint32_t a = MEL_POINTS[m], b = MEL_POINTS[m + 1], c = MEL_POINTS[m + 2];
    for (uint32_t k = a; k < c; ++k) {
      w[at++] = k < b ? static_cast<float>(k - a) / static_cast<float>(b - a)
                      : static_cast<float>(c - k) / static_cast<float>(c - b);
    }
  }
  return w;
}();
}  // namespace detail

struct MelBand {
  uint64_t start;                // first power bin weighed by the band
  std::span<const float> coefs;  // coefficient j weighs bin start + j
};

inline constexpr std::array<MelBand, MEL_BANDS> MEL_COEFFS = [] {
  std::array<MelBand, MEL_BANDS> bands{};
  std::size_t at = 0;
  for (std::size_t m = 0; m < MEL_BANDS; ++m) {
    const std::size_t count = MEL_POINTS[m + 2] - MEL_POINTS[m];
    bands[m] = MelBand{MEL_POINTS[m], std::span<const float>(detail::MEL_WEIGHTS.data() + at, count)};
    at += count;
  }
  return bands;
}();

}  // namespace voice_activity
