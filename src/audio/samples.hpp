#pragma once
// Captured audio that is shared rather than copied.
//
// Samples: interleaved samples at the device's rate, either a block of their own (read from a
// file, built by hand) or the first n samples of a stretch of the capture buffer's chunks. Those
// n samples never change once written, so a view can be read on any thread while the capture
// callback goes on appending after them.
//
// Pcm: the same audio as 16 kHz mono, converted by the audio thread as it arrived, in one
// contiguous store that only grows at its end; a view is its first n samples.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace audio {

// One chunk of the capture buffer; the chunks of one stretch of capture are linked in order.
struct SampleChunk {
  static constexpr size_t kSamples = 16384;  // 64 KiB of floats
  SampleChunk* next = nullptr;
  float data[kSamples];
};

// Owns a run of linked chunks and frees them once nothing holds it any more.
struct SampleChain {
  SampleChunk* head = nullptr;
  SampleChain() = default;
  SampleChain(const SampleChain&) = delete;
  SampleChain& operator=(const SampleChain&) = delete;
  ~SampleChain();
};

class Samples {
 public:
  Samples() = default;
  Samples(std::vector<float> samples);  // NOLINT: a vector is a block of samples
  Samples(std::initializer_list<float> samples) : Samples(std::vector<float>(samples)) {}
  // The first `size` samples of a chain (which must hold that many).
  Samples(std::shared_ptr<const SampleChain> chain, size_t size);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(std::span<const float>) with the samples in order, piece by piece.
  template <class F>
  void for_each_piece(F&& f) const {
    if (flat_) {
      if (size_) f(std::span<const float>(flat_, size_));
      return;
    }
    size_t left = size_;
    // `next` is read only when more samples are wanted: the capture callback may be linking
    // a chunk after the one that holds the last of them right now.
    for (const SampleChunk* c = head_; left > 0; c = c->next) {
      const size_t n = left < SampleChunk::kSamples ? left : SampleChunk::kSamples;
      f(std::span<const float>(c->data, n));
      left -= n;
      if (left == 0) break;
    }
  }

  std::vector<float> to_vector() const;
  // The samples as one contiguous span when they are one block; empty for chained ones.
  std::span<const float> contiguous() const { return flat_ ? std::span<const float>(flat_, size_) : std::span<const float>(); }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = const float&;
    Iterator() = default;
    reference operator*() const { return *p_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return left_ == o.left_; }

   private:
    friend class Samples;
    const float* p_ = nullptr;
    const float* piece_end_ = nullptr;
    const SampleChunk* chunk_ = nullptr;
    size_t left_ = 0;  // samples from here to the end
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = float;

  Iterator begin() const;
  Iterator end() const { return Iterator(); }
  float operator[](size_t i) const;  // walks the chunks: for checks, not for loops
  float front() const { return *begin(); }

  friend bool operator==(const Samples& a, const Samples& b);

 private:
  std::shared_ptr<const void> owner_;
  const float* flat_ = nullptr;
  const SampleChunk* head_ = nullptr;
  size_t size_ = 0;
};

// A view of the 16 kHz mono form of a stretch of capture (the audio since a Start or a Cut).
struct Pcm {
  std::shared_ptr<const float> data;
  size_t size = 0;
  // Names the stretch: two views with the same number show the same samples, one a prefix of
  // the other.
  uint64_t stretch = 0;
  std::span<const float> span() const { return {data.get(), size}; }
};

// The growing 16 kHz store of one stretch. Written by one thread; views handed out keep the
// block they point into alive, and a block is never written below the size of a view of it.
class PcmStore {
 public:
  void append(std::span<const float> samples);
  Pcm view(uint64_t stretch) const;
  size_t size() const { return size_; }
  // Forgets the samples (views already handed out keep theirs).
  void clear();

 private:
  struct Block {
    std::unique_ptr<float[]> data;
    size_t capacity = 0;
  };
  std::shared_ptr<Block> block_;
  size_t size_ = 0;
};

}  // namespace audio
