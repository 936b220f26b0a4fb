#include "lib/loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cleanup/cleanup.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/unicode.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dictation_hooks.hpp"
#include "lib/events.hpp"
#include "lib/pipeline.hpp"
#include "lib/recording.hpp"

namespace lib {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using tindrelow::log_line;

float bar_level(float level) {
  if (std::isnan(level)) return 1.0f;
  return std::min(level * kLevelGain, 1.0f);
}

std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

void level_loop(App& app) {
  auto st = app.state();
  if (!st) return;
  Clock& clock = clock_of(app);
  for (;;) {
    clock.sleep_for(kLevelPeriod);
    if (!st->recording.load()) return;
    const float value = bar_level(st->level->load(std::memory_order_relaxed));
    emit_to_bar_listeners(app, kLevelEvent, tindrelow::format_f32(value));
  }
}

namespace {

using Engine = engine::Engine;

std::string trimmed(std::string_view text) { return std::string(tindrelow::unicode::trim(text)); }

// One recording's worth of the partial loop's state.
class PartialLoop {
 public:
  explicit PartialLoop(App& app) : app_(app), st_(app.state()), clock_(clock_of(app)), voice_(voice_of(app)) {
    auto_stop_ = st_->settings.lock()->auto_stop_silence_secs;
    mode_ = current_mode(app);
    last_partial_ = clock_.now() - kPartialPeriod;
    fresh_detector();
  }

  void run() {
    while (tick()) {
    }
  }

 private:
  // One tick; false when the loop ends.
  bool tick() {
    clock_.sleep_for(kPartialPeriod);
    if (!st_->recording.load()) return false;

    auto [tx, rx] = tindrelow::channel<std::optional<audio::Capture>>();
    if (!st_->audio_tx.send(audio::Snapshot{std::move(tx)})) return false;
    auto reply = rx.recv();
    if (!reply || !*reply) return true;  // not capturing, nothing yet, or no answer
    const std::vector<float> pcm = whisper_pcm(std::move(**reply));
    const size_t n = pcm.size();

    feed(pcm);
    if (mode_ != Mode::PushToTalk) {
      const float silence_secs = static_cast<float>(silence_) / 16000.0f;
      if (auto_stop_ > 0.0f && (heard_ || cut_) && silence_secs >= auto_stop_) {
        if (mode_ == Mode::Toggle) {
          log_line("auto-stop after " + one_decimal(silence_secs) + "s silence");
          stop_recording(app_);
          return false;
        }
        flush(silence_secs);
        return true;
      }
      if (mode_ == Mode::Toggle && heard_ && silence_secs >= kPauseCutSecs && n >= kPauseCutMinSamples) {
        return pause_cut();
      }
    }
    return rolling_partial(pcm);
  }

  // Runs the detector over the frames that arrived since the last tick. Push-to-talk takes no
  // decision from it; it runs there too so that the final take finds its audio already scanned.
  void feed(const std::vector<float>& pcm) {
    std::lock_guard lock(progress_->mu);
    auto& p = *progress_;
    const std::span<const float> all(pcm);
    while (fed_ + kVoiceFrame <= pcm.size()) {
      const auto frame = all.subspan(fed_, kVoiceFrame);
      const float prob = p.detector->predict_f32(frame);
      if (prob > kSpeechThreshold) {
        heard_ = true;
        silence_ = 0;
        ++p.scan.voiced;
        if (!p.scan.first) p.scan.first = p.scan.frames;
        p.scan.last = p.scan.frames;
      } else {
        silence_ += kVoiceFrame;
      }
      ++p.scan.frames;
      p.pcm.insert(p.pcm.end(), frame.begin(), frame.end());
      fed_ += kVoiceFrame;
    }
  }

  // A detector in its initial state, published as the scan of the audio since the last cut.
  void fresh_detector() {
    progress_ = std::make_shared<VoiceProgress>();
    progress_->detector = voice_.detector();
    *st_->voice_progress.lock() = progress_;
  }

  void reset() {
    fed_ = 0;
    silence_ = 0;
    fresh_detector();
    heard_ = false;
  }

