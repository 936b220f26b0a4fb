#include "audio/capture_buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace audio {
namespace {
// Chunks kept ready for the callback (about 2.7 s of 48 kHz stereo); the audio thread refills them
// whenever it touches the buffer (every Snapshot of the partial loop), so the callback seldom has
// to allocate one itself.
constexpr size_t kSpareTarget = 16;

void free_chunks(SampleChunk* head) {
  while (head) {
    SampleChunk* next = head->next;
    delete head;
    head = next;
  }
}
}  // namespace

CaptureBuffer::CaptureBuffer() : chain_(std::make_shared<SampleChain>()) {}

CaptureBuffer::~CaptureBuffer() { free_chunks(spares_); }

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
        chain_->head = c;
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
  Run r{std::exchange(chain_, nullptr), total_};
  tail_ = nullptr;
  tail_used_ = 0;
  total_ = 0;
  return r;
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

void CaptureBuffer::convert_up_to(const Run& run, uint32_t rate, uint16_t channels) {
  if (!converter_ || converter_->rate() != rate || converter_->channels() != channels) {
    forget_conversion();
    converter_.emplace(rate, channels);
  }
  if (!convert_chunk_ && run.total > 0) convert_chunk_ = run.chain->head;
  scratch_.clear();
  // The chunks up to `run.total` were linked before that total was read under the lock, and the
  // callback only writes past it.
  while (converted_ < run.total) {
    size_t offset = converted_ - convert_chunk_start_;
    if (offset == kChunkSamples) {
      convert_chunk_ = convert_chunk_->next;
      convert_chunk_start_ += kChunkSamples;
      offset = 0;
    }
    const size_t n = std::min(kChunkSamples - offset, run.total - converted_);
    converter_->feed(std::span<const float>(convert_chunk_->data + offset, n), scratch_);
    converted_ += n;
  }
  pcm_.append(scratch_);
}

Capture CaptureBuffer::hand_out(const Run& run, uint32_t rate, uint16_t channels, bool final) {
  convert_up_to(run, rate, channels);
  if (final) {
    scratch_.clear();
    converter_->finish(scratch_);
    pcm_.append(scratch_);
  }
  Capture c{Samples(run.chain, run.total), rate, channels, pcm_.view(stretch_)};
  if (final) forget_conversion();
  return c;
}

void CaptureBuffer::forget_conversion() {
  if (converter_ || converted_ > 0) ++stretch_;
  converter_.reset();
  pcm_.clear();
  converted_ = 0;
  convert_chunk_ = nullptr;
  convert_chunk_start_ = 0;
}

void CaptureBuffer::start() {
  auto fresh = std::make_shared<SampleChain>();
  Run old;
  {
    std::lock_guard lock(mu_);
    old = detach_locked();
    chain_ = std::move(fresh);
    capturing_.store(true);
  }
  old.chain.reset();  // freed here, outside the lock, unless something still holds it
  forget_conversion();
  top_up_spares();
}

Capture CaptureBuffer::stop(uint32_t rate, uint16_t channels) {
  auto fresh = std::make_shared<SampleChain>();
  Run run;
  {
    std::lock_guard lock(mu_);
    capturing_.store(false);
    run = detach_locked();
    chain_ = std::move(fresh);
  }
  return hand_out(run, rate, channels, true);
}

std::optional<Capture> CaptureBuffer::cut(uint32_t rate, uint16_t channels) {
  auto fresh = std::make_shared<SampleChain>();
  Run run;
  {
    std::lock_guard lock(mu_);
    if (!capturing_.load()) return std::nullopt;
    run = detach_locked();
    chain_ = std::move(fresh);
  }
  Capture c = hand_out(run, rate, channels, true);
  top_up_spares();
  return c;
}

Capture CaptureBuffer::snapshot(uint32_t rate, uint16_t channels) {
  Run run;
  {
    std::lock_guard lock(mu_);
    if (!capturing_.load()) return Capture{{}, rate, channels, std::nullopt};
    run = Run{chain_, total_};
  }
  Capture c = hand_out(run, rate, channels, false);
  top_up_spares();
  return c;
}

void CaptureBuffer::reset() {
  auto fresh = std::make_shared<SampleChain>();
  Run old;
  {
    std::lock_guard lock(mu_);
    capturing_.store(false);
    old = detach_locked();
    chain_ = std::move(fresh);
  }
  old.chain.reset();
  forget_conversion();
}

}  // namespace audio
