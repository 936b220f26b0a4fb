// Prints the wall time and real-time factor of a whisper transcription of 10 s of recorded
// speech with the tiny generated model (for regression tracking: the model is random, so the
// figures measure whisper.cpp's work plus ours, not a real model's), and the time to build the
// cloud request body for 60 s of audio.
//
//   whisper_bench [model.bin] [speech.wav]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/machine.hpp"
#include "groq/request.hpp"
#include "whisper/speech_clip.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model = argc > 1 ? argv[1] : std::string(TINDRELOW_BINARY_DIR) + "/fixtures/whisper/tiny.bin";
  const std::string clip = argc > 2 ? argv[2] : testing_support::speech_clip_path();
  std::vector<float> all = testing_support::read_pcm16_mono(clip);
  if (all.size() < 16000 * 60) all.resize(16000 * 60, 0.0f);

  auto loaded = engine::Engine::load_whisper(model);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  engine::Engine e = std::move(loaded).value();
  const std::span<const float> ten(all.data(), 16000 * 10);
  const int threads = engine::whisper_thread_count(engine::read_machine());

  (void)e.transcribe(ten, "en");  // warm-up: first-touch of the weights and buffers
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto r = e.transcribe(ten, "en");
    runs.push_back(ms_since(start));
    if (!r) {
      std::fprintf(stderr, "transcription failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  const double wall = median(runs);
  std::printf("whisper tiny model, 10 s of speech, %d threads: median %.1f ms wall (min %.1f), real-time factor %.4f\n",
              threads, wall, *std::min_element(runs.begin(), runs.end()), wall / 10000.0);

  const std::span<const float> sixty(all.data(), 16000 * 60);
  std::vector<double> builds;
  size_t bytes = 0;
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    const std::string body = groq::multipart_body("whisper-large-v3", "en", sixty);
    builds.push_back(ms_since(start));
    bytes = body.size();
  }
  std::printf("cloud request body with the WAV of 60 s of audio (%zu bytes): median %.3f ms, min %.3f ms\n", bytes,
              median(builds), *std::min_element(builds.begin(), builds.end()));
  return 0;
}
