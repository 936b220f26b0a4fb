/*
 * Computes a speech probability from three rows of 40 features with a small recurrent network. One
 * shared convolution with pooling feeds two separable convolutions, whose 80 outputs pass through
 * two gated recurrent layers and a logistic output. A new row has to be normalised once, before
 * the predict call that first uses it, since predict takes its rows as they are. Only the two
 * recurrent states survive between calls; the other intermediate values live in the caller's
 * scratch buffer.
 */
#include "voice_activity/default_predictor.hpp"

#include <algorithm>
#include <cmath>

namespace voice_activity {

namespace {
// The literal sizes below depend on this: 288 is 16 x 18, 144 is 16 x 9 and 80 is 16 x 5.
constexpr std::size_t kChannels = 16;
}  // namespace

// A width-3 kernel fits 40 bands at 38 positions, and pooling by 3 with stride 2 fits those 18
// times, the last window covering y[34] to y[36]. The output is stored channel by channel.
void input_layer1(const Parameters& p, std::span<const float, FEATURE_COUNT> x, std::span<float, 288> out) {
  constexpr std::size_t kPositions = 38;
  constexpr std::size_t kPooled = 18;
  // One convolution channel over all three rows; band 39 only ever reaches y[37], which no
  // pooling window covers.
  float y[kPositions];
  for (std::size_t pos = 0; pos < kPositions; ++pos) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < 3; ++t) {
      for (std::size_t j = 0; j < 3; ++j) sum += x[t * FEATURES_PER_ROW + pos + j] * p.k[t * 3 + j];
    }
    y[pos] = sum;
  }
  // Channels differ only in scale and offset, so the convolution is computed once. Scaling must
  // precede the maximum: with a negative `a`, the smallest y gives the largest value.
  for (std::size_t c = 0; c < kChannels; ++c) {
    const float a = p.a[c], b = p.b[c];
    float* o = out.data() + c * kPooled;
    for (std::size_t q = 0; q < kPooled; ++q) {
      // Max pooling (width 3, stride 2) merged with the ReLU: the running maximum starts at 0.
      float m = 0.0f;
      for (std::size_t j = 0; j < 3; ++j) m = std::max(m, y[2 * q + j] * a + b);
      o[q] = m;
    }
  }
}

// Filters each channel separately with width 3, stride 2 and one position of padding, then mixes
// the 16 channels at each position and applies a bias and a ReLU. Padding makes 18 positions into
// 9, and 9 into 5.
template <std::size_t IN_POS, std::size_t OUT_POS, bool POSITION_MAJOR>
void input_layer2_3(const float* depthwise, const float* pointwise, const float* bias,
                    std::span<const float, 16 * IN_POS> in, std::span<float, 16 * OUT_POS> out) {
  for (std::size_t q = 0; q < OUT_POS; ++q) {
    float e[kChannels];
    for (std::size_t c = 0; c < kChannels; ++c) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < 3; ++j) {
        // Positions -1 and IN_POS lie in the padding and contribute nothing.
        const std::size_t at = 2 * q + j;
        // `at` counts from 1 so that the left padding is 0 and the unsigned index cannot go
        // negative. With IN_POS 9, the last window covers 8, 9 and 10, and 10 is skipped.
        if (at == 0 || at > IN_POS) continue;
        sum += in[c * IN_POS + at - 1] * depthwise[c * 3 + j];
      }
      e[c] = sum;
    }
    for (std::size_t o = 0; o < kChannels; o += 4) {
      // Four output channels at a time keep four independent sums in flight.
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      const float* w = pointwise + o * kChannels;
      for (std::size_t c = 0; c < kChannels; ++c) {
        s0 += w[c] * e[c];
        s1 += w[kChannels + c] * e[c];
        s2 += w[2 * kChannels + c] * e[c];
        s3 += w[3 * kChannels + c] * e[c];
      }
      const float r[4] = {std::max(0.0f, s0 + bias[o]), std::max(0.0f, s1 + bias[o + 1]),
                          std::max(0.0f, s2 + bias[o + 2]), std::max(0.0f, s3 + bias[o + 3])};
      for (std::size_t i = 0; i < 4; ++i) {
        // The next convolution wants each channel contiguous, while the recurrent layer takes the
        // values position by position. Channel 3 at position 1 lands at 1 * 16 + 3 = 19 here, or
        // at 3 * 9 + 1 = 28 in the other layout with 9 positions.
        if constexpr (POSITION_MAJOR) {
          out[q * kChannels + o + i] = r[i];
        } else {
          out[(o + i) * OUT_POS + q] = r[i];
        }
      }
    }
  }
}

// The template bodies are in this source file, so a caller elsewhere can link only against the
// sizes instantiated explicitly.
template void input_layer2_3<18, 9, false>(const float*, const float*, const float*, std::span<const float, 288>,
                                          std::span<float, 144>);
