/*
 * Finds speech by feeding a detector one frame at a time and cuts the silence around it.
 * trim_silence runs a new detector over its whole input, while scan_more can stop and resume, and
 * kept_span turns such a scan into sample positions. The accessors at the end prefer the app's
 * hooks.
 */
#include "lib/voice.hpp"

#include "lib/app.hpp"
#include "lib/dictation_hooks.hpp"
#include "vad/vad.hpp"

namespace lib {

namespace {
// speech_span_with takes anything with a predict_f32; the stand-ins of tests are virtual.
struct DetectorRef {
  VoiceActivity::Detector& d;
  float predict_f32(std::span<const float> frame) { return d.predict_f32(frame); }
};
}  // namespace

SampleSpan kept_span(size_t n, const VoiceScan& scan) {
  std::optional<vad::SpeechFrames> speech;
  if (n >= kVoiceFrame && scan.first && scan.last) speech = vad::SpeechFrames{*scan.first, *scan.last};
  const vad::Span kept = vad::kept_span(n, speech);
  return {kept.start, kept.end};
}

void scan_more(VoiceActivity::Detector& detector, std::span<const float> samples, VoiceScan& scan) {
  const size_t frames = samples.size() / kVoiceFrame;
  // Resumes at the first unfed frame, because the detector's state depends on the frames before
  // it. With 1000 samples there are 3 whole frames, and the last 232 samples wait until a later
  // call brings more.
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
  vad::Span kept{0, samples.size()};
  if (samples.size() >= kVoiceFrame) {
    auto detector = voice.detector();
    DetectorRef ref{*detector};
    kept = vad::speech_span_with(ref, samples);
  }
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
  // Built on the first call that finds no hook, then shared by later ones.
  static const std::shared_ptr<VoiceActivity> trained = trained_voice_activity();
  return *trained;
}

}  // namespace lib