  // Continuous mode: the utterance before the pause goes to a pipeline of its own while the
  // recording goes on.
  void flush(float silence_secs) {
    log_line("continuous: flush after " + one_decimal(silence_secs) + "s pause");
    auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
    if (st_->audio_tx.send(audio::Cut{std::move(tx)})) {
      log_line("continuous flush -> transcribe segment");
      transcribe_and_paste(app_, std::move(rx), false);
    }
    reset();
    bar_partial(app_, "Listening…");
  }

  // Toggle mode: closes the segment before the pause and decodes it now, so that the stop has
  // only the rest to decode. False when the loop ends.
  bool pause_cut() {
    auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
    if (!st_->audio_tx.send(audio::Cut{std::move(tx)})) return false;
    auto reply = rx.recv();
    if (reply && reply->ok()) {
      const std::vector<float> segment = trim_silence(voice_, whisper_pcm(std::move(reply->value())));
      if (segment.size() >= kSegmentMinSamples) {
        const std::string language = st_->settings.lock()->language;
        const TimePoint t0 = clock_.now();
        std::string text;
        {
          auto engine = st_->engine.lock();
          if (!engine->has_value()) return false;
          auto decoded = (*engine)->transcribe(segment, language);
          text = cleanup::strip_segment_hallucinations(decoded ? *decoded : std::string());
          // The segment is in the list before the engine lock goes: the pipeline's barrier on
          // the engine lock then guarantees it sees every segment of the recording.
          if (!text.empty()) st_->segments.lock()->push_back(text);
        }
        const auto ms = duration_cast<milliseconds>(clock_.now() - t0).count();
        log_line("segment closed: " + one_decimal(static_cast<double>(segment.size()) / 16000.0) + "s decoded in " +
                 std::to_string(ms) + " ms");
        if (!text.empty() && st_->recording.load()) bar_partial(app_, trimmed(text));
      }
    }
    reset();
    cut_ = true;
    return true;
  }

  // A transcript of the last seconds for the bar, spaced by the previous decode's duration so
  // that a slow machine shows fewer partials rather than a growing queue of them.
  bool rolling_partial(const std::vector<float>& pcm) {
    const size_t n = pcm.size();
    if (n < kPartialMinSamples || clock_.now() - last_partial_ < gap_) return true;
    {
      auto engine = st_->engine.lock();
      if (engine->has_value() && (*engine)->kind() == Engine::Kind::Groq) return true;
    }
    const size_t len = std::min(n, kPartialWindow);
    const std::span<const float> window(pcm.data() + (n - len), len);
    if (!st_->recording.load()) return false;
    const std::string language = st_->settings.lock()->language;
    const TimePoint t0 = clock_.now();
    std::string text;
    {
      auto engine = st_->engine.lock();
      if (!engine->has_value()) return false;
      auto decoded = (*engine)->transcribe(window, language);
      if (decoded) text = std::move(*decoded);
    }
    const TimePoint done = clock_.now();
    gap_ = done - t0;
    last_partial_ = done;
    if (gap_ > kSlowPartial) {
      log_line("slow partial decode: " + std::to_string(duration_cast<milliseconds>(gap_).count()) + " ms for " +
               one_decimal(static_cast<double>(len) / 16000.0) + "s tail");
    }
    const std::string shown = trimmed(text);
    if (st_->recording.load() && !shown.empty()) {
      bar_partial(app_, shown);
      emit_state(app_, "listening", "listening…");
    }
    return true;
  }

  App& app_;
  std::shared_ptr<AppState> st_;
  Clock& clock_;
  VoiceActivity& voice_;
  std::shared_ptr<VoiceProgress> progress_;  // holds the detector
  float auto_stop_ = 0.0f;
  Mode mode_ = Mode::Toggle;
  size_t fed_ = 0;
  size_t silence_ = 0;
  bool heard_ = false;
  bool cut_ = false;
  TimePoint last_partial_;
  Duration gap_ = kPartialPeriod;
};

}  // namespace

void partial_loop(App& app) {
  if (!app.state()) return;
  PartialLoop(app).run();
}

}  // namespace lib
