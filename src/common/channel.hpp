#pragma once
// Unbounded multi-producer channel. The receiver sees the end of the channel once every sender
// is gone; a send to a channel whose receiver is gone fails quietly. A channel used for exactly
// one message serves as a one-shot reply channel.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tindrelow {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A sender that does not hold the channel open: what it sends arrives only while some Sender is
// still there. For a party that must be able to wake the receiver without keeping it alive.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive || s_->senders == 0) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next message; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

  // As recv, but gives up after the timeout (nullopt as well).
  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop();
  }

  // A sender of this channel that does not count as one (see WeakSender).
  WeakSender<T> weak_sender() const { return WeakSender<T>(s_); }

  // True once every sender is gone and nothing is left to receive.
  bool disconnected() {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

 private:
  // GCC 12 wrongly reports a moved-from optional inside T as used uninitialized here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> pop() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tindrelow
