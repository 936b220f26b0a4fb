/*
 * Lets readers walk captured audio without copying it, and keeps a contiguous store that grows by
 * moving to a larger block. A view holds its memory through a shared owner and reads either one
 * flat block or linked chunks. Its sample count, not a null link, marks where it ends.
 */
#include "audio/samples.hpp"

#include <algorithm>
#include <cstring>

namespace audio {

SampleChain::~SampleChain() {
  while (head) {
    SampleChunk* next = head->next;
    delete head;
    head = next;
  }
}

Samples::Samples(std::vector<float> samples) {
  auto owned = std::make_shared<const std::vector<float>>(std::move(samples));
  flat_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Samples::Samples(std::shared_ptr<const SampleChain> chain, size_t size) : size_(size) {
  // The head of an empty chain may be being linked by the capture callback right now.
  head_ = chain && size > 0 ? chain->head : nullptr;
  // A size without a head would send readers through a null chunk, so the view becomes empty.
  if (!head_) size_ = 0;
  owner_ = std::move(chain);
}

std::vector<float> Samples::to_vector() const {
  std::vector<float> out;
  out.reserve(size_);
  for_each_piece([&](std::span<const float> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

Samples::Iterator Samples::begin() const {
  Iterator it;
  // left_ stays 0 here, which equals end().
  if (size_ == 0) return it;
  it.left_ = size_;
  if (flat_) {
    it.p_ = flat_;
    it.piece_end_ = flat_ + size_;
  } else {
    it.chunk_ = head_;
    it.p_ = head_->data;
    it.piece_end_ = head_->data + std::min(size_, SampleChunk::kSamples);
  }
  return it;
}

Samples::Iterator& Samples::Iterator::operator++() {
  ++p_;
  --left_;
  // With 16385 samples, the step past the first chunk loads a piece of one; with 16384, left_ is 0
  // and next stays unread.
  if (p_ == piece_end_ && left_ > 0) {
    chunk_ = chunk_->next;
    p_ = chunk_->data;
    piece_end_ = p_ + std::min(left_, SampleChunk::kSamples);
  }
  return *this;
}

float Samples::operator[](size_t i) const {
  if (flat_) return flat_[i];
  const SampleChunk* c = head_;
  // Index 20000 takes one hop and reads data[3616]; i must be below size().
  for (; i >= SampleChunk::kSamples; i -= SampleChunk::kSamples) c = c->next;
  return c->data[i];
}

bool operator==(const Samples& a, const Samples& b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

void PcmStore::append(std::span<const float> samples) {
  if (samples.empty()) return;
  const size_t need = size_ + samples.size();
  if (!block_ || need > block_->capacity) {
    // Doubling keeps the copies rare (a few over an hour); views of the old block keep it alive.
    // Fresh pages are touched only as samples land in them.
    size_t capacity = block_ ? block_->capacity * 2 : size_t{16000} * 60;
    // One append can outgrow the doubling: a full block of 960000 plus 1000000 samples needs
    // 1960000, not 1920000.
    capacity = std::max(capacity, need);
    auto grown = std::make_shared<Block>();
    grown->data = std::make_unique_for_overwrite<float[]>(capacity);
    grown->capacity = capacity;
    if (size_) std::memcpy(grown->data.get(), block_->data.get(), size_ * sizeof(float));
    block_ = std::move(grown);
  }
  // Writing starts past the samples that earlier views cover, so their contents stay unchanged.
  std::memcpy(block_->data.get() + size_, samples.data(), samples.size() * sizeof(float));
  size_ = need;
}

Pcm PcmStore::view(uint64_t stretch) const {
  if (!block_) return Pcm{nullptr, 0, stretch};
  // The pointer aims at the samples but shares ownership of the whole Block, so it survives growth
  // and clear().
  return Pcm{std::shared_ptr<const float>(block_, block_->data.get()), size_, stretch};
}

void PcmStore::clear() {
  block_.reset();
  size_ = 0;
}

}  // namespace audio
