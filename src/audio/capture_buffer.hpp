#pragma once
// The samples kept since the last Start, shared by the audio thread and the capture callback.
//
// Storage is a list of fixed-size chunks rather than one growing vector, so that neither side
// ever waits on a copy that grows with the recording: the callback never reallocates (and so
// never copies what it already holds), and a snapshot holds the lock only to read where the
// data ends, then copies outside it. Chunks for the callback are prepared outside the lock.
//
// Threads: append_* runs on the capture library's real-time thread; every other member runs on
// the audio thread only (a snapshot's unlocked copy relies on that: only the audio thread ever
// detaches or frees chunks).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace audio {

// Sample conversions shared by the level and the buffer. A non-finite float becomes silence, so
// one bad sample cannot poison the level or the recording.
inline float sample_to_f32(float s) { return std::isfinite(s) ? s : 0.0f; }
// Divided by 32767 (not 32768): -32768 becomes slightly less than -1.
inline float sample_to_f32(int16_t s) { return static_cast<float>(s) / 32767.0f; }

class CaptureBuffer {
 public:
  static constexpr size_t kChunkSamples = 16384;  // 64 KiB of floats

  CaptureBuffer() = default;
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  ~CaptureBuffer();

  // --- capture callback -------------------------------------------------------------------
  // Appends the converted samples when capturing is on; does nothing otherwise.
  void append(std::span<const float> samples);
  void append(std::span<const int16_t> samples);

  // --- audio thread -----------------------------------------------------------------------
  // Empties the buffer, then turns capturing on.
  void start();
  // Turns capturing off and hands out everything kept (empty when nothing arrived).
  std::vector<float> stop();
  // Not capturing: nullopt. Otherwise hands out everything kept and goes on into an empty buffer.
  std::optional<std::vector<float>> cut();
  // A copy of what was kept so far (empty when not capturing or nothing arrived yet).
  std::vector<float> snapshot();
  // Turns capturing off and drops what was kept.
  void reset();

  bool capturing() const { return capturing_.load(); }

  // For the benchmark: records the longest time append waited for the lock.
  void measure_lock_waits(bool on) { measure_.store(on); }
  std::chrono::nanoseconds longest_lock_wait() const { return std::chrono::nanoseconds(longest_wait_ns_.load()); }
  // Chunks the callback had to allocate itself because no spare was ready.
  size_t callback_allocations() const { return callback_allocations_.load(); }

 private:
  struct Chunk {
    Chunk* next = nullptr;
    float data[kChunkSamples];
  };
  // A detached run of chunks holding `total` samples in order.
  struct Run {
    Chunk* head = nullptr;
    size_t total = 0;
  };

  template <class S>
  void append_impl(std::span<const S> samples);
  std::unique_lock<std::mutex> lock_for_append();
  Run detach_locked();
  std::vector<float> flatten(const Chunk* head, size_t total);
  static void free_chain(Chunk* head);
  void top_up_spares();

  std::mutex mu_;
  std::atomic<bool> capturing_{false};
  // guarded by mu_
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t tail_used_ = 0;
  size_t total_ = 0;
  Chunk* spares_ = nullptr;
  std::atomic<size_t> spare_count_{0};  // written under mu_, read outside it as a hint

  std::atomic<bool> measure_{false};
  std::atomic<int64_t> longest_wait_ns_{0};
  std::atomic<size_t> callback_allocations_{0};
};

}  // namespace audio
