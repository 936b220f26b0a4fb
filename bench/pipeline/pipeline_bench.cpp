// The pipeline's own time for a 60 s take, through the headless driver: from the stop of the
// recording to the final state, less the engine's decode and the paste's fixed waits (the driver
// waits none). The take is real speech (a recorded English clip, padded with silence to a minute)
// in push-to-talk mode, so nothing is cut or pre-decoded during pauses: the whole minute is the
// remainder that the pipeline converts, checks for voice, trims and hands to the (scripted,
// instant) engine; the text is about as long as a minute of speech. The audio arrives as the
// virtual clock runs, so the live loops see it as they would while the user speaks. Prints the
// median, fastest and slowest of the runs for two microphone formats. Goals: under 10 ms at
// 16 kHz mono, under 5 ms at 48 kHz stereo.
//
//   bench_pipeline [--runs N] [--voice trained|energy]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "headless/driver.hpp"

namespace {

using tindrelow::Json;

std::string minute_of_text() {
  const std::string sentence = "the quarterly numbers look good and we should ship the release on friday ";
  std::string text;
  while (text.size() < 900) text += sentence;
  return text;
}

struct Run {
  double own_ms = 0, decode_ms = 0, total_ms = 0;
  size_t chars = 0;
};

Run one(uint32_t rate, uint16_t channels, const std::string& voice) {
  headless::Options options;
  options.rate = rate;
  options.channels = channels;
  options.voice = voice;
  options.real_stamps = true;
  std::mutex mu;
  std::vector<Json> lines;
  headless::Driver d(options, [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(*tindrelow::parse_strict(line));
  });
  auto send = [&](const Json& j) { d.handle(tindrelow::to_compact(j)); };
  send(Json{{"op", "engine"}, {"kind", "whisper"}, {"default", minute_of_text()}});
  send(Json{{"op", "settings"}, {"values", {{"dictation_mode", "push_to_talk"}}}});
  send(Json{{"op", "press"}, {"key", "mute"}});
  send(Json{{"op", "audio"}, {"wav", TINDRELOW_SPEECH_CLIPS "/en-Wikipedia-Ignore_All_Rules.wav"}});
  send(Json{{"op", "audio"}, {"silence", 60.0 - 853937.0 / 16000.0}});
  send(Json{{"op", "advance"}, {"ms", 60000}});
  send(Json{{"op", "release"}, {"key", "mute"}});
  send(Json{{"op", "wait_idle"}});

  Run r;
  int64_t stop_us = -1, end_us = -1;
  for (const auto& l : lines) {
    if (l.value("log", "") == "[tindrelow] stop -> transcribe") stop_us = l["us"].get<int64_t>();
    if (stop_us >= 0 && l.contains("engine_call")) r.decode_ms += l["engine_call"]["decode_us"].get<double>() / 1000.0;
    if (l.value("event", "") == "tindrelow://state") {
      const std::string state = l["payload"]["state"];
      if (stop_us >= 0 && (state == "idle" || state == "error")) end_us = l["us"].get<int64_t>();
    }
    if (l.contains("log") && l["log"].get<std::string>().rfind("[tindrelow] stop -> ", 0) == 0) {
      const std::string log = l["log"];
      if (log.find(" chars pasted after ") != std::string::npos) r.chars = std::stoul(log.substr(20));
    }
  }
  r.total_ms = static_cast<double>(end_us - stop_us) / 1000.0;
  r.own_ms = r.total_ms - r.decode_ms;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::string voice = "trained";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--voice") == 0) voice = argv[i + 1];
  }
  std::printf("pipeline's own time for a 60 s take (stop to final state, less decode and paste waits); voice: %s\n",
              voice.c_str());
  for (const auto& [rate, channels] : std::vector<std::pair<uint32_t, uint16_t>>{{16000, 1}, {48000, 2}}) {
    std::vector<double> own;
    size_t chars = 0;
    for (int i = 0; i < runs; ++i) {
      Run r = one(rate, channels, voice);
      own.push_back(r.own_ms);
      chars = r.chars;
    }
    std::sort(own.begin(), own.end());
    std::printf("  %5u Hz x%u: median %.2f ms, fastest %.2f ms, slowest %.2f ms (%d runs, %zu chars pasted)  goal < %d ms\n",
                rate, channels, own[own.size() / 2], own.front(), own.back(), runs, chars, rate == 16000 ? 10 : 5);
  }
  return 0;
}
