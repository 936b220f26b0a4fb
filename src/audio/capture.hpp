#pragma once
// A block of captured audio as the audio thread hands it out, and its conversion to the 16 kHz
// mono samples that the detector and the engines take.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/samples.hpp"

namespace audio {

struct Capture {
  Capture() = default;
  Capture(Samples s, uint32_t r = 16000, uint16_t c = 1, std::optional<Pcm> p = std::nullopt)
      : samples(std::move(s)), rate(r), channels(c), pcm(std::move(p)) {}

  Samples samples;  // interleaved, nominally -1..1
  uint32_t rate = 16000;
  uint16_t channels = 1;
  // The same audio as 16 kHz mono, when the audio thread converted it as it arrived; absent for
  // a block made elsewhere.
  std::optional<Pcm> pcm;
};

// 16 kHz mono 32-bit float samples of a capture block: channels are averaged, other rates are
// resampled by linear interpolation. A block whose rate cannot be resampled (0 Hz) gives nothing.
// Always converts the whole of `samples`.
std::vector<float> to_whisper_pcm(const Capture& capture);

// to_whisper_pcm in pieces: fed the interleaved samples of one stretch of capture in as many
// pieces as they come (split anywhere, even inside a frame), it gives exactly the samples that
// to_whisper_pcm gives for the whole, each as soon as the input it depends on has arrived; the
// last few (those that lean on the final frame) come with finish().
class PcmConverter {
 public:
  PcmConverter(uint32_t rate, uint16_t channels);
  // Appends to `out` every sample that the input so far settles.
  void feed(std::span<const float> interleaved, std::vector<float>& out);
  // The input has ended: appends the rest.
  void finish(std::vector<float>& out);
  uint32_t rate() const { return rate_; }
  uint16_t channels() const { return channels_; }

 private:
  void emit(bool final, std::vector<float>& out);

  uint32_t rate_;
  uint16_t channels_;
  size_t c_;
  double ratio_;
  bool resample_;
  std::vector<float> frame_;  // the samples of a frame not yet complete
  std::vector<float> mono_;   // mono frames from base_ on, as far as later samples need them
  uint64_t base_ = 0;
  uint64_t frames_ = 0;    // mono frames so far
  uint64_t produced_ = 0;  // samples given out so far
};

}  // namespace audio
