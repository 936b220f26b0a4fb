// Prints the wall time and real-time factor of a whisper transcription of 10 s of recorded
// speech with the tiny generated model (for regression tracking: the model is random, so the
// figures measure whisper.cpp's work plus ours, not a real model's), and the time to build the
// cloud request body for 60 s of audio.
//
//   whisper_bench [--cpus N] [model.bin] [speech.wav]
//
// --cpus N confines the process to its first N CPUs (the engine then sizes its workers for
// them); useful on a shared machine, where a worker per core spins against other loads.
#include <sched.h>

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

void confine_to(int cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  cpu_set_t first;
  CPU_ZERO(&first);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &first);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof(first), &first);
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--cpus") {
    confine_to(std::stoi(args[1]));
    args.erase(args.begin(), args.begin() + 2);
  }
  const std::string model = !args.empty() ? args[0] : std::string(TINDRELOW_BINARY_DIR) + "/fixtures/whisper/tiny.bin";
  const std::string clip = args.size() > 1 ? args[1] : testing_support::speech_clip_path();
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
