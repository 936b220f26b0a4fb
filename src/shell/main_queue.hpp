#pragma once
// The shell's main-thread runner: closures for the GTK main loop, run in the order they were
// posted, and requests from other threads carried there and waited for.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "lib/ports.hpp"

namespace shell {

// Closed when the shell ends: what is still queued then is dropped.
class MainQueue final : public lib::MainThread, public std::enable_shared_from_this<MainQueue> {
 public:
  // Made on the main thread.
  MainQueue() : main_(std::this_thread::get_id()) {}
  void post(std::function<void()> task) override { (void)try_post(std::move(task)); }
  bool is_current() const override { return std::this_thread::get_id() == main_; }

  // False when the queue is closed (the task is dropped at once).
  bool try_post(std::function<void()> task);
  void close();

 private:
  static int drain(void* self);

  const std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// Runs f on the main thread and answers its result: in place there, else carried over and waited
// for. A task the closing queue drops answers too ("the shell has ended"), so the caller never
// waits for a shell that has gone.
template <class R, class F>
R on_main(MainQueue& queue, F&& f) {
  if (queue.is_current()) return f();
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    void set(R r) {
      std::lock_guard g(mu);
      if (!result) result.emplace(std::move(r));
      cv.notify_all();
    }
  };
  struct Task {
    std::shared_ptr<Done> done;
    std::remove_reference_t<F>* f = nullptr;
    bool ran = false;
    ~Task() {
      if (!ran && done) done->set(R(tindrelow::err("the shell has ended")));
    }
  };
  auto done = std::make_shared<Done>();
  auto task = std::make_shared<Task>();
  task->done = done;
  task->f = &f;
  if (!queue.try_post([task] {
        task->ran = true;
        task->done->set((*task->f)());
      })) {
    task->ran = true;
    return R(tindrelow::err("the shell has ended"));
  }
  task.reset();
  std::unique_lock g(done->mu);
  done->cv.wait(g, [&] { return done->result.has_value(); });
  return std::move(*done->result);
}

}  // namespace shell
