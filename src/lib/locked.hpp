#pragma once
// A value behind a mutex of its own: the only way to reach it is through a guard.
#include <mutex>
#include <utility>

namespace lib {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mu_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

  // A copy taken under the lock.
  T snapshot() {
    std::lock_guard g(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace lib
