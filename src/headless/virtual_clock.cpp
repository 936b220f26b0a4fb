#include "headless/virtual_clock.hpp"

#include <algorithm>
#include <optional>

namespace headless {

namespace {
constexpr std::chrono::milliseconds kReplyGrace{250};
}  // namespace

using lib::Duration;
using lib::TimePoint;

VirtualClock::VirtualClock() : now_(TimePoint{} + std::chrono::hours(1)), start_(now_) {}

TimePoint VirtualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

Duration VirtualClock::elapsed() {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

void VirtualClock::wake_due_locked() {
  for (auto& s : sleepers_) {
    if (!s.woken && s.deadline <= now_) {
      // Counted awake from here on, before its thread even runs: a settle check right after a
      // step must wait for the woken thread to get back to sleep.
      s.woken = true;
      --sleeping_;
    }
  }
}

namespace {
// When this thread last woke from sleep_for, and from how long a sleep.
struct Awake {
  const VirtualClock* clock = nullptr;
  std::chrono::steady_clock::time_point since;
  Duration slept{};
};
thread_local Awake awake;
}  // namespace

void VirtualClock::sleep_for(Duration duration) {
  if (on_awake_ && awake.clock == this) {
    on_awake_(std::chrono::duration_cast<std::chrono::nanoseconds>(awake.slept),
              std::chrono::steady_clock::now() - awake.since);
  }
  struct Woke {
    VirtualClock* clock;
    Duration slept;
    ~Woke() { awake = Awake{clock, std::chrono::steady_clock::now(), slept}; }
  } woke{this, duration};
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + std::max(duration, Duration::zero())});
  ++sleeping_;
  wake_due_locked();  // a zero or negative sleep returns at once
  cv_.notify_all();
  cv_.wait(lock, [&] { return it->woken; });
  sleepers_.erase(it);
}

bool VirtualClock::wait_for(Duration timeout, const std::function<bool(Duration)>& attempt) {
  awake.clock = nullptr;  // a wait breaks the stretch of work between two sleeps
  // What is already there is taken without ever counting as asleep: time must not move on while
  // the thread is about to carry on.
  if (attempt(Duration::zero())) return true;
  // The answer usually comes from a thread the clock does not pace (the audio thread) and is on
  // its way: a moment of real time first, still counted awake, so that time does not move on
  // while the answer is being made and the waiting thread is about to carry on with it.
  const auto grace_until = std::chrono::steady_clock::now() + kReplyGrace;
  while (std::chrono::steady_clock::now() < grace_until) {
    if (attempt(std::chrono::milliseconds(1))) return true;
  }
  std::unique_lock lock(mu_);
  auto it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + std::max(timeout, Duration::zero())});
  ++sleeping_;
  cv_.notify_all();
  for (;;) {
    if (it->woken) {
      sleepers_.erase(it);
      return false;
    }
    lock.unlock();
    const bool done = attempt(std::chrono::milliseconds(1));
    lock.lock();
    if (done) {
      if (!it->woken) --sleeping_;
      sleepers_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
}

void VirtualClock::enter() {
  std::lock_guard lock(mu_);
  ++threads_;
}

void VirtualClock::leave() {
  // Notified under the lock: once the count is down, whoever waits for it may destroy the clock,
  // which it can do only after this thread has let the lock go.
  std::lock_guard lock(mu_);
  --threads_;
  cv_.notify_all();
}

size_t VirtualClock::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

bool VirtualClock::has_sleepers() {
  std::lock_guard lock(mu_);
  return std::any_of(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.woken; });
}

bool VirtualClock::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return settled_locked(); });
}

bool VirtualClock::wait_no_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

bool VirtualClock::advance_to(TimePoint target, const std::function<void(TimePoint)>& before_step,
                              std::chrono::milliseconds settle_limit) {
  bool all_settled = true;
  std::unique_lock lock(mu_);
  while (true) {
    if (!cv_.wait_for(lock, settle_limit, [&] { return settled_locked(); })) all_settled = false;
    if (now_ >= target) break;
    std::optional<TimePoint> next;
    for (const auto& s : sleepers_) {
      if (!s.woken && (!next || s.deadline < *next)) next = s.deadline;
    }
    const TimePoint step = next && *next < target ? std::max(*next, now_) : target;
    lock.unlock();
    if (before_step) before_step(step);
    lock.lock();
    now_ = step;
    wake_due_locked();
    cv_.notify_all();
  }
  return all_settled;
}

bool VirtualClock::step(TimePoint limit, const std::function<void(TimePoint)>& before_step,
                        std::chrono::milliseconds settle_limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, settle_limit, [&] { return settled_locked(); });
  std::optional<TimePoint> next;
  for (const auto& s : sleepers_) {
    if (!s.woken && (!next || s.deadline < *next)) next = s.deadline;
  }
  if (!next || *next > limit) return false;
  const TimePoint to = std::max(*next, now_);
  lock.unlock();
  if (before_step) before_step(to);
  lock.lock();
  now_ = to;
  wake_due_locked();
  cv_.notify_all();
  return true;
}

}  // namespace headless
