// list_audio_devices on the real capture library, with a sound configuration of the test's own
// (ALSA_CONFIG_PATH, set by the test's CMake entry) so the answer does not depend on the
// machine's cards and servers.
#include <gtest/gtest.h>

#include "support/app_harness.hpp"

TEST(AudioDevices, AnswersTheInputDeviceNamesWithoutState) {
  testing_support::AppHarness h;
  EXPECT_EQ(testing_support::call(h.app, "list_audio_devices", R"({"x":1})"), R"(["quiet_room","default"])");
}
