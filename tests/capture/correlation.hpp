#pragma once
// Where a known clip sits in a recording, and how well it matches there.
#include <cmath>
#include <cstddef>
#include <vector>

namespace capture_test {

// The best normalised correlation of `ref` against `rec` over every lag at which it fits; -1 when
// it fits nowhere.
inline double best_correlation(const std::vector<float>& ref, const std::vector<float>& rec, size_t* at_lag) {
  double ref_energy = 0;
  for (float v : ref) ref_energy += static_cast<double>(v) * v;
  double best = -1;
  if (rec.size() < ref.size() || ref_energy == 0) return best;
  // energy of rec over the window [lag, lag + n), kept as a running sum
  const size_t n = ref.size();
  double win = 0;
  for (size_t i = 0; i < n; ++i) win += static_cast<double>(rec[i]) * rec[i];
  for (size_t lag = 0; lag + n <= rec.size(); ++lag) {
    if (lag > 0) {
      win += static_cast<double>(rec[lag + n - 1]) * rec[lag + n - 1] -
             static_cast<double>(rec[lag - 1]) * rec[lag - 1];
    }
    double dot = 0;
    for (size_t i = 0; i < n; ++i) dot += static_cast<double>(ref[i]) * rec[lag + i];
    double r = win > 0 ? dot / std::sqrt(ref_energy * win) : 0;
    if (r > best) {
      best = r;
      *at_lag = lag;
    }
  }
  return best;
}

}  // namespace capture_test
