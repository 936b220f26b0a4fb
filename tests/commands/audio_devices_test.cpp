// list_audio_devices on the real capture library, with a sound configuration of the test's own
// (ALSA_CONFIG_PATH, set by the test's CMake entry) and no sound server to reach (PULSE_SERVER),
// so the answer does not depend on the machine's cards and servers: the program falls back on
// PortAudio.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "audio/backend.hpp"
#include "support/app_harness.hpp"

TEST(AudioDevices, AnswersTheInputDeviceNamesWithoutState) {
  testing_support::AppHarness h;
  EXPECT_EQ(testing_support::call(h.app, "list_audio_devices", R"({"x":1})"), R"(["quiet_room","default"])");
  const auto& chosen = audio::system_backend();
  EXPECT_EQ(chosen.name, "portaudio");
  ASSERT_EQ(chosen.refused.size(), 1u);
  EXPECT_EQ(chosen.refused[0].rfind("pulse: ", 0), 0u) << chosen.refused[0];
}

// Calls made while a listing runs share its answer; each one is answered.
TEST(AudioDevices, CallsAtOnceAreEachAnswered) {
  testing_support::AppHarness h;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = testing_support::call(h.app, "list_audio_devices", "{}"); });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, R"(["quiet_room","default"])");
}
