// list_audio_devices on the machine's real capture library: whatever this machine has (often no
// input device at all on a build server), the answer is the library's list as an array of names.
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "support/app_harness.hpp"

TEST(AudioDevices, AnswersTheInputDeviceNamesWithoutState) {
  testing_support::AppHarness h;
  const auto answer = tindrelow::parse_strict(testing_support::call(h.app, "list_audio_devices", R"({"x":1})"));
  ASSERT_TRUE(answer && answer->is_array());
  tindrelow::Json expected = tindrelow::Json::array();
  for (const auto& name : audio::list_input_devices()) expected.push_back(name);
  EXPECT_EQ(*answer, expected);
}
