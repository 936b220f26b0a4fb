/*
 * Transforms 1024 real samples in place by treating them as 512 complex values. The values are put
 * in bit-reversed order, two 256-point halves are transformed and joined, and a last pass
 * separates the even-sample and odd-sample spectra to form the real signal's bins. The stages
 * share two tables computed at compile time, and nothing is allocated.
 */
#include "voice_activity/fft.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "voice_activity/constexpr_trig.hpp"

namespace voice_activity {
namespace {

// e^(-2 pi i k / 1024) for k = 0..511; the twiddles of every smaller size are a stride of it.
struct Twiddles {
  std::array<float, 512> re{};
  std::array<float, 512> im{};
};
constexpr Twiddles kW1024 = [] {
  Twiddles t{};
  for (int64_t k = 0; k < 512; ++k) {
    const auto cs = detail::turn(k, 1024);
    t.re[static_cast<std::size_t>(k)] = static_cast<float>(cs.c);
    // The sine is negated because turn() gives the positive angle and the forward transform needs
    // the negative one.
    t.im[static_cast<std::size_t>(k)] = static_cast<float>(-cs.s);
  }
  return t;
}();

// 9-bit bit reversal of the 512 complex positions.
constexpr std::array<uint16_t, 512> kBitReverse512 = [] {
  std::array<uint16_t, 512> r{};
  for (unsigned i = 0; i < 512; ++i) {
    unsigned v = 0;
    // Bit b moves to bit 8 - b, so 1 maps to 256 and 3 maps to 384. Applying the map twice gives
    // the original index.
    for (unsigned b = 0; b < 9; ++b) v |= ((i >> b) & 1U) << (8 - b);
    r[i] = static_cast<uint16_t>(v);
  }
  return r;
}();

// One radix-2 stage joining two transforms of half the size: a[k] +- W^k b[k].
template <std::size_t N>
inline void combine(float* z) {
  constexpr std::size_t half = N / 2;
  // Steps through the 1024-point table at this size's angle: for N = 512 the stride is 2 and the
  // last index used is 510.
  constexpr std::size_t stride = 1024 / N;
  float* a = z;
  float* b = z + 2 * half;
  for (std::size_t k = 0; k < half; ++k) {
    const float wr = kW1024.re[k * stride];
    const float wi = kW1024.im[k * stride];
    const float br = b[2 * k], bi = b[2 * k + 1];
    const float tr = wr * br - wi * bi;
    const float ti = wr * bi + wi * br;
    const float ar = a[2 * k], ai = a[2 * k + 1];
    a[2 * k] = ar + tr;
    a[2 * k + 1] = ai + ti;
    b[2 * k] = ar - tr;
    b[2 * k + 1] = ai - ti;
  }
}

// The 16-point transform in four in-place stages (twiddles are multiples of pi/8).
inline void butterflies16(float* z) {
  // The lengths 2, 4, 8 and 16 use strides 512, 256, 128 and 64. Each stage needs the previous one
  // complete within its block.
  for (std::size_t len = 2; len <= 16; len *= 2) {
    const std::size_t half = len / 2;
    const std::size_t stride = 1024 / len;
    for (std::size_t base = 0; base < 16; base += len) {
      for (std::size_t k = 0; k < half; ++k) {
        float* a = z + 2 * (base + k);
        float* b = z + 2 * (base + k + half);
        const float wr = kW1024.re[k * stride];
        const float wi = kW1024.im[k * stride];
        const float tr = wr * b[0] - wi * b[1];
        const float ti = wr * b[1] + wi * b[0];
        const float ar = a[0], ai = a[1];
        a[0] = ar + tr;
        a[1] = ai + ti;
        b[0] = ar - tr;
        b[1] = ai - ti;
      }
    }
  }
}

template <std::size_t N>
inline void butterflies(float* z) {
  if constexpr (N == 16) {
    butterflies16(z);
  } else {
    butterflies<N / 2>(z);
    // The second half starts N / 2 complex values in, which is N floats.
    butterflies<N / 2>(z + N);
    combine<N>(z);
  }
}

}  // namespace

// Performs no reordering, so the caller must supply the values already in bit-reversed order.
template <std::size_t N>
void CFft::compute_butterflies(std::span<float, 2 * N> z) {
  // A power of two from 16 up makes the halving recursion land on its 16-point base case.
  static_assert(N >= 16 && N <= 256 && (N & (N - 1)) == 0);
  butterflies<N>(z.data());
}

template void CFft::compute_butterflies<16>(std::span<float, 32>);
template void CFft::compute_butterflies<32>(std::span<float, 64>);
template void CFft::compute_butterflies<64>(std::span<float, 128>);
template void CFft::compute_butterflies<128>(std::span<float, 256>);
template void CFft::compute_butterflies<256>(std::span<float, 512>);

// Leaves real and imaginary parts interleaved for bins 0 to 512. That is one complex value more
// than went in, so the buffer needs at least 1026 floats.
Spectrum rfft_1024(std::span<float, FFT_BUFFER_LEN> buf) {
  float* z = buf.data();  // 512 complex values z[n] = x[2n] + i x[2n+1]

  for (std::size_t i = 0; i < 512; ++i) {
    const std::size_t j = kBitReverse512[i];
    // Swaps each pair once; without the test, the visit from the other index would undo the swap.
    if (i < j) {
      std::swap(z[2 * i], z[2 * j]);
      std::swap(z[2 * i + 1], z[2 * j + 1]);
    }
  }
  butterflies<256>(z);
  butterflies<256>(z + 512);
  combine<512>(z);

  // Split the 512-point complex transform into the 1024-point real one.
  const float z0r = z[0], z0i = z[1];
  // Bins k and 512 - k are each built from both old values, so the pair is read before either is
  // written. Bins 0 and 256 are their own partners and are handled after the loop.
  for (std::size_t k = 1; k < 256; ++k) {
    const std::size_t m = 512 - k;
    const float ar = z[2 * k], ai = z[2 * k + 1];
    const float br = z[2 * m], bi = -z[2 * m + 1];  // conj Z[512 - k]
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
    // O = -i (A - B) / 2
    const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
    const float wr = kW1024.re[k], wi = kW1024.im[k];
    const float tr = wr * or_ - wi * oi;
    const float ti = wr * oi + wi * or_;
    z[2 * k] = er + tr;
    z[2 * k + 1] = ei + ti;
    z[2 * m] = er - tr;
    z[2 * m + 1] = -(ei - ti);
  }
  z[513] = -z[513];  // X[256] = conj Z[256]
  // Bin 0 is the sum of even and odd samples, bin 512 their difference. For 1024 ones, z0r and z0i
  // are both 512, giving 1024 and 0.
  z[0] = z0r + z0i;
  z[1] = 0.0f;
  z[1024] = z0r - z0i;
  z[1025] = 0.0f;
  return Spectrum(buf);
}

}  // namespace voice_activity
