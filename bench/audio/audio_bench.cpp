// Figures of the capture path:
//  1. conversion of 48 kHz stereo (and 44.1 kHz mono) to 16 kHz mono, as a multiple of real time
//     on one core;
//  2. the longest time the capture callback waited for the buffer lock during 10 minutes of
//     simulated 48 kHz stereo capture with a Snapshot every 450 ms, run faster than real time,
//     next to the same load (3 minutes of it) on a single vector copied under its lock.
//
//   audio_bench [--speedup N]   (default 20: the ten minutes take 30 seconds)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "audio/fake_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void bench_conversion(uint32_t rate, uint16_t channels) {
  const int seconds = 60;
  std::vector<float> samples(static_cast<size_t>(rate) * channels * seconds);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.001f);
  const audio::Capture c{std::move(samples), rate, channels};
  double best = 1e30;
  size_t out_len = 0;
  for (int run = 0; run < 7; ++run) {
    auto t0 = Clock::now();
    auto out = audio::to_whisper_pcm(c);
    auto t = Clock::now() - t0;
    out_len = out.size();
    best = std::min(best, ms(t));
  }
  std::printf("to_whisper_pcm %u Hz x%u -> 16 kHz mono: %d s of audio in %.2f ms (%zu samples out): %.0f x real time\n",
              rate, channels, seconds, best, out_len, seconds * 1000.0 / best);
}

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr size_t kFramesPerBuffer = 480;  // 10 ms per callback
constexpr auto kSimulated = std::chrono::minutes(10);
constexpr auto kBaseline = std::chrono::minutes(3);  // enough to show the growth, quicker to run
constexpr auto kSnapshotEvery = 450ms;

struct LoadFigures {
  double longest_wait_ms = 0;
  double longest_callback_ms = 0;
  double longest_snapshot_ms = 0;
  size_t snapshots = 0;
  size_t final_samples = 0;
  size_t callback_allocations = 0;
};

// Drives `push` with 10 minutes of audio paced at `speedup` times real time and calls `snapshot`
// whenever another 450 ms of simulated audio has gone by.
template <class Push, class Snap>
LoadFigures drive(int speedup, std::chrono::minutes length, Push push, Snap snapshot) {
  LoadFigures f;
  const size_t buffers = static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(length).count() / 10);
  std::atomic<size_t> done_buffers{0};
  std::atomic<bool> finished{false};
  std::thread rt([&] {
    std::vector<float> block(kFramesPerBuffer * kChannels);
    const auto start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(10ms) / speedup;
    for (size_t b = 0; b < buffers; ++b) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * std::sin(static_cast<float>(b * block.size() + i) * 0.01f);
      std::this_thread::sleep_until(start + period * static_cast<long>(b));
      auto t0 = Clock::now();
      push(block);
      f.longest_callback_ms = std::max(f.longest_callback_ms, ms(Clock::now() - t0));
      done_buffers.store(b + 1);
    }
    finished.store(true);
  });
  const size_t buffers_per_snapshot = static_cast<size_t>(kSnapshotEvery / 10ms);
  size_t next = buffers_per_snapshot;
  while (!finished.load()) {
    if (done_buffers.load() < next) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    auto t0 = Clock::now();
    snapshot();
    f.longest_snapshot_ms = std::max(f.longest_snapshot_ms, ms(Clock::now() - t0));
    ++f.snapshots;
    next = (done_buffers.load() / buffers_per_snapshot + 1) * buffers_per_snapshot;
  }
  rt.join();
  return f;
}

LoadFigures chunked_buffer(int speedup) {
  auto backend = std::make_shared<audio::FakeBackend>();
  audio::FakeDevice mic;
  mic.name = "Mic";
  mic.config = audio::StreamConfig{kChannels, kRate, audio::SampleFormat::F32};
  backend->set_devices({mic}, "Mic");
  auto [tx, rx] = tindrelow::channel<audio::Cmd>();
  auto shared = std::make_shared<audio::Shared>(std::make_shared<std::atomic<float>>(0.0f));
  std::thread thread(audio::run_audio_thread, std::move(rx), std::nullopt, shared, backend);
  auto ask_snapshot = [&] {
    auto [rtx, rrx] = tindrelow::channel<std::optional<audio::Capture>>();
    tx.send(audio::Snapshot{rtx});
    return rrx.recv();
  };
  tx.send(audio::Start{});
  ask_snapshot();
  shared->buffer.measure_lock_waits(true);
  auto f = drive(speedup, kSimulated, [&](const std::vector<float>& b) { backend->push(b); }, [&] { ask_snapshot(); });
  auto [stx, srx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
  tx.send(audio::Stop{stx});
  auto last = srx.recv();
  f.final_samples = last && last->ok() ? (*last)->samples.size() : 0;
  f.longest_wait_ms = ms(shared->buffer.longest_lock_wait());
  f.callback_allocations = shared->buffer.callback_allocations();
  tx.reset();
  thread.join();
  return f;
}

// The same load on one growing vector that a snapshot copies while holding the lock.
LoadFigures single_vector(int speedup) {
  std::mutex mu;
  std::vector<float> buf;
  double longest_wait = 0;
  auto f = drive(
      speedup, kBaseline,
      [&](const std::vector<float>& b) {
        auto t0 = Clock::now();
        std::lock_guard lock(mu);
        longest_wait = std::max(longest_wait, ms(Clock::now() - t0));
        buf.insert(buf.end(), b.begin(), b.end());
      },
      [&] {
        std::lock_guard lock(mu);
        std::vector<float> copy = buf;
        (void)copy;
      });
  f.longest_wait_ms = longest_wait;
  f.final_samples = buf.size();
  return f;
}

void print(const char* name, const LoadFigures& f) {
  std::printf("%s: longest lock wait in the callback %.3f ms, longest callback %.3f ms, "
              "longest snapshot %.1f ms, %zu snapshots, %zu samples at the end, %zu chunks allocated by the callback\n",
              name, f.longest_wait_ms, f.longest_callback_ms, f.longest_snapshot_ms, f.snapshots, f.final_samples,
              f.callback_allocations);
}

}  // namespace

int main(int argc, char** argv) {
  int speedup = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--speedup") == 0) speedup = std::max(1, std::atoi(argv[i + 1]));
  }
  bench_conversion(48000, 2);
  bench_conversion(44100, 1);
  std::printf("10 min of %u Hz x%u capture, %zu-frame buffers, Snapshot every 450 ms, run at %dx real time\n", kRate,
              kChannels, kFramesPerBuffer, speedup);
  print("chunked capture buffer", chunked_buffer(speedup));
  print("for comparison, 3 min on a single vector copied under the lock", single_vector(speedup));
  return 0;
}
