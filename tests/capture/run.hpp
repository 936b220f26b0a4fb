#pragma once
// Shell helpers for tests that make fixtures with sox, espeak-ng and friends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
