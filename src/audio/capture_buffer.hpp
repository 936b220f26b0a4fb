#pragma once
// The samples kept since the last Start, shared by the audio thread and the capture callback,
// together with their 16 kHz mono form.
//
// Storage is a list of fixed-size chunks rather than one growing vector, so that neither side
// ever waits on a copy that grows with the recording: the callback never reallocates (and so
// never copies what it already holds), and what the audio thread hands out shares the chunks
// instead of copying them. Chunks for the callback are prepared outside the lock.
//
// The 16 kHz form is made on the audio thread, a piece at a time: whenever it hands something
// out it converts only what arrived since the last time, carrying the converter's state on, so
// a recording is converted once whatever its length, and a Stop or Cut finds nearly all of it
// converted already.
//
// Threads: append_* runs on the capture library's real-time thread; every other member runs on
// the audio thread only (reading chunks outside the lock relies on that: only the audio thread
// ever detaches chunks, and a chain is freed only once nothing holds it).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.hpp"
#include "audio/samples.hpp"

namespace audio {

// Sample conversions shared by the level and the buffer. A non-finite float becomes silence, so
// one bad sample cannot poison the level or the recording.
inline float sample_to_f32(float s) { return std::isfinite(s) ? s : 0.0f; }
// Divided by 32767 (not 32768): -32768 becomes slightly less than -1.
inline float sample_to_f32(int16_t s) { return static_cast<float>(s) / 32767.0f; }

class CaptureBuffer {
 public:
  static constexpr size_t kChunkSamples = SampleChunk::kSamples;

  CaptureBuffer();
  CaptureBuffer(const CaptureBuffer&) = delete;
  CaptureBuffer& operator=(const CaptureBuffer&) = delete;
  ~CaptureBuffer();

  // --- capture callback -------------------------------------------------------------------
  // Appends the converted samples when capturing is on; does nothing otherwise.
  void append(std::span<const float> samples);
  void append(std::span<const int16_t> samples);

  // --- audio thread -----------------------------------------------------------------------
  // `rate` and `channels` below are those of the stream that fills the buffer; what is handed
  // out carries them, and its 16 kHz form is made with them.
  // Empties the buffer, then turns capturing on.
  void start();
  // Turns capturing off and hands out everything kept (no samples when nothing arrived).
  Capture stop(uint32_t rate, uint16_t channels);
  // Not capturing: nullopt. Otherwise hands out everything kept and goes on into an empty buffer.
  std::optional<Capture> cut(uint32_t rate, uint16_t channels);
  // What was kept so far, shared (no samples when not capturing or nothing arrived yet).
  Capture snapshot(uint32_t rate, uint16_t channels);
  // Turns capturing off and drops what was kept.
  void reset();

  bool capturing() const { return capturing_.load(); }

  // For the benchmark: records the longest time append waited for the lock.
  void measure_lock_waits(bool on) { measure_.store(on); }
  std::chrono::nanoseconds longest_lock_wait() const { return std::chrono::nanoseconds(longest_wait_ns_.load()); }
  // Chunks the callback had to allocate itself because no spare was ready.
  size_t callback_allocations() const { return callback_allocations_.load(); }

 private:
  using Chunk = SampleChunk;
  // A detached stretch: its chain and how many samples it holds.
  struct Run {
    std::shared_ptr<SampleChain> chain;
    size_t total = 0;
  };

  template <class S>
  void append_impl(std::span<const S> samples);
  std::unique_lock<std::mutex> lock_for_append();
  Run detach_locked();
  void top_up_spares();
  // Converts the samples [converted_, total) of the current stretch to 16 kHz.
  void convert_up_to(const Run& run, uint32_t rate, uint16_t channels);
  Capture hand_out(const Run& run, uint32_t rate, uint16_t channels, bool final);
  void forget_conversion();

  std::mutex mu_;
  std::atomic<bool> capturing_{false};
  // guarded by mu_
  std::shared_ptr<SampleChain> chain_;
  Chunk* tail_ = nullptr;
  size_t tail_used_ = 0;
  size_t total_ = 0;
  Chunk* spares_ = nullptr;
  std::atomic<size_t> spare_count_{0};  // written under mu_, read outside it as a hint

  // audio thread only: the 16 kHz form of the current stretch
  std::optional<PcmConverter> converter_;
  PcmStore pcm_;
  size_t converted_ = 0;               // raw samples converted so far
  const Chunk* convert_chunk_ = nullptr;  // the chunk that holds sample converted_ (or the last one)
  size_t convert_chunk_start_ = 0;     // index of its first sample
  uint64_t stretch_ = 1;
  std::vector<float> scratch_;

  std::atomic<bool> measure_{false};
  std::atomic<int64_t> longest_wait_ns_{0};
  std::atomic<size_t> callback_allocations_{0};
};

}  // namespace audio
