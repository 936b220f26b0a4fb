#pragma once
// cos and sin of rational fractions of a full turn, usable in constant expressions, so the
// window, the filterbank and the FFT twiddles are fixed tables built by the compiler.
// Accurate to double precision; every table narrows the result to float once.
#include <cstdint>

namespace voice_activity::detail {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;

// Taylor series on |x| <= pi/4, where 16 terms are far below double rounding.
constexpr double cos_small(double x) {
  double term = 1.0;
  double sum = 1.0;
  const double x2 = x * x;
  for (int k = 1; k <= 16; ++k) {
    term *= -x2 / static_cast<double>((2 * k - 1) * (2 * k));
    sum += term;
  }
  return sum;
}

constexpr double sin_small(double x) {
  double term = x;
  double sum = x;
  const double x2 = x * x;
  for (int k = 1; k <= 16; ++k) {
    term *= -x2 / static_cast<double>((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

struct CosSin {
  double c;
  double s;
};

// cos and sin of 2*pi*num/den, reduced by symmetry to the first octant.
constexpr CosSin turn(int64_t num, int64_t den) {
  num %= den;
  if (num < 0) num += den;
  // Work on the fraction t = num/den of a turn, in [0, 1).
  double t = static_cast<double>(num) / static_cast<double>(den);
  double sign_s = 1.0;
  if (t > 0.5) {  // cos(2pi(1-t)) = cos, sin flips
    t = 1.0 - t;
    sign_s = -1.0;
  }
  double sign_c = 1.0;
  if (t > 0.25) {  // cos(pi - a) = -cos a, sin(pi - a) = sin a
    t = 0.5 - t;
    sign_c = -1.0;
  }
  double c = 0.0;
  double s = 0.0;
  if (t > 0.125) {  // swap through pi/2 - a
    const double a = kTwoPi * (0.25 - t);
    c = sin_small(a);
    s = cos_small(a);
  } else {
    const double a = kTwoPi * t;
    c = cos_small(a);
    s = sin_small(a);
  }
  return {sign_c * c, sign_s * s};
}

}  // namespace voice_activity::detail
