#pragma once
// Shell helpers for tests that make fixtures with sox, espeak-ng and friends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Runs the command through /bin/sh and returns what it printed on standard output.
inline std::string run_capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline void run_or_fail(const std::string& command) {
  int status = 0;
  run_capture(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "command failed: " << command;
}

// A sentence spoken by espeak-ng and written by sox as 32-bit float WAV with the given output
// options (rate) and effects (remix), into `dir`; returns the file's path.
inline std::string spoken_wav(const std::string& dir, const std::string& name, const std::string& sox_out,
                              const std::string& effects = "") {
  const std::string said = dir + "/said.wav", out = dir + "/" + name + ".wav";
  run_or_fail("test -f '" + said + "' || espeak-ng -w '" + said +
              "' 'the quarterly numbers look good, and we should ship the release on friday'");
  run_or_fail("sox '" + said + "' -b 32 -e floating-point " + sox_out + " '" + out + "' " + effects);
  return out;
}

// The formats a microphone commonly delivers: 48 kHz stereo whose right channel differs from the
// left, and 44.1 kHz mono.
struct MicFormat {
  const char* name;
  const char* sox_out;
  const char* effects;
  uint32_t rate;
  uint16_t channels;
};
inline const MicFormat kMicFormats[] = {
    {"48 kHz stereo", "-r 48000", "remix 1 1v0.6", 48000, 2},
    {"44.1 kHz mono", "-r 44100", "", 44100, 1},
};

// Whether the tool is on PATH.
inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Asks until `pred` holds (every 20 ms); false when `limit` passed first.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
