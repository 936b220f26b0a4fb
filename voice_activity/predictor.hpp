#pragma once
// What the detector needs of its neural stage: per frame, normalise the new feature row in
// place, then predict the speech probability from the last three rows (oldest first).
#include <concepts>
#include <cstddef>
#include <span>

namespace voice_activity {

inline constexpr std::size_t FEATURE_ROWS = 3;
inline constexpr std::size_t FEATURES_PER_ROW = 40;
inline constexpr std::size_t FEATURE_COUNT = FEATURE_ROWS * FEATURES_PER_ROW;
inline constexpr std::size_t PREDICTOR_SCRATCH = 432;

template <class P>
concept Predictor = std::default_initializable<P> &&
    requires(P p, std::span<float, FEATURES_PER_ROW> row, std::span<const float, FEATURE_COUNT> x,
             std::span<float> scratch) {
      p.normalize(row);
      { p.predict(x, scratch) } -> std::same_as<float>;
    };

}  // namespace voice_activity