template void input_layer2_3<9, 5, true>(const float*, const float*, const float*, std::span<const float, 144>,
                                        std::span<float, 80>);

// Advances one recurrent layer by a frame. The matrix product fills `out` with GRU_UNITS
// candidates followed by as many gate values, both computed from the input alone; the old state
// enters only in the blend below.
template <std::size_t IN>
void mingru(const float* weights, std::span<const float, IN> in, std::span<float, GRU_UNITS> h,
            std::span<float, 128> out) {
  const float* x = in.data();
  for (std::size_t r = 0; r < 128; r += 4) {
    const float* w0 = weights + r * IN;
    const float* w1 = w0 + IN;
    const float* w2 = w1 + IN;
    const float* w3 = w2 + IN;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t i = 0; i < IN; ++i) {
      s0 += w0[i] * x[i];
      s1 += w1[i] * x[i];
      s2 += w2[i] * x[i];
      s3 += w3[i] * x[i];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (std::size_t k = 0; k < GRU_UNITS; ++k) {
    // Hard gate: a pre-activation of 0 or less keeps the old value, 4 or more takes the candidate.
    const float z = std::min(1.0f, std::max(0.0f, 0.25f * out[GRU_UNITS + k]));
    // A gate pre-activation of 1 gives z = 0.25, so a candidate of 2 and an old value of 6 blend
    // to 0.5 + 4.5 = 5.
    const float next = out[k] * z + h[k] * (1.0f - z);
    // The new state replaces the candidate in `out` as well, which is where the next layer and the
    // output stage read it.
    out[k] = next;
    h[k] = next;
  }
}

template void mingru<80>(const float*, std::span<const float, 80>, std::span<float, GRU_UNITS>, std::span<float, 128>);
template void mingru<64>(const float*, std::span<const float, 64>, std::span<float, GRU_UNITS>, std::span<float, 128>);

// Weighs both layers' new states into one sum and squashes it into 0..1. A sum of 0 gives exactly
// 0.5, which the strict speech threshold does not count as speech.
float output(const Parameters& p, std::span<const float, GRU_UNITS> h1, std::span<const float, GRU_UNITS> h2) {
  float l = 0.0f;
  for (std::size_t k = 0; k < GRU_UNITS; ++k) l += h1[k] * p.v[k];
  for (std::size_t k = 0; k < GRU_UNITS; ++k) l += h2[k] * p.v[GRU_UNITS + k];
  return 1.0f / (1.0f + std::exp(-l));
}

// Divides the row by its root mean square, then applies a gain per band. A row of -46 throughout,
// about what the detector's log floor gives for digital silence, has ms = 2116 and r = 1/46, so
// each band becomes -g[i].
void normalize_with(const Parameters& p, std::span<float, FEATURES_PER_ROW> row) {
  float sum = 0.0f;
  for (float f : row) sum += f * f;
  const float ms = sum / static_cast<float>(FEATURES_PER_ROW);
  const float r = 1.0f / std::sqrt(ms);
  for (std::size_t i = 0; i < FEATURES_PER_ROW; ++i) row[i] = p.g[i] * row[i] * r;
}

float predict_with(const Parameters& p, GruState& state, std::span<const float, FEATURE_COUNT> x,
                   std::span<float> scratch) {
  // Every intermediate vector lives in the caller's scratch, in this fixed layout.
  float* s = scratch.first<PREDICTOR_SCRATCH>().data();
  // The layers alternate between the regions at 0 and 288, so none overwrites the input it is
  // still reading. A larger layer output must keep the two regions apart.
  input_layer1(p, x, std::span<float, 288>(s, 288));
  input_layer2_3<18, 9, false>(p.d2, p.p2, p.c2, std::span<const float, 288>(s, 288), std::span<float, 144>(s + 288, 144));
  input_layer2_3<9, 5, true>(p.d3, p.p3, p.c3, std::span<const float, 144>(s + 288, 144), std::span<float, 80>(s, 80));
  mingru<80>(p.u1, std::span<const float, 80>(s, 80), state.h1, std::span<float, 128>(s + 288, 128));
  mingru<64>(p.u2, std::span<const float, 64>(s + 288, 64), state.h2, std::span<float, 128>(s, 128));
  // The first layer's state is still intact at 288, because the second layer wrote only the first
  // 128 floats.
  return output(p, std::span<const float, GRU_UNITS>(s + 288, GRU_UNITS), std::span<const float, GRU_UNITS>(s, GRU_UNITS));
}

void DefaultPredictor::normalize(std::span<float, FEATURES_PER_ROW> row) const {
  normalize_with(Parameters::from(DEFAULT_PARAMETERS), row);
}

// Each call advances state_, so a frame must be predicted once and in recording order.
float DefaultPredictor::predict(std::span<const float, FEATURE_COUNT> x, std::span<float> scratch) {
  return predict_with(Parameters::from(DEFAULT_PARAMETERS), state_, x, scratch);
}

}  // namespace voice_activity
