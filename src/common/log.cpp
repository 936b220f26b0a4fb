#include "common/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tindrelow {
namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: a worker thread still running while the program exits may log after static
// destructors have run.
std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>;
  return *s;
}
}  // namespace

void log_line(std::string_view text) {
  std::string line = "[tindrelow] ";
  line.append(text);
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_log_sink(std::function<void(std::string_view line)> s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace tindrelow
