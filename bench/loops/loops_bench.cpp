// What a long take costs while it runs and when it stops, through the headless driver on its
// virtual clock: real speech (a recorded English clip, played again and again) into the fake
// microphone in push-to-talk mode, so the take is one stretch of capture that grows for the whole
// recording, as dictation without long pauses does. Per microphone format it prints:
//  - the partial loop's tick (real time from its wake-up to its next sleep: snapshot, 16 kHz
//    conversion, voice activity, the rolling partial's window and the scripted, instant decode),
//    median and slowest of the ticks before 10 s, 1, 5, 15 and 60 minutes of take
//    (goal: the 60-minute median within 1.5 times the 10 s one, and under 2 ms);
//  - peak resident memory at the end of the take, next to the raw capture and its 16 kHz copy
//    (goal: no more than both plus 50 MB);
//  - the stop: from the key's release to the final state, less the engine's decode (the driver's
//    paste has no fixed waits) (goal for 15 minutes: under 20 ms).
// Each format runs in a child process of its own, so that its peak memory is its own.
//
//   bench_loops [--minutes M] [--stop-minutes S] [--formats 16000x1,48000x2]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "headless/driver.hpp"

namespace {

using tindrelow::Json;
using namespace std::chrono_literals;

const char* kClip = TINDRELOW_SPEECH_CLIPS "/en-Wikipedia-Ignore_All_Rules.wav";
constexpr double kClipSecs = 853937.0 / 16000.0;

size_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoul(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

struct Ticks {
  std::mutex mu;
  std::vector<std::pair<double, double>> at;  // (virtual seconds of take, real ms)
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One take of `minutes` in the format; prints its figures.
void take(uint32_t rate, uint16_t channels, double minutes, bool ticks_and_memory) {
  Ticks ticks;
  std::atomic<int64_t> take_ms{0};
  std::atomic<int64_t> stop_us{-1}, end_us{-1};
  std::atomic<int64_t> decode_after_stop_us{0};
  headless::Options options;
  options.rate = rate;
  options.channels = channels;
  options.real_stamps = !ticks_and_memory;
  options.on_awake = [&](std::chrono::nanoseconds slept, std::chrono::nanoseconds awake) {
    if (slept != 450ms) return;
    std::lock_guard lock(ticks.mu);
    ticks.at.emplace_back(static_cast<double>(take_ms.load()) / 1000.0,
                          std::chrono::duration<double, std::milli>(awake).count());
  };
  headless::Driver d(options, [&](const std::string& line) {
    if (ticks_and_memory) return;
    if (line.find("\"log\":\"[tindrelow] stop -> transcribe\"") != std::string::npos) {
      stop_us = tindrelow::parse_strict(line)->at("us").get<int64_t>();
    } else if (stop_us >= 0 && line.find("\"engine_call\"") != std::string::npos) {
      decode_after_stop_us += tindrelow::parse_strict(line)->at("engine_call").value("decode_us", int64_t{0});
    } else if (stop_us >= 0 && line.find("tindrelow://state") != std::string::npos &&
               (line.find("\"idle\"") != std::string::npos || line.find("\"error\"") != std::string::npos)) {
      end_us = tindrelow::parse_strict(line)->at("us").get<int64_t>();
    }
  });
  auto send = [&](const Json& j) { d.handle(tindrelow::to_compact(j)); };
  send(Json{{"op", "engine"}, {"kind", "whisper"}, {"default", "the quarterly numbers look good"}});
  send(Json{{"op", "settings"}, {"values", {{"dictation_mode", "push_to_talk"}}}});
  const size_t rss_before = status_kib("VmRSS:");
  send(Json{{"op", "press"}, {"key", "mute"}});
  const auto total_ms = static_cast<int64_t>(minutes * 60000.0);
  const auto clip_ms = static_cast<int64_t>(kClipSecs * 1000.0);
  int64_t queued_ms = 0;
  // The clip goes into the microphone's queue a few seconds at a time, going round and round it,
  // so the microphone never idles and little audio waits in the driver.
  for (int64_t t = 0; t < total_ms;) {
    if (queued_ms - t < 2000) {
      const int64_t from = queued_ms % clip_ms;
      const int64_t piece = std::min<int64_t>(4500, clip_ms - from);
      send(Json{{"op", "audio"}, {"wav", kClip}, {"from", static_cast<double>(from) / 1000.0},
                {"secs", static_cast<double>(piece) / 1000.0}});
      queued_ms += piece;
    }
    const int64_t step = std::min<int64_t>(900, total_ms - t);
    send(Json{{"op", "advance"}, {"ms", step}});
    t += step;
    take_ms = t;
  }
  const size_t hwm = status_kib("VmHWM:");
  send(Json{{"op", "release"}, {"key", "mute"}});
  send(Json{{"op", "wait_idle"}, {"timeout_ms", 60000}});

  const double secs = minutes * 60.0;
  const double raw_mb = secs * rate * channels * 4.0 / 1e6;
  const double pcm_mb = secs * 16000.0 * 4.0 / 1e6;
  if (ticks_and_memory) {
    std::printf("  %5u Hz x%u, %.0f min take:\n", rate, channels, minutes);
    std::vector<std::pair<double, double>> all;
    {
      std::lock_guard lock(ticks.mu);
      all = ticks.at;
    }
    double first_median = 0;
    for (double mark : {10.0, 60.0, 300.0, 900.0, 3600.0}) {
      if (mark > secs + 1) break;
      std::vector<double> near;
      for (const auto& [at, ms] : all) {
        if (at > mark - 10.0 && at <= mark) near.push_back(ms);
      }
      const double med = median(near);
      if (mark == 10.0) first_median = med;
      std::printf("    ticks in the 10 s before %5.0f s of take: median %.3f ms, slowest %.3f ms (%zu ticks), %.2f x the 10 s median\n",
                  mark, med, near.empty() ? 0.0 : *std::max_element(near.begin(), near.end()), near.size(),
                  med / std::max(first_median, 1e-9));
    }
    std::printf("    peak resident %.0f MB (%.0f MB before the take); raw capture %.0f MB + 16 kHz copy %.0f MB + 50 MB = %.0f MB\n",
                static_cast<double>(hwm) / 1024.0 * 1.048576, static_cast<double>(rss_before) / 1024.0 * 1.048576,
                raw_mb, pcm_mb, raw_mb + pcm_mb + 50.0);
  } else {
    const double total = static_cast<double>(end_us - stop_us) / 1000.0;
    const double decode = static_cast<double>(decode_after_stop_us) / 1000.0;
    std::printf("  %5u Hz x%u: stop of a %.0f min take: %.2f ms beyond the decode (%.2f ms in all)  goal < 20 ms\n",
                rate, channels, minutes, total - decode, total);
  }
  std::fflush(stdout);
}

// Runs f in a child process and waits for it.
template <class F>
void in_child(F f) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    f();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60, stop_minutes = 15;
  std::string formats = "16000x1,48000x2";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--stop-minutes") == 0) stop_minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--formats") == 0) formats = argv[i + 1];
  }
  std::vector<std::pair<uint32_t, uint16_t>> list;
  std::stringstream in(formats);
  for (std::string f; std::getline(in, f, ',');) {
    const auto x = f.find('x');
    list.emplace_back(static_cast<uint32_t>(std::stoul(f.substr(0, x))), static_cast<uint16_t>(std::stoul(f.substr(x + 1))));
  }
  std::printf("partial loop ticks and peak memory of a long push-to-talk take (real speech, played again and again)\n");
  for (const auto& [rate, channels] : list) {
    in_child([&, r = rate, c = channels] { take(r, c, minutes, true); });
  }
  if (stop_minutes > 0) {
    std::printf("the stop of a long take\n");
    for (const auto& [rate, channels] : list) {
      in_child([&, r = rate, c = channels] { take(r, c, stop_minutes, false); });
    }
  }
  return 0;
}
