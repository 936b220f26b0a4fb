// The microphone as the user meets it: the headless driver (the real core) on the program's own
// capture backend, with no sound server at all, and with a PulseAudio daemon of the test's own
// that goes away between two takes and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "capture/run.hpp"
#include "pipeline/session.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using pipeline_test::call;
using pipeline_test::engine;
using pipeline_test::Json;
using pipeline_test::op;
using pipeline_test::press;
using pipeline_test::release;
using pipeline_test::Session;
using pipeline_test::wait_idle;
using testing_support::SoundServer;
using testing_support::TempDir;

headless::Options system_microphone() {
  headless::Options o = Session::energy_voice();
  o.virtual_clock = false;
  o.system_microphone = true;
  return o;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

size_t count_prefix(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// No sound server to reach and no sound card: the user hears at once that no microphone could be
// opened, and why, instead of "listening…" followed later by "no audio captured". Each new press
// tries again.
TEST(Microphone, NoneAtAllIsSaidWhenRecordingStarts) {
  TempDir dir;
  // A sound card is a microphone device of its own, whatever the sound server does.
  int status = 0;
  if (!run_capture("cat /proc/asound/cards 2>/dev/null | grep -v 'no soundcards'", &status).empty()) {
    GTEST_SKIP() << "this machine has a sound card";
  }
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  Session s(system_microphone());
  s.step(engine("whisper"));

  s.clear();
  s.run({press(), release()});
  const std::string said = "error: no microphone could be opened: ";
  const auto first = s.states();
  ASSERT_EQ(count_prefix(first, said), 1u) << ::testing::PrintToString(first);
  EXPECT_FALSE(contains(first, "recording: listening…")) << ::testing::PrintToString(first);
  const std::string cause = first[0].substr(said.size());
  EXPECT_FALSE(cause.empty()) << "the cause is named";
  EXPECT_FALSE(s.state()["recording"].get<bool>());

  // The session stays open with the error; the next press asks the audio thread again.
  s.clear();
  s.run({press(), release(), wait_idle()});
  EXPECT_EQ(s.states(), first);
  EXPECT_TRUE(contains(s.logs(), "[tindrelow] mic open failed: " + cause)) << ::testing::PrintToString(s.logs());
  EXPECT_TRUE(s.engine_calls().empty());
}

// The sound server stops under a running program and starts again (a restart, a crash): the take
// after it records again, on the same device, without the user choosing it anew.
TEST(Microphone, TheTakeAfterTheSoundServerCameBackCapturesAudio) {
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng", "sox"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  TempDir dir;
  std::optional<SoundServer> server(std::in_place, dir.path());
  ASSERT_TRUE(server->ready()) << "PulseAudio did not start:\n" << server->log();
  ::setenv("PULSE_SERVER", server->address().c_str(), 1);
  const auto spoken = dir / "spoken.wav", speech = dir / "speech.wav";
  run_or_fail("espeak-ng -w '" + spoken.string() + "' 'The quick brown fox jumps over the lazy dog.'");
  run_or_fail("sox '" + spoken.string() + "' '" + speech.string() + "' pad 0.3 1.0");

  Session s(system_microphone());
  s.step(op("engine", {{"kind", "groq"}, {"default", "dictated words"}}));
  // The program's stream into this server's monitor runs (it is not merely connecting).
  auto recording_runs = [&] {
    int status = 0;
    const std::string out = run_capture("timeout 10 pactl --server=" + server->address() + " list source-outputs 2>/dev/null", &status);
    return out.find("Corked: no") != std::string::npos;
  };
  auto take = [&] {
    const size_t from = s.size();
    s.run({press(), release()});
    ASSERT_TRUE(contains(s.states(from), "recording: listening…")) << ::testing::PrintToString(s.states(from));
    ASSERT_TRUE(eventually(recording_runs)) << server->log();
    ASSERT_TRUE(server->play(speech)) << server->log();
    s.run({press(), release(), wait_idle(60000)});
    // Well over a second of speech at 16 kHz reached the engine, and its text was typed.
    size_t heard = 0;
    for (const auto& call : s.engine_calls(from)) heard += std::stoul(call.substr(0, call.find(' ')));
    EXPECT_GT(heard, 16000u) << ::testing::PrintToString(s.states(from)) << ::testing::PrintToString(s.logs(from));
    const auto typed = s.of("typed", from);
    ASSERT_EQ(typed.size(), 1u) << ::testing::PrintToString(s.states(from));
    EXPECT_NE(typed[0].find("ictated words"), std::string::npos) << typed[0];
  };

  take();
  if (HasFatalFailure()) return;
  server.reset();
  server.emplace(dir.path());
  ASSERT_TRUE(server->ready()) << "PulseAudio did not start again:\n" << server->log();
  take();
}

}  // namespace
