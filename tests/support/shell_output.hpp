#pragma once
// Runs a shell command with extra environment variables and returns what it printed, trailing
// newlines and spaces cut; its error output is dropped.
#include <array>
#include <cstdio>
#include <map>
#include <string>

namespace testing_support {

inline std::string shell_output(const std::map<std::string, std::string>& env, const std::string& cmd) {
  std::string full;
  for (const auto& [k, v] : env) full += "export " + k + "='" + v + "'; ";
  full += "{ " + cmd + "; } 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace testing_support
