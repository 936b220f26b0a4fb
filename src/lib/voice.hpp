#pragma once
// Voice activity as the dictation code uses it: fresh detectors fed 256-sample frames of 16 kHz
// mono audio, and the silence trim of a finished stretch of audio. The program uses the trained
// detector; tests may put in a stand-in of the same shape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace lib {

inline constexpr size_t kVoiceFrame = 256;
// A frame is speech when its probability is strictly above this (a NaN never is).
inline constexpr float kSpeechThreshold = 0.5f;

class VoiceActivity {
 public:
  class Detector {
   public:
    virtual ~Detector() = default;
    // The speech probability of the next frame; -1 for a frame that is not 256 samples long.
    virtual float predict_f32(std::span<const float> frame) = 0;
    // A detector in exactly this state, so that a scan can be carried on from here.
    virtual std::unique_ptr<Detector> clone() const = 0;
  };
  virtual ~VoiceActivity() = default;
  // A detector in its initial state.
  virtual std::unique_ptr<Detector> detector() = 0;
};

// The trained detector of the voice_activity module.
std::shared_ptr<VoiceActivity> trained_voice_activity();

// What a fresh detector finds in the whole frames of some audio, in order.
struct VoiceScan {
  size_t frames = 0;  // whole frames fed
  size_t voiced = 0;  // frames above the threshold
  std::optional<size_t> first, last;  // first and last voiced frame
};

// The span that the silence trim keeps of n samples with this scan: from 12 frames before the
// first voiced frame (or the start) to 8 frames after the last one, or to the end of the input
// when that reaches the last whole frame; everything when no frame is voiced.
struct SampleSpan {
  size_t start = 0, end = 0;
  size_t size() const { return end - start; }
  bool operator==(const SampleSpan&) const = default;
};
SampleSpan kept_span(size_t n, const VoiceScan& scan);

// What the partial loop's detector has found so far in the audio since the last cut: a fresh
// detector fed the first scan.frames frames of that stretch of capture is in the state of
// `detector` and finds `scan`. The audio thread names each stretch (audio::Pcm::stretch), and a
// stretch only ever grows at its end, so a final take whose audio is the same stretch begins
// with exactly those samples and carries the scan on from here instead of running a fresh
// detector over the whole take again.
struct VoiceProgress {
  std::mutex mu;  // held while the loop feeds and while a take copies
  uint64_t stretch = 0;  // 0: the frames fed are not known to be one stretch's
  VoiceScan scan;
  std::unique_ptr<VoiceActivity::Detector> detector;
};

// Feeds frames [scan.frames, n / 256) of the samples to the detector and adds them to the scan.
void scan_more(VoiceActivity::Detector& detector, std::span<const float> samples, VoiceScan& scan);

// The silence trim: a copy of the kept span, found with a fresh detector.
std::vector<float> trim_silence(VoiceActivity& voice, std::span<const float> samples);

}  // namespace lib
