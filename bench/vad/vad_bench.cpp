// Speed of the voice-activity detector on one core, in times real time (goal: 1,000 or more).
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "tools/vad_wav/wav_reader.hpp"
#include "vad/vad.hpp"
#include "voice_activity/detector.hpp"
#include "voice_activity/fft.hpp"

namespace {

// Real speech when the recording is there, else a second of noise.
const std::vector<float>& recording() {
  // Filled by the first call and shared by the benchmarks after that; they call this before their
  // timed loops, so reading the file is not measured.
  static const std::vector<float> samples = [] {
    auto wav = vad_tools::read_wav_16k_mono(std::string(TINDRELOW_SPEECH_CLIPS) + "/en-Wikipedia-Ignore_All_Rules.wav");
    if (wav) return *wav;
    // The fixed seed gives the same noise in each run, so figures stay comparable.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> x(16000 * 10);
    for (auto& v : x) v = d(rng);
    return x;
  }();
  return samples;
}

// The counter is multiplied by the iterations and divided by the elapsed time: 160,000 samples are
// 10 s of audio, so an iteration of 10 ms shows as 1,000.
void report_real_time(benchmark::State& state, std::size_t samples_per_iteration) {
  state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(samples_per_iteration) / 16000.0,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DetectorFrames(benchmark::State& state) {
  const auto& x = recording();
  // Whole frames only; the samples left over are neither fed to the detector nor counted in the
  // reported speed.
  const std::size_t frames = x.size() / voice_activity::FRAME_LEN;
  for (auto _ : state) {
    // A new detector for each pass, so no pass starts from the state the last one left; building
    // it is part of the time.
    voice_activity::Detector detector;
    float sum = 0;
    for (std::size_t f = 0; f < frames; ++f) sum += detector.predict_f32(std::span<const float>(x).subspan(f * 256, 256));
    benchmark::DoNotOptimize(sum);
  }
  report_real_time(state, frames * voice_activity::FRAME_LEN);
}
BENCHMARK(BM_DetectorFrames)->Unit(benchmark::kMillisecond);

void BM_TrimSilence(benchmark::State& state) {
  const auto& x = recording();
  for (auto _ : state) benchmark::DoNotOptimize(vad::trim_silence(x));
  report_real_time(state, x.size());
}
BENCHMARK(BM_TrimSilence)->Unit(benchmark::kMillisecond);

void BM_Rfft1024(benchmark::State& state) {
  std::array<float, voice_activity::FFT_BUFFER_LEN> buf{};
  for (auto _ : state) {
    // Refilled before each transform, so all of them get the same input.
    for (std::size_t i = 0; i < 1024; ++i) buf[i] = static_cast<float>(i % 17);
    benchmark::DoNotOptimize(voice_activity::rfft_1024(buf).re(3));
  }
}
BENCHMARK(BM_Rfft1024);

}  // namespace

BENCHMARK_MAIN();
