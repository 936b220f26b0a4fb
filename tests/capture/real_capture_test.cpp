// The PortAudio backend on a real sound server: the test starts its own PulseAudio daemon with a
// null sink on a private socket, plays a spoken sentence into the sink and records the sink's
// monitor through ALSA's "pulse" device, the way the program records a microphone. The 16 kHz
// recording must match the played speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/audio.hpp"
#include "audio/wav.hpp"
#include "capture/correlation.hpp"
#include "capture/rig.hpp"
#include "capture/run.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::SoundServer;
using testing_support::TempDir;
using capture_test::best_correlation;

TEST(RealCapture, RecordsSpeechPlayedIntoAPulseAudioSink) {
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  TempDir dir;
  SoundServer server(dir.path());
  ASSERT_TRUE(server.ready()) << "PulseAudio did not start:\n" << server.log();
  // PortAudio reaches the daemon through ALSA's pulse plugin, which reads this on first use.
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);

  // Half a second of silence around the sentence: the sink's monitor only delivers while
  // something plays, so the recording starts with the file, give or take a few milliseconds.
  const auto spoken = dir / "spoken.wav";
  const auto speech = dir / "speech.wav";
  run_or_fail("espeak-ng -w '" + spoken.string() + "' 'The quick brown fox jumps over the lazy dog, twice.'");
  run_or_fail("sox '" + spoken.string() + "' '" + speech.string() + "' pad 0.5 0.5");
  auto played = audio::read_wav(speech);
  ASSERT_TRUE(played.ok()) << played.error();

  auto backend = audio::portaudio_backend();
  auto names = audio::list_input_devices(*backend);
  ASSERT_NE(std::find(names.begin(), names.end(), "pulse"), names.end()) << "ALSA's pulse device is missing";
  {
    // PortAudio reads its list again only when the sound cards change, so a second look answers
    // the same list. A device of an earlier list is still found by its name.
    auto before = backend->devices();
    ASSERT_TRUE(before.ok()) << before.error();
    auto pulse = std::find_if(before->begin(), before->end(), [](const auto& d) { return d.name == "pulse"; });
    ASSERT_NE(pulse, before->end());
    auto again = backend->devices();
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_EQ(again->size(), before->size());
    EXPECT_EQ(again->front().epoch, pulse->epoch) << "no card changed, so the list was not read again";
    audio::DeviceInfo earlier = *pulse;
    earlier.epoch = pulse->epoch - 1;
    auto config = backend->default_input_config(earlier);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_GT(config->rate, 0u);
    audio::DeviceInfo gone = earlier;
    gone.name = "no such device";
    auto missing = backend->default_input_config(gone);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Invalid device");
  }

  std::vector<std::string> logs;
  tindrelow::set_log_sink([&](std::string_view line) { logs.emplace_back(line); });
  capture_test::Rig rig(backend, std::string("pulse"));
  rig.start();
  std::this_thread::sleep_for(300ms);

  std::atomic<bool> playing{true};
  float loudest = 0;
  std::thread meter([&] {
    while (playing.load()) {
      loudest = std::max(loudest, rig.level());
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool played_ok = server.play(speech);
  std::this_thread::sleep_for(500ms);
  playing.store(false);
  meter.join();
  auto recorded = rig.stop();
  rig.close();
  tindrelow::set_log_sink({});

  EXPECT_TRUE(played_ok) << "paplay failed";
  EXPECT_EQ(logs, std::vector<std::string>{}) << "the stream opened and ran without errors";
  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(recorded->ok()) << recorded->error();
  const auto& capture = recorded->value();
  EXPECT_GT(capture.rate, 0u);
  EXPECT_GE(capture.channels, 1);
  EXPECT_GT(loudest, 0.01f) << "the level cell followed the speech";

  // The sentence with a quarter second of its silence on each side, searched for in the recording.
  auto padded = audio::to_whisper_pcm(*played);
  ASSERT_GT(padded.size(), 8000u);
  std::vector<float> ref(padded.begin() + 4000, padded.end() - 4000);
  auto rec = audio::to_whisper_pcm(capture);
  const double seconds = static_cast<double>(rec.size()) / 16000.0;
  EXPECT_GT(seconds, static_cast<double>(ref.size()) / 16000.0) << "the whole sentence fits in the recording";
  size_t lag = 0;
  double r = best_correlation(ref, rec, &lag);
  std::printf("recorded %.2f s at %u Hz x%u; correlation with the played speech %.4f at a lag of %.0f ms\n", seconds,
              capture.rate, capture.channels, r, static_cast<double>(lag) / 16.0);
  RecordProperty("correlation", std::to_string(r));
  EXPECT_GT(r, 0.9);
}

}  // namespace
