// The conversion of capture blocks to 16 kHz mono.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/capture.hpp"
#include "audio/wav.hpp"
#include "capture/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using audio::Capture;
using audio::to_whisper_pcm;

// Interleaved frames whose channel k holds (frame index + 1) * (k + 1) * step: the mono value of
// frame j is then (j + 1) * step * (c + 1) / 2, easy to predict at any position.
Capture ramp(uint32_t rate, uint16_t channels, size_t frames, float step = 1e-5f) {
  std::vector<float> samples;
  for (size_t j = 0; j < frames; ++j)
    for (uint16_t k = 0; k < channels; ++k)
      samples.push_back(static_cast<float>(j + 1) * static_cast<float>(k + 1) * step);
  return Capture{std::move(samples), rate, channels};
}

TEST(ToWhisperPcm, Lengths) {
  struct Case {
    const char* name;
    Capture in;
    size_t out_len;
  };
  const Case cases[] = {
      {"1 s of 48 kHz stereo", ramp(48000, 2, 48000), 16000},
      {"1 s of 44.1 kHz mono", ramp(44100, 1, 44100), 16000},
      {"1 s of 8 kHz mono", ramp(8000, 1, 8000), 16000},
      {"1 s of 22.05 kHz, 6 channels", ramp(22050, 6, 22050), 16000},
      {"16 kHz stereo, 3 samples", {{0.2f, 0.4f, 0.9f}, 16000, 2}, 1},
      {"48 kHz stereo, 7 samples", {{0, 0, 0, 0, 0, 0, 1}, 48000, 2}, 1},
      {"44.1 kHz, 2 frames", ramp(44100, 1, 2), 0},
      {"empty at 16 kHz", {{}, 16000, 1}, 0},
      {"empty at 48 kHz", {{}, 48000, 2}, 0},
      {"zero channels at 16 kHz", {{0.5f, 0.25f}, 16000, 0}, 2},
      {"device claiming 0 Hz", ramp(0, 1, 1000), 0},
      {"device claiming 0 Hz, stereo, empty", {{}, 0, 2}, 0},
      {"absurd rate", ramp(4294967295u, 2, 100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_whisper_pcm(c.in).size(), c.out_len);
  }
}

TEST(ToWhisperPcm, SixteenKilohertzIsOnlyDownmixed) {
  Capture mono{{0.1f, -0.7f, 1.5f, 0.3f}, 16000, 1};
  EXPECT_EQ(to_whisper_pcm(mono), mono.samples);
  Capture zero_channels{{0.1f, -0.7f, 1.5f}, 16000, 0};
  EXPECT_EQ(to_whisper_pcm(zero_channels), zero_channels.samples);
  // channels are added in order in 32-bit float, then divided
  Capture three{{0.1f, 0.2f, 0.3f, -1.0f, 0.5f, 0.25f, 9.0f}, 16000, 3};
  EXPECT_EQ(to_whisper_pcm(three), (std::vector<float>{(0.1f + 0.2f + 0.3f) / 3.0f, (-1.0f + 0.5f + 0.25f) / 3.0f}));
}

TEST(ToWhisperPcm, FortyEightKilohertzTakesEveryThirdFrame) {
  auto in = ramp(48000, 2, 4800);
  auto out = to_whisper_pcm(in);
  ASSERT_EQ(out.size(), 1600u);
  for (size_t i = 0; i < out.size(); ++i) {
    float mono = (in.samples[6 * i] + in.samples[6 * i + 1]) / 2.0f;
    ASSERT_EQ(out[i], mono) << i;
  }
}

TEST(ToWhisperPcm, InterpolatesBetweenFrames) {
  // 44.1 kHz: positions fall between frames; a ramp makes the expected value linear in position
  auto in = ramp(44100, 1, 44100);
  auto out = to_whisper_pcm(in);
  ASSERT_EQ(out.size(), 16000u);
  const double ratio = 44100.0 / 16000.0;
  for (size_t i = 0; i < out.size(); ++i) {
    double want = (static_cast<double>(i) * ratio + 1.0) * 1e-5;
    ASSERT_NEAR(out[i], want, 2e-6) << i;
  }
  EXPECT_EQ(out[1], (in.samples[3] - in.samples[2]) * static_cast<float>(ratio - 2.0) + in.samples[2]);
}

TEST(ToWhisperPcm, UpsamplingHoldsTheLastFrame) {
  Capture in{{0.0f, 1.0f, 2.0f, 3.0f}, 8000, 1};
  EXPECT_EQ(to_whisper_pcm(in), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f}));
}

}  // namespace

namespace {

// Real speech fed to the converter in pieces of many sizes, split anywhere (inside a frame too):
// the samples are bit for bit those of one conversion of the whole.
TEST(PcmConverter, PiecesGiveTheWholeConversionBitForBit) {
  testing_support::TempDir dir;
  for (const auto& f : kMicFormats) {
    SCOPED_TRACE(f.name);
    auto wav = audio::read_wav(spoken_wav(dir.path().string(), "mic", f.sox_out, f.effects));
    ASSERT_TRUE(wav.ok()) << wav.error();
    ASSERT_EQ(wav->rate, f.rate);
    ASSERT_EQ(wav->channels, f.channels);
    const std::vector<float> whole = to_whisper_pcm(*wav);
    const std::vector<float> raw = wav->samples.to_vector();
    ASSERT_GT(whole.size(), 16000u);
    for (size_t longest : {size_t{1}, size_t{7}, size_t{961}, size_t{16384}, raw.size()}) {
      SCOPED_TRACE(longest);
      audio::PcmConverter converter(wav->rate, wav->channels);
      std::vector<float> out;
      uint32_t seed = 12345;
      for (size_t at = 0; at < raw.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min(raw.size() - at, 1 + (seed >> 8) % longest);
        converter.feed(std::span<const float>(raw).subspan(at, n), out);
        at += n;
        // What is out already never changes: it is the start of the whole conversion.
        ASSERT_LE(out.size(), whole.size());
      }
      converter.finish(out);
      ASSERT_EQ(out.size(), whole.size());
      EXPECT_EQ(0, std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)));
    }
  }
}

}  // namespace
