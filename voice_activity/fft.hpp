#pragma once
// Unscaled forward real FFT of 1024 points, specialised for the detector's frame size.
#include <complex>
#include <cstddef>
#include <span>

namespace voice_activity {

inline constexpr std::size_t FFT_LEN = 1024;
inline constexpr std::size_t FFT_BUFFER_LEN = FFT_LEN + 2;  // room for bin 512
inline constexpr std::size_t FFT_BINS = FFT_LEN / 2 + 1;

// The 513 bins of a transformed buffer, read in place: bin k is floats 2k (real) and 2k+1 (imaginary).
class Spectrum {
 public:
  explicit Spectrum(std::span<const float, FFT_BUFFER_LEN> buf) : buf_(buf) {}
  static constexpr std::size_t size() { return FFT_BINS; }
  float re(std::size_t k) const { return buf_[2 * k]; }
  float im(std::size_t k) const { return buf_[2 * k + 1]; }
  std::complex<float> operator[](std::size_t k) const { return {re(k), im(k)}; }

 private:
  std::span<const float, FFT_BUFFER_LEN> buf_;
};

// Transforms the 1024 real values at the start of `buf` in place into 513 complex bins,
// X[k] = sum x[n] e^(-2 pi i k n / 1024). The imaginary parts of bins 0 and 512 are written as 0.
Spectrum rfft_1024(std::span<float, FFT_BUFFER_LEN> buf);

// Radix-2 decimation-in-time complex FFT, unscaled, on `N` interleaved complex values given in
// bit-reversed order; the result is in natural order. Instances exist for N = 16 .. 256.
struct CFft {
  template <std::size_t N>
  static void compute_butterflies(std::span<float, 2 * N> z);
};

extern template void CFft::compute_butterflies<16>(std::span<float, 32>);
extern template void CFft::compute_butterflies<32>(std::span<float, 64>);
extern template void CFft::compute_butterflies<64>(std::span<float, 128>);
extern template void CFft::compute_butterflies<128>(std::span<float, 256>);
extern template void CFft::compute_butterflies<256>(std::span<float, 512>);

}  // namespace voice_activity
