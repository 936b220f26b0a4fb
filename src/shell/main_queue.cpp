/*
 * Collects closures under a mutex and runs them in batches from a GLib idle source, which shares
 * ownership of the queue so that it outlives the drain.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

namespace shell {

bool MainQueue::try_post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep,
                  [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  return true;
}

void MainQueue::close() {
  // Declared before the guard, so dropped tasks are destroyed after the mutex is released and
  // their destructors may use the queue.
  std::deque<std::function<void()>> dropped;
  std::lock_guard g(mu_);
  closed_ = true;
  dropped.swap(tasks_);
}

int MainQueue::drain(void* p) {
  auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard g(self.mu_);
    batch.swap(self.tasks_);
    self.scheduled_ = false;
  }
  for (auto& t : batch) {
    {
      std::lock_guard g(self.mu_);
      if (self.closed_) return G_SOURCE_REMOVE;
    }
    t();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace shell
