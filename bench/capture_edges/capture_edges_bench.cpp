// The edges of a take and the cost of the idle stream, on a PulseAudio daemon of the benchmark's
// own whose microphone is its null source: silence on a clock like a sound card's, handed over
// in pieces of the latency the streams ask for (it does not count the piece it is filling in its
// latency, so a take there may begin up to one idle piece early):
//  1. from Start to the first frame of the take in the capture buffer;
//  2. the frames a take holds against the time from Start to Stop (a take that loses its end
//     holds less; one that keeps audio from before Start holds more), and how long Stop takes;
//  3. CPU time of the process over 10 s with the stream open and no take.
// Each on the sound-server backend and on PortAudio through ALSA's pulse device.
//
//   capture_edges_bench [takes]   (default 20)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "capture/rig.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::vector<double> first_frame_ms, kept_minus_held_ms, stop_ms;
};

void print(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-44s min %8.1f  median %8.1f  max %8.1f\n", what, v.front(), v[v.size() / 2], v.back());
}

void bench(const char* name, std::shared_ptr<audio::Backend> backend, std::optional<std::string> device, int takes) {
  capture_test::Rig rig(std::move(backend), std::move(device));
  rig.sync();
  std::this_thread::sleep_for(2s);
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(10s);
  const double idle_cpu = cpu_seconds() - cpu0;

  Figures f;
  for (int i = 0; i < takes; ++i) {
    // Idle long enough for the stream to be back at its idle buffering.
    std::this_thread::sleep_for(1200ms);
    const auto t0 = Clock::now();
    if (rig.start() != "") {
      std::printf("%s: Start failed\n", name);
      return;
    }
    std::optional<audio::Capture> first;
    while (!(first = rig.snapshot()) && Clock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
    f.first_frame_ms.push_back(first ? ms(Clock::now() - t0) : -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * i));
    const auto t1 = Clock::now();
    auto got = rig.stop();
    const auto t2 = Clock::now();
    f.stop_ms.push_back(ms(t2 - t1));
    if (!got || !got->ok()) {
      std::printf("%s: Stop answered %s\n", name, got ? got->error().c_str() : "nothing");
      return;
    }
    const auto& c = got->value();
    const double kept = 1000.0 * static_cast<double>(c.samples.size() / std::max<uint16_t>(c.channels, 1)) / c.rate;
    f.kept_minus_held_ms.push_back(kept - ms(t1 - t0));
  }
  std::printf("%s (%d takes):\n", name, takes);
  print("Start to the first frame in the buffer, ms", f.first_frame_ms);
  print("take held minus time from Start to Stop, ms", f.kept_minus_held_ms);
  print("Stop answered after, ms", f.stop_ms);
  std::printf("  idle with the stream open: %.1f ms of CPU in 10 s (%.3f %% of a core)\n", idle_cpu * 1000,
              idle_cpu * 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int takes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing_support::TempDir dir;
  testing_support::SoundServer server(dir.path());
  if (!server.ready()) {
    std::fprintf(stderr, "capture_edges_bench: PulseAudio did not start:\n%s", server.log().c_str());
    return 2;
  }
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  const std::string pactl = "pactl --server=" + server.address() + " ";
  if (std::system((pactl + "load-module module-null-source source_name=tone rate=48000 channels=2 >/dev/null").c_str()) != 0 ||
      std::system((pactl + "set-default-source tone").c_str()) != 0) {
    std::fprintf(stderr, "capture_edges_bench: cannot load the tone source\n");
    return 2;
  }
  auto pulse = audio::pulse_backend();
  if (!pulse.ok()) {
    std::fprintf(stderr, "capture_edges_bench: %s\n", pulse.error().c_str());
    return 2;
  }
  bench("sound-server backend", *pulse, std::nullopt, takes);
  bench("PortAudio through ALSA's pulse device", audio::portaudio_backend(), std::string("pulse"), takes);
  return 0;
}
