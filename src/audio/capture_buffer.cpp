#include "audio/capture_buffer.hpp"

#include <algorithm>
#include <new>

namespace audio {
namespace {
// Chunks kept ready for the callback (about 2.7 s of 48 kHz stereo); the audio thread refills them
// whenever it touches the buffer (every Snapshot of the partial loop), so the callback seldom has
// to allocate one itself.
constexpr size_t kSpareTarget = 16;
}  // namespace

CaptureBuffer::~CaptureBuffer() {
  free_chain(head_);
  free_chain(spares_);
}

void CaptureBuffer::free_chain(Chunk* head) {
  while (head) {
    Chunk* next = head->next;
    delete head;
    head = next;
  }
}

std::unique_lock<std::mutex> CaptureBuffer::lock_for_append() {
  if (!measure_.load(std::memory_order_relaxed)) return std::unique_lock(mu_);
  auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  int64_t prev = longest_wait_ns_.load(std::memory_order_relaxed);
  while (waited > prev && !longest_wait_ns_.compare_exchange_weak(prev, waited, std::memory_order_relaxed)) {
  }
  return lock;
}

template <class S>
void CaptureBuffer::append_impl(std::span<const S> samples) {
  if (samples.empty() || !capturing_.load()) return;

  // Make sure enough empty chunks are at hand before taking the lock, so nothing is allocated
  // while the audio thread might be waiting for it.
  const size_t needed = samples.size() / kChunkSamples + 1;
  Chunk* fresh = nullptr;
  size_t fresh_count = 0;
  for (size_t have = spare_count_.load(std::memory_order_relaxed); have + fresh_count < needed; ++fresh_count) {
    Chunk* c = new (std::nothrow) Chunk;
    if (!c) break;
    c->next = fresh;
    fresh = c;
  }
  if (fresh_count) callback_allocations_.fetch_add(fresh_count, std::memory_order_relaxed);

  auto lock = lock_for_append();
  if (fresh) {
    Chunk* last = fresh;
    while (last->next) last = last->next;
    last->next = spares_;
    spares_ = fresh;
    spare_count_.store(spare_count_.load(std::memory_order_relaxed) + fresh_count, std::memory_order_relaxed);
  }
  // Checked again under the lock: Stop, Cut and Start switch the flag while holding it, so a
  // buffer either lands wholly before the switch or wholly after it.
  if (!capturing_.load(std::memory_order_relaxed)) return;

  size_t i = 0;
  while (i < samples.size()) {
    if (!tail_ || tail_used_ == kChunkSamples) {
      Chunk* c = spares_;
      if (c) {
        spares_ = c->next;
        spare_count_.store(spare_count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      } else {
        c = new (std::nothrow) Chunk;  // only when memory ran out above
        if (!c) return;
        callback_allocations_.fetch_add(1, std::memory_order_relaxed);
      }
      c->next = nullptr;
      if (tail_) {
        tail_->next = c;
      } else {
        head_ = c;
      }
      tail_ = c;
      tail_used_ = 0;
    }
    const size_t n = std::min(kChunkSamples - tail_used_, samples.size() - i);
    float* dst = tail_->data + tail_used_;
    for (size_t j = 0; j < n; ++j) dst[j] = sample_to_f32(samples[i + j]);
    tail_used_ += n;
    total_ += n;
    i += n;
  }
}

void CaptureBuffer::append(std::span<const float> samples) { append_impl(samples); }
void CaptureBuffer::append(std::span<const int16_t> samples) { append_impl(samples); }

CaptureBuffer::Run CaptureBuffer::detach_locked() {
  Run r{head_, total_};
  head_ = tail_ = nullptr;
  tail_used_ = 0;
  total_ = 0;
  return r;
}

std::vector<float> CaptureBuffer::flatten(const Chunk* head, size_t total) {
  std::vector<float> out;
  out.reserve(total);
  size_t copied = 0;
  // Stops as soon as `total` samples are copied, before reading another `next`: the callback
  // may be linking a chunk after the one that holds the last of them right now.
  for (const Chunk* c = head; out.size() < total;) {
    const size_t n = std::min(kChunkSamples, total - out.size());
    out.insert(out.end(), c->data, c->data + n);
    if (out.size() < total) c = c->next;
    // The copy of a long recording takes a while; keep the callback supplied meanwhile.
    if (++copied % 32 == 0) top_up_spares();
  }
  return out;
}

void CaptureBuffer::top_up_spares() {
  size_t have = spare_count_.load(std::memory_order_relaxed);
  if (have >= kSpareTarget) return;
  Chunk* fresh = nullptr;
  size_t count = 0;
  for (; have + count < kSpareTarget; ++count) {
    Chunk* c = new (std::nothrow) Chunk;
    if (!c) break;
    // Touch every page here, so the real-time thread never takes the page faults.
    for (size_t i = 0; i < kChunkSamples; i += 1024) c->data[i] = 0.0f;
    c->next = fresh;
    fresh = c;
  }
  if (!fresh) return;
  Chunk* last = fresh;
  while (last->next) last = last->next;
  std::lock_guard lock(mu_);
  last->next = spares_;
  spares_ = fresh;
  spare_count_.store(spare_count_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
}

void CaptureBuffer::start() {
  Run old;
  {
    std::lock_guard lock(mu_);
    old = detach_locked();
    capturing_.store(true);
  }
  free_chain(old.head);
  top_up_spares();
}

std::vector<float> CaptureBuffer::stop() {
  Run run;
  {
    std::lock_guard lock(mu_);
    capturing_.store(false);
    run = detach_locked();
  }
  auto out = flatten(run.head, run.total);
  free_chain(run.head);
  return out;
}

std::optional<std::vector<float>> CaptureBuffer::cut() {
  Run run;
  {
    std::lock_guard lock(mu_);
    if (!capturing_.load()) return std::nullopt;
    run = detach_locked();
  }
  auto out = flatten(run.head, run.total);
  free_chain(run.head);
  top_up_spares();
  return out;
}

std::vector<float> CaptureBuffer::snapshot() {
  const Chunk* head;
  size_t total;
  {
    std::lock_guard lock(mu_);
    if (!capturing_.load()) return {};
    head = head_;
    total = total_;
  }
  // The callback only ever writes past `total` or links chunks after the last one, and only this
  // thread detaches chunks, so the prefix can be read without the lock.
  auto out = flatten(head, total);
  top_up_spares();
  return out;
}

void CaptureBuffer::reset() {
  Run old;
  {
    std::lock_guard lock(mu_);
    capturing_.store(false);
    old = detach_locked();
  }
  free_chain(old.head);
}

}  // namespace audio
