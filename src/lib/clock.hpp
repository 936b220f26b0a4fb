#pragma once
// Time as the dictation threads see it: the level and partial loops sleep on it, the pipeline
// waits for the audio on it and measures its own duration with it. The program runs on the
// system's steady clock; tests and the headless driver put in a virtual clock that moves only
// when told to, so that 450 ms ticks and 10 s time-outs cost no real time.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/channel.hpp"
#include "common/log.hpp"

namespace lib {

class App;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration duration) = 0;
  // Calls `attempt` with a real-time budget, as often as needed, until it reports that it is
  // done or `timeout` has passed on this clock. True when it finished in time.
  virtual bool wait_for(Duration timeout, const std::function<bool(Duration budget)>& attempt) = 0;
  // A thread whose pace this clock sets is about to start / has ended. A virtual clock moves on
  // only while every such thread sleeps on it; the system clock ignores both.
  virtual void enter() {}
  virtual void leave() {}
};

// The system's steady clock.
Clock& system_clock();

// Waits for one message for at most `timeout` on the clock; nullopt when none came in time or
// every sender went away without one.
template <class T>
std::optional<T> recv_within(Clock& clock, tindrelow::Receiver<T>& rx, Duration timeout) {
  std::optional<T> got;
  clock.wait_for(timeout, [&](Duration budget) {
    got = rx.recv_timeout(budget);
    return got.has_value() || rx.disconnected();
  });
  return got;
}

// Starts a detached, unnamed thread whose pace the clock sets. False when the system refused
// the thread (already logged); the body has then not run and never will.
template <class F>
bool spawn_paced(Clock& clock, std::string_view what, F&& body) {
  clock.enter();
  try {
    std::thread([&clock, body = std::forward<F>(body)]() mutable {
      struct Leave {
        Clock& c;
        ~Leave() { c.leave(); }
      } leave{clock};
      body();
    }).detach();
    return true;
  } catch (const std::exception& e) {
    clock.leave();
    tindrelow::log_line("could not start the " + std::string(what) + " thread: " + e.what());
    return false;
  }
}

}  // namespace lib
