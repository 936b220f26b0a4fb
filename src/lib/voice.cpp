#include "lib/voice.hpp"

#include "lib/app.hpp"
#include "lib/dictation_hooks.hpp"

namespace lib {

namespace {
// Audio kept around the speech by the silence trim: 12 frames (192 ms) before the first voiced
// frame, 8 frames (128 ms) after the last one.
constexpr size_t kLeadFrames = 12;
constexpr size_t kTailFrames = 8;
}  // namespace

SampleSpan kept_span(size_t n, const VoiceScan& scan) {
  if (n < kVoiceFrame || !scan.first || !scan.last) return {0, n};
  const size_t frames = n / kVoiceFrame;
  const size_t start = *scan.first > kLeadFrames ? (*scan.first - kLeadFrames) * kVoiceFrame : 0;
  const size_t end = *scan.last + kTailFrames + 1 < frames ? (*scan.last + kTailFrames + 1) * kVoiceFrame : n;
  return {start, end};
}

void scan_more(VoiceActivity::Detector& detector, std::span<const float> samples, VoiceScan& scan) {
  const size_t frames = samples.size() / kVoiceFrame;
  for (size_t f = scan.frames; f < frames; ++f) {
    const float p = detector.predict_f32(samples.subspan(f * kVoiceFrame, kVoiceFrame));
    if (p > kSpeechThreshold) {
      ++scan.voiced;
      if (!scan.first) scan.first = f;
      scan.last = f;
    }
  }
  if (frames > scan.frames) scan.frames = frames;
}

std::vector<float> trim_silence(VoiceActivity& voice, std::span<const float> samples) {
  VoiceScan scan;
  if (samples.size() >= kVoiceFrame) {
    auto detector = voice.detector();
    scan_more(*detector, samples, scan);
  }
  const SampleSpan kept = kept_span(samples.size(), scan);
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(kept.start),
                            samples.begin() + static_cast<std::ptrdiff_t>(kept.end));
}

const DictationHooks* hooks_of(App& app) { return app.ports().dictation.get(); }

Clock& clock_of(App& app) {
  const DictationHooks* hooks = hooks_of(app);
  return hooks && hooks->clock ? *hooks->clock : system_clock();
}

VoiceActivity& voice_of(App& app) {
  const DictationHooks* hooks = hooks_of(app);
  if (hooks && hooks->voice) return *hooks->voice;
  static const std::shared_ptr<VoiceActivity> trained = trained_voice_activity();
  return *trained;
}

}  // namespace lib
