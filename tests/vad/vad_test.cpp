/*
 * Checks a voice activity detector from its smallest parts upward: the FFT, the window and mel
 * bands, the detector's features, the predictor network, silence trimming and the WAV input. Most
 * numeric tests compute the expected result a second time by slow, plain code, such as a direct
 * Fourier sum, double-precision features or a loop-by-loop network, and compare it with the
 * program's within a tolerance. Where repeatability or an ignored input is at stake, two runs are
 * compared for exact equality. The stubs Recording and Scripted stand in for a predictor and a
 * detector, so a test can see intermediate features or dictate probabilities. Some tests also need
 * files or tools from outside: ALSA sound clips, a golden JSON file and the sox command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tools/vad_wav/wav_reader.hpp"
#include "vad/vad.hpp"
#include "voice_activity/default_predictor.hpp"
#include "voice_activity/detector.hpp"
#include "voice_activity/fft.hpp"
#include "voice_activity/filters.hpp"

namespace va = voice_activity;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A clip that can't be read records a test failure and yields an empty vector instead of stopping
// the test, so callers must cope with zero samples.
std::vector<float> alsa_clip(const std::string& name) {
  auto pcm = vad_tools::read_wav_16k_mono("/usr/share/sounds/alsa/" + name);
  EXPECT_TRUE(pcm.ok()) << (pcm.ok() ? "" : pcm.error());
  return pcm.ok() ? *pcm : std::vector<float>{};
}

// The seed fixes the generator, so repeated runs on one standard library see the same samples and
// a failure can be reproduced.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// Returns a view into x, not a copy: x must outlive it and hold at least (f + 1) * FRAME_LEN
// samples, since subspan does not check the range.
std::span<const float> frame(const std::vector<float>& x, std::size_t f) {
  return std::span<const float>(x).subspan(f * va::FRAME_LEN, va::FRAME_LEN);
}

// A predictor wrapper that keeps the last feature row before and after normalisation.
struct Recording {
  va::DefaultPredictor inner;
  std::array<float, 40> raw{};
  std::array<float, 40> normalized{};
  void normalize(std::span<float, 40> row) {
    // The inner predictor rewrites the row in place, so the raw values have to be saved before
    // that call and the normalised ones after it.
    std::copy(row.begin(), row.end(), raw.begin());
    inner.normalize(row);
    std::copy(row.begin(), row.end(), normalized.begin());
  }
  float predict(std::span<const float, 120> x, std::span<float> scratch) { return inner.predict(x, scratch); }
};

// ---------------------------------------------------------------------------------------------
// FFT

std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& z) {
  const std::size_t n = z.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    // Reducing k * t modulo n first keeps the angle within one turn, so large products cost no
    // precision. For n = 1024 and k = t = 1023 the product 1046529 reduces to 1.
    for (std::size_t t = 0; t < n; ++t) s += z[t] * std::polar(1.0, -2.0 * kPi * static_cast<double>(k * t % n) / static_cast<double>(n));
    out[k] = s;
  }
  return out;
}

TEST(Fft, ImpulseAndConstant) {
  std::array<float, va::FFT_BUFFER_LEN> buf{};
  buf[0] = 1.0f;
  auto impulse = va::rfft_1024(buf);
  // A unit impulse at sample 0 meets only the factor e^0 = 1 in the sum, so each bin must be 1 +
  // 0i.
  for (std::size_t k = 0; k < va::FFT_BINS; ++k) {
    EXPECT_NEAR(impulse.re(k), 1.0f, 1e-6f) << k;
    EXPECT_NEAR(impulse.im(k), 0.0f, 1e-6f) << k;
  }

  // The buffer is cleared over its full length before the first 1024 entries are set, so nothing
  // from the first transform is left behind them. The impulse checks are finished by then.
  buf.fill(0.0f);
  std::fill(buf.begin(), buf.begin() + 1024, 1.0f);
  auto constant = va::rfft_1024(buf);
  // Bin 0 is the plain sum, 1024 ones; in the other bins the rotating factors cancel over whole
  // turns.
  EXPECT_NEAR(constant.re(0), 1024.0f, 1e-3f);
  EXPECT_EQ(constant.im(0), 0.0f);
  for (std::size_t k = 1; k < va::FFT_BINS; ++k) EXPECT_LT(std::abs(constant[k]), 1e-3f) << k;
}

TEST(Fft, RealTransformMatchesDirectSum) {
  const auto x = noise(1024, 1.0f, 7);
  std::array<float, va::FFT_BUFFER_LEN> buf{};
  std::copy(x.begin(), x.end(), buf.begin());
  const auto bins = va::rfft_1024(buf);
  std::vector<std::complex<double>> z(x.begin(), x.end());
  const auto ref = naive_dft(z);
  for (std::size_t k = 0; k < va::FFT_BINS; ++k) {
    EXPECT_LT(std::abs(std::complex<double>(bins[k]) - ref[k]), 2e-4) << "bin " << k;
  }
  // For real input the factors of bins 0 and 512 are +1 and -1, so their imaginary parts must be
  // exactly zero, not merely small.
  EXPECT_EQ(bins.im(0), 0.0f);
  EXPECT_EQ(bins.im(512), 0.0f);
}

// Runs the butterfly stages alone, without any reordering by the callee, and compares them with
// the direct sum. N must be a power of two, because the input is permuted by reversing the bits of
// its index.
template <std::size_t N>
void check_butterflies() {
  std::vector<std::complex<double>> z(N);
  std::mt19937 rng(N);
  std::uniform_real_distribution<float> d(-1, 1);
  // The parts are drawn as floats and held as doubles, so the later cast back to float loses
  // nothing and both transforms start from identical numbers.
  for (auto& v : z) v = {d(rng), d(rng)};
  std::array<float, 2 * N> buf{};
  unsigned bits = 0;
  while ((1U << bits) < N) ++bits;
  for (std::size_t i = 0; i < N; ++i) {  // bit-reversed input order
    std::size_t r = 0;
    // Moves bit b of i to the mirrored place. With N = 16 there are 4 bits, so i = 1 gives r = 8
    // and i = 3 gives r = 12.
    for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1U) << (bits - 1 - b);
    // Complex values lie interleaved, real part then imaginary part, which is why the buffer has 2
    // * N floats.
    buf[2 * i] = static_cast<float>(z[r].real());
    buf[2 * i + 1] = static_cast<float>(z[r].imag());
  }
  va::CFft::compute_butterflies<N>(std::span<float, 2 * N>(buf));
  const auto ref = naive_dft(z);
  for (std::size_t k = 0; k < N; ++k) {
    EXPECT_LT(std::abs(std::complex<double>(buf[2 * k], buf[2 * k + 1]) - ref[k]), 1e-4) << "size " << N << " bin " << k;
  }
}

TEST(Fft, ComplexStagesOfEverySize) {
  check_butterflies<16>();
  check_butterflies<32>();
  check_butterflies<64>();
  check_butterflies<128>();
  check_butterflies<256>();
}

// ---------------------------------------------------------------------------------------------
// Window and filterbank

TEST(Filters, HannWindowFollowsItsFormula) {
  EXPECT_EQ(va::HANN_WINDOW[0], 0.0f);
  EXPECT_EQ(va::HANN_WINDOW[384], 1.0f);
  for (std::size_t n = 0; n < va::WINDOW_LEN; ++n) {
    // Dividing by 768, the window's full length and not one less, gives the periodic form: zero at
    // n = 0, the peak at 384, and no second zero at the last sample.
    const auto expected = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(n) / 768.0));
    EXPECT_NEAR(va::HANN_WINDOW[n], expected, 1e-7f) << n;
  }
}

TEST(Filters, MelBandsFollowTheirRule) {
  // The band edges re-derived from the HTK mel scale.
  const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  for (std::size_t i = 0; i < va::MEL_POINTS.size(); ++i) {
    // The points are evenly spaced in mel, 41 steps from 0 to 8000 Hz, then converted back to Hz
    // and floored to a bin. Point 41 is 8000 Hz: 1025 * 8000 / 16000 = 512.5, so bin 512.
    const double hz = 700.0 * (std::pow(10.0, top * static_cast<double>(i) / 41.0 / 2595.0) - 1.0);
    EXPECT_EQ(va::MEL_POINTS[i], static_cast<uint32_t>(std::floor(1025.0 * hz / 16000.0))) << i;
  }
  EXPECT_EQ(va::MEL_COEFFS[0].start, 0u);
  EXPECT_EQ(va::MEL_COEFFS[0].coefs.size(), 5u);
  EXPECT_EQ(va::MEL_COEFFS[39].start, 448u);
  EXPECT_EQ(va::MEL_COEFFS[39].start + va::MEL_COEFFS[39].coefs.size(), 512u);  // bin 512 is in no band
  for (std::size_t m = 0; m < va::MEL_BANDS; ++m) {
    const auto& band = va::MEL_COEFFS[m];
    // A band is a triangle rising from bin a to its peak at b and falling towards c, with c left
    // out because its weight would be zero. Band 0 has points 0, 2 and 5, so its five weights are
    // 0, 1/2, 1, 2/3 and 1/3.
    const uint32_t a = va::MEL_POINTS[m], b = va::MEL_POINTS[m + 1], c = va::MEL_POINTS[m + 2];
    ASSERT_EQ(band.start, a);
    // Asserted rather than expected: the indexing below relies on the band having exactly c - a
    // weights.
    ASSERT_EQ(band.coefs.size(), c - a);
    EXPECT_EQ(band.coefs[0], 0.0f);
    EXPECT_EQ(band.coefs[b - a], 1.0f);
    for (uint32_t k = a; k < c; ++k) {
      const float expected = k < b ? static_cast<float>(k - a) / static_cast<float>(b - a)
                                   : static_cast<float>(c - k) / static_cast<float>(c - b);
      EXPECT_EQ(band.coefs[k - a], expected) << "band " << m << " bin " << k;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Detector front end against a direct computation in double precision

TEST(Detector, FeaturesMatchADirectComputation) {
  // Noise puts energy in every band while the 440 Hz tone makes the spectrum uneven, so a shifted
  // band would show.
  std::vector<float> x = noise(3 * 256, 0.3f, 11);
  for (std::size_t n = 0; n < x.size(); ++n) x[n] += 0.4f * static_cast<float>(std::sin(2.0 * kPi * 440.0 * static_cast<double>(n) / 16000.0));

  va::BasicDetector<Recording> det;
  std::vector<double> window(768, 0.0);  // a fresh detector's window is zeros
  double prev = 0.0;                     // and its first sample is pre-emphasised against 0
  for (std::size_t f = 0; f < 3; ++f) {
    det.predict_f32(frame(x, f));
    // Drops the oldest 256 samples and brings the newer 512 to the front; the last third is then
    // overwritten with the new frame. In the first frame the window is therefore still two thirds
    // zeros.
    std::rotate(window.begin(), window.begin() + 256, window.end());
    for (std::size_t n = 0; n < 256; ++n) {
      // Samples are scaled to the 16-bit range before pre-emphasis. prev holds the scaled sample
      // itself, not the filtered one, and carries over from one frame to the next, so the filter
      // sees no frame edges.
      const double s = 32768.0 * static_cast<double>(x[f * 256 + n]);
      window[512 + n] = s - 0.97 * prev;
      prev = s;
    }
    // The 768 windowed samples are padded with zeros to the transform's 1024.
    std::vector<std::complex<double>> padded(1024);
    for (std::size_t n = 0; n < 768; ++n) padded[n] = window[n] * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(n) / 768.0));
    const auto spectrum = naive_dft(padded);
    for (std::size_t m = 0; m < va::MEL_BANDS; ++m) {
      const auto& band = va::MEL_COEFFS[m];
      double sum = 0.0;
      // 2^-30 is 1 / 32768^2, which undoes the 16-bit scaling in the power.
      for (std::size_t j = 0; j < band.coefs.size(); ++j) sum += std::norm(spectrum[band.start + j]) * std::ldexp(1.0, -30) * band.coefs[j];
      // The 1e-20 keeps the logarithm finite for an empty band. raw holds the row of the latest
      // call, so it has to be compared inside the frame loop.
      EXPECT_NEAR(det.predictor().raw[m], std::log(sum + 1e-20), 2e-3) << "frame " << f << " band " << m;
    }
  }
}

TEST(Detector, SilentFrameGivesTheNegatedGains) {
  va::BasicDetector<Recording> det;
  const std::vector<float> zeros(256, 0.0f);
  det.predict_f32(zeros);
  for (std::size_t i = 0; i < 40; ++i) {
    // With no power at all a feature is ln(1e-20), about -46.0517.
    EXPECT_NEAR(det.predictor().raw[i], -46.0517f, 1e-4f);
    // Forty equal values have an RMS equal to their magnitude, so each one divides to -1 and is
    // then multiplied by its gain. The first 40 parameters are those gains.
    EXPECT_NEAR(det.predictor().normalized[i], -va::DEFAULT_PARAMETERS[i], 1e-5f * std::abs(va::DEFAULT_PARAMETERS[i]) + 1e-7f);
  }
}

TEST(Detector, WrongFrameLengthChangesNothing) {
  const auto x = noise(4 * 256, 0.2f, 3);
  va::Detector reference;
  std::vector<float> expected;
  for (std::size_t f = 0; f < 4; ++f) expected.push_back(reference.predict_f32(frame(x, f)));

  // The odd frame arrives between frames 1 and 2, when the detector already carries history. Exact
  // equality of the later probabilities shows that a refused frame, answered with -1, left that
  // history alone.
  for (std::size_t bad : {0u, 1u, 255u, 257u, 512u}) {
    va::Detector det;
    std::vector<float> got;
    for (std::size_t f = 0; f < 4; ++f) {
      if (f == 2) {
        const std::vector<float> odd(bad, 0.5f);
        EXPECT_EQ(det.predict_f32(odd), -1.0f) << bad;
      }
      got.push_back(det.predict_f32(frame(x, f)));
    }
    EXPECT_EQ(got, expected) << "after a frame of " << bad;
  }
}

TEST(Detector, SameFramesSameProbabilities) {
  const auto x = alsa_clip("Front_Center.wav");
  va::Detector a, b;
  // Adding one to f, rather than taking one from the unsigned frame count, keeps the loop from
  // running at all when the clip is empty.
  for (std::size_t f = 0; f + 1 < x.size() / 256; ++f) {
    const float pa = a.predict_f32(frame(x, f));
    ASSERT_EQ(pa, b.predict_f32(frame(x, f))) << f;
    ASSERT_GE(pa, 0.0f);
    ASSERT_LE(pa, 1.0f);
  }
}

TEST(Detector, NonFiniteSamplesCountAsZero) {
  auto clean = alsa_clip("Front_Left.wav");
  // Cuts or zero-pads the clip to exactly 40 frames, so the fixed sample positions below exist
  // whatever the clip's length.
  clean.resize(40 * 256);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    auto zeroed = clean;
    auto poisoned = clean;
    // These are the first sample of frame 5, one inside it, and the last sample of frame 20. The
    // edge positions matter because pre-emphasis carries a sample into the next one, across the
    // frame boundary too.
    for (std::size_t at : {5u * 256u, 5u * 256u + 100u, 20u * 256u + 255u}) {
      zeroed[at] = 0.0f;
      poisoned[at] = bad;
    }
    va::Detector a, b;
    // Running on to frame 40 checks that a bad sample has no lasting effect: a NaN that once got
    // into the window or the recurrent state could spoil later frames.
    for (std::size_t f = 0; f < 40; ++f) {
      const float p = b.predict_f32(frame(poisoned, f));
      ASSERT_TRUE(std::isfinite(p)) << "frame " << f;
      ASSERT_EQ(p, a.predict_f32(frame(zeroed, f))) << "frame " << f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Predictor network against a plain implementation of its layers, on random weights

// Offsets of the tables in the parameter block, written out independently of the program's.
struct Tables {
  std::vector<float> t;
  const float* at(std::size_t i) const { return t.data() + i; }
  const float* g() const { return at(0); }
  const float* k() const { return at(40); }
  const float* a() const { return at(49); }
  const float* b() const { return at(65); }
  // Each of the two convolution blocks takes 48 depthwise weights (16 channels of 3), 256
  // pointwise weights (16 by 16) and 16 biases: 81 + 48 = 129, 129 + 256 = 385, 385 + 16 = 401.
  const float* d2() const { return at(81); }
  const float* p2() const { return at(129); }
  const float* c2() const { return at(385); }
  const float* d3() const { return at(401); }
  const float* p3() const { return at(449); }
  const float* c3() const { return at(705); }
  // The GRU matrices have 128 rows, 64 for candidates and 64 for gates. With 80 inputs the first
  // takes 10240 weights and ends at 10961; with 64 inputs the second takes 8192 and ends at 19153,
  // where the 128 output weights begin.
  const float* u1() const { return at(721); }
  const float* u2() const { return at(10961); }
  const float* v() const { return at(19153); }
};

Tables random_tables(unsigned seed) {
  std::mt19937 rng(seed);
  // All the tables draw from one generator in turn, so changing the order or size of a fill
  // changes the weights of those after it.
  auto fill = [&](std::vector<float>& t, std::size_t from, std::size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    for (std::size_t i = 0; i < count; ++i) t[from + i] = d(rng);
  };
  Tables p{std::vector<float>(va::PARAMETER_COUNT)};
  fill(p.t, 0, 40, 0.5f, 1.5f);
  fill(p.t, 40, 9, -1, 1);
  // One fill for two tables: the 16 scales at 49 and the 16 offsets at 65.
  fill(p.t, 49, 32, -1, 1);
  fill(p.t, 81, 48, -1, 1);
  fill(p.t, 129, 256, -0.5f, 0.5f);
  fill(p.t, 385, 16, -0.3f, 0.5f);
  fill(p.t, 401, 48, -1, 1);
  fill(p.t, 449, 256, -0.5f, 0.5f);
  fill(p.t, 705, 16, -0.3f, 0.5f);
  // The ranges of the recurrent and output weights decide how far the final sigmoid is driven.
  // Wider ones could push it to 0 or 1, and the comparison test requires more than ten undecided
  // outputs per seed.
  fill(p.t, 721, 10240, -0.2f, 0.25f);
  fill(p.t, 10961, 8192, -0.15f, 0.2f);
  fill(p.t, 19153, 128, -0.08f, 0.08f);
  return p;
}

struct PlainNet {
  // Held by reference, so the tables must outlive the network. h1 and h2 start at zero and carry
  // over between calls of step.
  const Tables& p;
  std::vector<float> h1 = std::vector<float>(64, 0.0f);
  std::vector<float> h2 = std::vector<float>(64, 0.0f);

  // Filters each of 16 channels with its own 3-tap kernel at stride 2, then mixes the channels,
  // adds a bias and clips below zero. The result is left in out, indexed by channel and then
  // position.
  static std::vector<float> depthwise_pointwise(const std::vector<std::vector<float>>& in, std::size_t out_pos,
                                                const float* d, const float* pw, const float* c,
                                                std::vector<std::vector<float>>& out) {
    out.assign(16, std::vector<float>(out_pos, 0.0f));
    const auto in_pos = static_cast<long>(in[0].size());
    for (std::size_t q = 0; q < out_pos; ++q) {
      std::vector<float> e(16, 0.0f);
      for (std::size_t ch = 0; ch < 16; ++ch) {
        float s = 0.0f;
        for (long j = 0; j < 3; ++j) {
          // The input is padded by one at each end, and padded positions are simply skipped. From
          // 9 positions to 5, q = 0 covers -1, 0, 1 and q = 4 covers 7, 8, 9, so the first and the
          // last tap fall outside. The index is signed so that -1 can be tested.
          const long pos = 2 * static_cast<long>(q) + j - 1;
          if (pos >= 0 && pos < in_pos) s += in[ch][static_cast<std::size_t>(pos)] * d[ch * 3 + static_cast<std::size_t>(j)];
        }
        e[ch] = s;
      }
      for (std::size_t o = 0; o < 16; ++o) {
        float s = 0.0f;
        for (std::size_t ch = 0; ch < 16; ++ch) s += pw[o * 16 + ch] * e[ch];
        out[o][q] = std::max(0.0f, s + c[o]);
      }
    }
    return {};
  }

  // A minimal GRU without a reset gate: candidates and gates depend on the input alone, and the
  // old state enters only through the final mix. The first 64 sums are candidates, the other 64
  // their gates.
  static void gru(const float* u, const std::vector<float>& in, std::vector<float>& h) {
    const std::size_t n = in.size();
    std::vector<float> s(128, 0.0f);
    for (std::size_t r = 0; r < 128; ++r) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < n; ++i) acc += u[r * n + i] * in[i];
      s[r] = acc;
    }
    for (std::size_t k = 0; k < 64; ++k) {
      const float z = std::min(1.0f, std::max(0.0f, 0.25f * s[64 + k]));
      h[k] = s[k] * z + h[k] * (1.0f - z);
    }
  }

  float step(const std::vector<float>& x) {
    // A 3 by 3 kernel slides over three rows of 40 bands, oldest row first, which leaves 40 - 3 +
    // 1 = 38 positions.
    std::vector<float> y(38);
    for (std::size_t pos = 0; pos < 38; ++pos) {
      float s = 0.0f;
      for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t j = 0; j < 3; ++j) s += x[t * 40 + pos + j] * p.k()[t * 3 + j];
      y[pos] = s;
    }
    std::vector<std::vector<float>> o1(16, std::vector<float>(18));
    for (std::size_t ch = 0; ch < 16; ++ch)
      for (std::size_t q = 0; q < 18; ++q) {
        // Starting the maximum at zero combines a ReLU with max pooling of width 3 and stride 2.
        // The highest position read is 2 * 17 + 2 = 36, so y[37], the one value that band 39
        // feeds, is dropped.
        float m = 0.0f;
        for (std::size_t j = 0; j < 3; ++j) m = std::max(m, y[2 * q + j] * p.a()[ch] + p.b()[ch]);
        o1[ch][q] = m;
      }
    std::vector<std::vector<float>> o2, o3;
    depthwise_pointwise(o1, 9, p.d2(), p.p2(), p.c2(), o2);
    depthwise_pointwise(o2, 5, p.d3(), p.p3(), p.c3(), o3);
    std::vector<float> u(80);
    for (std::size_t q = 0; q < 5; ++q)
      for (std::size_t o = 0; o < 16; ++o) u[16 * q + o] = o3[o][q];
    gru(p.u1(), u, h1);
    // The second layer takes h1 as just updated in this step, so the order of the two calls
    // matters.
    gru(p.u2(), h1, h2);
    float l = 0.0f;
    // The output sums both layers' states with no bias, so two zero states give a logit of 0 and a
    // probability of one half.
    for (std::size_t k = 0; k < 64; ++k) l += h1[k] * p.v()[k];
    for (std::size_t k = 0; k < 64; ++k) l += h2[k] * p.v()[64 + k];
    return 1.0f / (1.0f + std::exp(-l));
  }
};

// Draws all three rows afresh, so successive calls share no rows as successive frames of real
// audio would.
std::vector<float> random_rows(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> x(120);
  for (auto& v : x) v = d(rng);
  return x;
}

TEST(Predictor, MatchesPlainImplementationOnRandomWeights) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Tables tables = random_tables(seed);
    const auto params = va::Parameters::from(tables.t.data());
    va::GruState state;
    PlainNet plain{tables};
    std::array<float, 1026> scratch{};
    std::mt19937 rng(seed + 100);
    int undecided = 0;
    // Sixty steps on one state let an error in the recurrence build up; the states are compared
    // after each step, not only the probability.
    for (int f = 0; f < 60; ++f) {
      const auto x = random_rows(rng);
      const float p = va::predict_with(params, state, std::span<const float, 120>(x.data(), 120), scratch);
      const float expected = plain.step(x);
      ASSERT_NEAR(p, expected, 1e-5f) << "seed " << seed << " frame " << f;
      for (std::size_t k = 0; k < 64; ++k) {
        // The tolerance grows with the value, since a state has no fixed bound and float rounding
        // scales with size.
        ASSERT_NEAR(state.h1[k], plain.h1[k], 1e-5f * (1.0f + std::abs(plain.h1[k])));
        ASSERT_NEAR(state.h2[k], plain.h2[k], 1e-5f * (1.0f + std::abs(plain.h2[k])));
      }
      // Counts outputs off the flat ends of the sigmoid, where even large differences in the logit
      // would pass unnoticed.
      if (p > 0.02f && p < 0.98f) ++undecided;
    }
    EXPECT_GT(undecided, 10) << "random weights saturate the output; the comparison would prove little";
  }
}

TEST(Predictor, NormalizeScalesToUnitRmsThenGains) {
  const Tables tables = random_tables(9);
  const auto params = va::Parameters::from(tables.t.data());
  std::array<float, 40> row{};
  // The values run from -12.5 to 26.5 and their mean is not zero, so subtracting a mean would show
  // up. Their mean square is 182.25 and the RMS 13.5, so the first entry becomes -12.5 / 13.5,
  // about -0.926, times its gain.
  for (std::size_t i = 0; i < 40; ++i) row[i] = static_cast<float>(i) - 12.5f;
  auto original = row;
  va::normalize_with(params, row);
  double ms = 0;
  for (float f : original) ms += static_cast<double>(f) * f;
  ms /= 40;
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_NEAR(row[i], tables.g()[i] * original[i] / std::sqrt(ms), 1e-5);
  }
}

TEST(Predictor, Band39NeverReachesTheOutput) {
  const Tables tables = random_tables(4);
  const auto params = va::Parameters::from(tables.t.data());
  va::GruState a, b;
  std::array<float, 1026> scratch{};
  std::mt19937 rng(5);
  for (int f = 0; f < 10; ++f) {
    auto x = random_rows(rng);
    auto y = x;
    // Only the last band of each row differs, by a large amount that grows with f. The network's
    // pooling never reads the single position this band feeds, so outputs and both states must
    // agree exactly.
    for (std::size_t t = 0; t < 3; ++t) y[t * 40 + 39] = 1000.0f * static_cast<float>(f + 1);
    const float pa = va::predict_with(params, a, std::span<const float, 120>(x.data(), 120), scratch);
    const float pb = va::predict_with(params, b, std::span<const float, 120>(y.data(), 120), scratch);
    ASSERT_EQ(pa, pb);
    ASSERT_EQ(a.h1, b.h1);
    ASSERT_EQ(a.h2, b.h2);
  }
}

TEST(Predictor, ClosedGatesKeepZeroStateAndHalfProbability) {
  Tables tables = random_tables(6);
  // The first GRU's input is a ReLU output, so non-positive gate rows close every gate.
  for (std::size_t r = 64; r < 128; ++r)
    for (std::size_t i = 0; i < 80; ++i) tables.t[721 + r * 80 + i] = -std::abs(tables.t[721 + r * 80 + i]);
  const auto params = va::Parameters::from(tables.t.data());
  va::GruState state;
  std::array<float, 1026> scratch{};
  std::mt19937 rng(7);
  for (int f = 0; f < 5; ++f) {
    const auto x = random_rows(rng);
    // With its gates shut the first layer stays at zero. The second layer then sees zero input, so
    // its sums and its state are zero too, although its weights are untouched. The logit is 0 and
    // the sigmoid exactly 0.5.
    EXPECT_EQ(va::predict_with(params, state, std::span<const float, 120>(x.data(), 120), scratch), 0.5f);
  }
  EXPECT_EQ(state.h1, (std::array<float, 64>{}));
  EXPECT_EQ(state.h2, (std::array<float, 64>{}));
}

TEST(Predictor, HardGateMixesCandidateAndOldValue) {
  struct Case {
    float gate_pre;
    float expected;  // candidate 3, old value 1
  };
  // The gate is a quarter of the pre-activation, clamped to 0..1. For 1 it is 0.25, giving 3 *
  // 0.25 + 1 * 0.75 = 1.5; for 9 and -5 the clamp gives 1 and 0. These values are exact in binary,
  // so the test can demand equality.
  const Case cases[] = {{4.0f, 3.0f}, {9.0f, 3.0f}, {2.0f, 2.0f}, {1.0f, 1.5f}, {0.0f, 1.0f}, {-5.0f, 1.0f}};
  std::vector<float> weights(128 * 64, 0.0f);
  std::array<float, 64> in{};
  // With a single input of 1, the weight in column 0 of a row is that row's pre-activation, and
  // each case can use a unit of its own.
  in[0] = 1.0f;
  std::array<float, 64> h{};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    weights[k * 64] = 3.0f;                        // candidate row
    weights[(64 + k) * 64] = cases[k].gate_pre;    // gate row
    h[k] = 1.0f;
  }
  std::array<float, 128> out{};
  va::mingru<64>(weights.data(), in, h, out);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(h[k], cases[k].expected) << "gate pre-activation " << cases[k].gate_pre;
    // The new state is also expected in the first entries of out, not just in h.
    EXPECT_EQ(out[k], cases[k].expected);
  }
}

// The trainer's own forward pass on a few recorded feature sequences, with the committed table:
// a table written in the wrong order or transposed fails here.
TEST(Predictor, TrainedTableReproducesTrainerOutputs) {
  std::ifstream in(std::string(TINDRELOW_SOURCE_DIR) + "/tests/vad/data/predictor_golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  const auto golden = tindrelow::Json::parse(in);
  // Without a minimum count, an empty list of sequences would pass with nothing compared.
  ASSERT_GE(golden.at("sequences").size(), 2u);
  for (const auto& seq : golden.at("sequences")) {
    // Each sequence gets a new predictor and zeroed rows, so nothing carries over from the one
    // before.
    va::DefaultPredictor predictor;
    std::array<float, 120> rows{};
    std::array<float, 1026> scratch{};
    const auto& features = seq.at("features");
    const auto& expected = seq.at("probabilities");
    ASSERT_EQ(features.size(), expected.size());
    float worst = 0.0f;
    for (std::size_t f = 0; f < features.size(); ++f) {
      // Moves the two newer rows up and frees the last one. A forward copy is correct here because
      // the destination starts before the source.
      std::copy(rows.begin() + 40, rows.end(), rows.begin());
      for (std::size_t i = 0; i < 40; ++i) rows[80 + i] = features[f][i].get<float>();
      // Only the new row is normalised. The older two were normalised when they came in, and doing
      // it again would apply the gains twice.
      predictor.normalize(std::span<float, 40>(rows.data() + 80, 40));
      const float p = predictor.predict(rows, scratch);
      worst = std::max(worst, std::abs(p - expected[f].get<float>()));
    }
    EXPECT_LT(worst, 1e-4f) << seq.value("name", "");
  }
}

// ---------------------------------------------------------------------------------------------
// Silence trimming

// Hands out scripted probabilities, one per whole frame, in order.
struct Scripted {
  std::vector<float> probabilities;
  std::size_t next = 0;
  // A frame of another length gets -1 and uses up no probability. Asking for more frames than were
  // scripted makes at() throw, which fails the test.
  float predict_f32(std::span<const float> f) { return f.size() == 256 ? probabilities.at(next++) : -1.0f; }
};

TEST(Trim, KeptSpanAroundSpeechFrames) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<std::size_t> speech;
    vad::Span expected;
  };
  // Speech is kept from 12 frames before its first frame to 8 frames after its last, with an
  // exclusive end. Speech in frames 20 and 50 gives 8 * 256 = 2048 to (50 + 8 + 1) * 256. If the
  // tail reaches the last whole frame, the end is the input's own length, partial frame included.
  const Case cases[] = {
      {"lead clamps at the start", 100 * 256, {5, 50}, {0, 256 * 59}},
      {"12 frames of lead", 100 * 256, {20, 50}, {2048, 256 * 59}},
      {"8 frames of tail", 100 * 256 + 77, {30, 90}, {256 * 18, 256 * 99}},
      {"tail reaching the last frame runs to the end", 100 * 256 + 77, {30, 91}, {256 * 18, 100 * 256 + 77}},
      {"speech in the last frame", 100 * 256 + 5, {99}, {256 * 87, 100 * 256 + 5}},
      {"no speech keeps everything", 40 * 256 + 3, {}, {0, 40 * 256 + 3}},
      {"one frame only", 256, {0}, {0, 256}},
  };
  for (const auto& c : cases) {
    // Non-speech frames sit exactly on the threshold or are NaN: neither counts as speech.
    Scripted det;
    for (std::size_t f = 0; f < c.n / 256; ++f) det.probabilities.push_back(f % 2 ? 0.5f : kNaN);
    for (std::size_t f : c.speech) det.probabilities.at(f) = 0.51f;
    // The sample values don't matter, since the scripted detector looks only at a frame's length.
    const std::vector<float> samples(c.n, 0.0f);
    EXPECT_EQ(vad::speech_span_with(det, samples), c.expected) << c.name;
    EXPECT_EQ(det.next, c.n / 256) << c.name << ": every whole frame is examined, in order";
  }
}

TEST(Trim, ShortOrSilentInputComesBackWhole) {
  const auto short_input = noise(255, 0.5f, 1);
  EXPECT_EQ(vad::trim_silence(short_input), short_input);
  EXPECT_TRUE(vad::trim_silence(std::vector<float>{}).empty());
  // 16100 samples make 62 whole frames, 15872 samples, and a remainder of 228.
  std::vector<float> silence(16000 + 100, 0.0f);
  silence.back() = 0.25f;  // past the last whole frame: kept, never examined
  EXPECT_EQ(vad::trim_silence(silence), silence);
}

TEST(Trim, RealRecordingKeepsItsSpeechAndDropsPadding) {
  const auto speech = alsa_clip("Front_Center.wav");
  ASSERT_FALSE(speech.empty());
  // One second is 62.5 frames, so the clip starts in the middle of a frame.
  const std::size_t pad = 16000;
  std::vector<float> padded(pad, 0.0f);
  padded.insert(padded.end(), speech.begin(), speech.end());
  padded.insert(padded.end(), pad, 0.0f);

  // Where the voice is, by its energy (the clip is a close, clean recording).
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t f = 0; f < padded.size() / 256; ++f) {
    double e = 0;
    for (float v : frame(padded, f)) e += static_cast<double>(v) * v;
    // The mean power of the frame in decibels relative to full scale; the 1e-20 keeps the zero
    // padding from taking the logarithm of zero.
    if (10.0 * std::log10(e / 256.0 + 1e-20) > -45.0) {
      if (!any) first = f;
      any = true;
      last = f;
    }
  }
  ASSERT_TRUE(any);
  const auto kept = vad::speech_span(padded);
  EXPECT_LE(kept.start, first * 256);
  // 30 frames are 7680 samples, or 0.48 s at 16 kHz. The margin is added on the left because
  // subtracting it from an unsigned position could wrap around.
  EXPECT_GE(kept.start + 30 * 256, first * 256) << "more than half a second of leading silence kept";
  EXPECT_GE(kept.end, (last + 1) * 256);
  EXPECT_LE(kept.end, (last + 30) * 256) << "more than half a second of trailing silence kept";
  const auto trimmed = vad::trim_silence(padded);
  // Ties the two functions together: the trimmed samples must be exactly the slice that
  // speech_span reports.
  EXPECT_EQ(trimmed, std::vector<float>(padded.begin() + static_cast<long>(kept.start), padded.begin() + static_cast<long>(kept.end)));
}

// ---------------------------------------------------------------------------------------------
// The tools' WAV input and 16 kHz conversion

TEST(WavInput, EncodingsReadAlike) {
  const std::string dir = std::string(TINDRELOW_BINARY_DIR) + "/tests/vad";
  const std::string ref = dir + "/tone_f32.wav";
  // sox writes a reference of 0.1 s with a different tone in each channel, so swapped channels
  // would be noticed. A missing sox or a failed command stops the test here.
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 -e floating-point -b 32 " + ref + " synth 0.1 sine 440 sine 660 vol 0.5").c_str()), 0);
  const auto expected = vad_tools::read_wav(ref);
  ASSERT_TRUE(expected.ok()) << expected.error();
  ASSERT_EQ(expected->rate, 48000u);
  ASSERT_EQ(expected->channels, 2u);
  struct Case {
    const char* args;
    float tolerance;
  };
  // The tolerances follow the step size of each encoding: about 3e-5 for 16 bits and 0.008 for 8
  // bits.
  for (const Case& c : {Case{"-e signed-integer -b 16", 1e-4f}, Case{"-e signed-integer -b 24", 1e-6f},
                        Case{"-e signed-integer -b 32", 1e-6f}, Case{"-e unsigned-integer -b 8", 2e-2f},
                        Case{"-e floating-point -b 64", 1e-7f}}) {
    const std::string out = dir + "/tone_converted.wav";
    ASSERT_EQ(std::system(("sox -q " + ref + " " + c.args + " " + out).c_str()), 0);
    const auto got = vad_tools::read_wav(out);
    ASSERT_TRUE(got.ok()) << c.args << ": " << got.error();
    ASSERT_EQ(got->samples.size(), expected->samples.size()) << c.args;
    for (std::size_t i = 0; i < got->samples.size(); ++i) ASSERT_NEAR(got->samples[i], expected->samples[i], c.tolerance) << c.args;
  }
  EXPECT_FALSE(vad_tools::read_wav(dir + "/missing.wav").ok());
}

TEST(WavInput, ConversionTo16kMono) {
  // Two channels are averaged: (0.5 + 0.25) / 2 = 0.375 and (1 + 0) / 2 = 0.5. The fifth sample
  // has no partner and is dropped.
  audio::Capture stereo{{0.5f, 0.25f, 1.0f, 0.0f, 0.75f}, 16000, 2};
  EXPECT_EQ(vad_tools::to_16k_mono(stereo), (std::vector<float>{0.375f, 0.5f}));

  std::vector<float> ramp(48000);
  // A sawtooth whose neighbouring samples differ, so picking a sample one place off would be
  // caught.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 997) / 997.0f;
  audio::Capture high{ramp, 48000, 1};
  const auto down = vad_tools::to_16k_mono(high);
  ASSERT_EQ(down.size(), 16000u);
  // At an exact ratio of 3 the output is every third input sample, unchanged.
  for (std::size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], high.samples[3 * i]);

  EXPECT_EQ(vad_tools::to_16k_mono(audio::Capture{std::vector<float>(44100), 44100, 1}).size(), 16000u);
  const auto up = vad_tools::to_16k_mono(audio::Capture{{0.0f, 1.0f}, 8000, 1});
  // Output positions fall at 0, 0.5, 1 and 1.5 of the input. The second is interpolated halfway,
  // and the last, past the end, repeats the final sample.
  EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // Zero channels must give an empty result, although there is no channel count to divide by.
  EXPECT_TRUE(vad_tools::to_16k_mono(audio::Capture{{}, 48000, 0}).empty());
}

}  // namespace
