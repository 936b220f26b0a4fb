#pragma once
// A clock that moves only when told to. The threads it paces (those started through
// lib::spawn_worker) sleep on it; advance_to moves time forward from one sleeper's deadline to
// the next, and before each step waits, in real time, until every paced thread sleeps again, so
// that what a loop does at one tick is finished before the next tick comes. With this the loops'
// 450 ms ticks and the pipeline's 10 s wait run as fast as the code allows, in a fixed order.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "lib/clock.hpp"

namespace headless {

class VirtualClock final : public lib::Clock {
 public:
  // Time starts at the steady clock's epoch plus one hour, so "start minus 450 ms" stays valid.
  VirtualClock();

  lib::TimePoint now() override;
  void sleep_for(lib::Duration duration) override;
  bool wait_for(lib::Duration timeout, const std::function<bool(lib::Duration)>& attempt) override;
  void enter() override;
  void leave() override;

  // Virtual time since the clock was made.
  lib::Duration elapsed();

  // Moves time to `target`, stopping at every sleeper's deadline on the way. Before each stop
  // `before_step` runs with the time about to be reached (the driver delivers the audio that has
  // arrived by then). False when the paced threads did not all come to sleep within `settle_limit`
  // of real time before some step; time moves on regardless.
  bool advance_to(lib::TimePoint target, const std::function<void(lib::TimePoint)>& before_step,
                  std::chrono::milliseconds settle_limit = std::chrono::seconds(20));

  // Settles, then moves to the earliest sleeper's deadline if it is not after `limit`. False when
  // no sleeper is due by then (time stays).
  bool step(lib::TimePoint limit, const std::function<void(lib::TimePoint)>& before_step,
            std::chrono::milliseconds settle_limit = std::chrono::seconds(20));

  // Waits in real time until every paced thread sleeps (or none runs). False after the limit.
  bool settle(std::chrono::milliseconds limit);
  // Waits in real time until no paced thread is left. False after the limit.
  bool wait_no_threads(std::chrono::milliseconds limit);
  size_t threads();
  // Whether some paced thread sleeps with a deadline still ahead.
  bool has_sleepers();

  // Called on a paced thread each time it goes back to sleep_for, with the length of the sleep
  // it last woke from and the real time it has been awake since. Set before threads run.
  using AwakeObserver = std::function<void(std::chrono::nanoseconds slept, std::chrono::nanoseconds awake)>;
  void set_awake_observer(AwakeObserver observer) { on_awake_ = std::move(observer); }

 private:
  struct Sleeper {
    lib::TimePoint deadline;
    bool woken = false;
  };
  bool settled_locked() const { return sleeping_ == threads_; }
  void wake_due_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  lib::TimePoint now_;
  const lib::TimePoint start_;
  size_t threads_ = 0;
  size_t sleeping_ = 0;
  std::list<Sleeper> sleepers_;
  AwakeObserver on_awake_;
};

}  // namespace headless
