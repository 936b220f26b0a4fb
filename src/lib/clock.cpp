/*
 * Provides the one process-wide clock that runs on real time.
 */
#include "lib/clock.hpp"

namespace lib {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
  // Real time passes inside the attempt itself, so one call with the whole timeout as its budget
  // is enough.
  bool wait_for(Duration timeout, const std::function<bool(Duration)>& attempt) override { return attempt(timeout); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace lib
