/*
 * Keeps one process-wide sink and level: the mutex guards the sink, while the atomic level lets
 * callers skip disabled records without locking.
 */
#include "speech_model/log.hpp"

#include <atomic>
#include <mutex>

namespace speech_model::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};
std::mutex g_mutex;
Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

void configure(Level level, Sink s) {
  std::lock_guard lock(g_mutex);
  sink() = std::move(s);
  g_level.store(static_cast<int>(level));
}

bool enabled(Level level) {
  int current = g_level.load(std::memory_order_relaxed);
  return level != Level::Off && static_cast<int>(level) <= current;
}

void write(Level level, std::string_view module, std::string_view text) {
  std::lock_guard lock(g_mutex);
  // The level is checked again under the lock, since configure may have run after the caller's own
  // check.
  if (enabled(level) && sink()) sink()(level, module, text);
}

}  // namespace speech_model::log
