#include "lib/loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>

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

void level_loop(App& app, uint64_t run) {
  auto st = app.state();
  if (!st) return;
  Clock& clock = clock_of(app);
  for (;;) {
    clock.sleep_for(kLevelPeriod);
    if (!st->recording.load() || st->recording_run.load() != run) return;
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
  PartialLoop(App& app, uint64_t run)
      : app_(app), st_(app.state()), clock_(clock_of(app)), voice_(voice_of(app)), run_(run) {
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
  // Whether this loop's recording is still the latest one started (it may have stopped).
  bool current() const { return st_->recording_run.load() == run_; }
  bool mine() const { return st_->recording.load() && current(); }

  // Sends an audio command while this loop's recording still runs, in order with the Start and
  // Stop of recordings. Not sent: nullopt when the recording is over, false when the audio
  // command channel is closed.
  template <class Cmd>
  std::optional<bool> send_while_mine(Cmd cmd) {
    std::lock_guard order(st_->recording_mu);
    if (!current()) return std::nullopt;
    return st_->audio_tx.send(std::move(cmd));
  }

  // One tick; false when the loop ends.
  bool tick() {
    clock_.sleep_for(kPartialPeriod);
    if (!mine()) return false;

    auto [tx, rx] = tindrelow::channel<std::optional<audio::Capture>>();
    if (send_while_mine(audio::Snapshot{std::move(tx)}) != true) return false;
    auto reply = rx.recv();
    if (!current()) return false;        // a later recording runs: this one's audio is gone
    if (!reply || !*reply) return true;  // not capturing, nothing yet, or no answer
    const WhisperPcm whisper(std::move(**reply));
    const std::span<const float> pcm = whisper.samples();
    const size_t n = pcm.size();

    feed(pcm, whisper.stretch());
    if (mode_ != Mode::PushToTalk) {
      const float silence_secs = static_cast<float>(silence_) / 16000.0f;
      if (auto_stop_ > 0.0f && (heard_ || cut_) && silence_secs >= auto_stop_) {
        if (mode_ == Mode::Toggle) {
          log_line("auto-stop after " + one_decimal(silence_secs) + "s silence");
          stop_recording(app_, run_);
          return false;
        }
        return flush(silence_secs);
      }
      if (mode_ == Mode::Toggle && heard_ && silence_secs >= kPauseCutSecs && n >= kPauseCutMinSamples) {
        return pause_cut();
      }
    }
    return rolling_partial(pcm);
  }

  // Runs the detector over the frames that arrived since the last tick. Push-to-talk takes no
  // decision from it; it runs there too so that the final take finds its audio already scanned.
  void feed(std::span<const float> all, uint64_t stretch) {
    std::lock_guard lock(progress_->mu);
    auto& p = *progress_;
    // Frames fed from another stretch than this one (the audio thread's buffer was emptied
    // under the loop) cannot be carried on by the final take.
    if (p.stretch != stretch) p.stretch = fed_ == 0 ? stretch : 0;
    while (fed_ + kVoiceFrame <= all.size()) {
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
      fed_ += kVoiceFrame;
    }
  }

  // A detector in its initial state, published as the scan of the audio since the last cut.
  void fresh_detector() {
    progress_ = std::make_shared<VoiceProgress>();
    progress_->detector = voice_.detector();
    if (current()) *st_->voice_progress.lock() = progress_;
  }

  void reset() {
    fed_ = 0;
    silence_ = 0;
    fresh_detector();
    heard_ = false;
  }

  // Continuous mode: the utterance before the pause goes to a pipeline of its own while the
  // recording goes on. False when the loop ends.
  bool flush(float silence_secs) {
    log_line("continuous: flush after " + one_decimal(silence_secs) + "s pause");
    auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
    const auto sent = send_while_mine(audio::Cut{std::move(tx)});
    if (!sent) return false;
    if (*sent) {
      log_line("continuous flush -> transcribe segment");
      transcribe_and_paste(app_, std::move(rx), false);
    }
    reset();
    bar_partial(app_, "Listening…");
    return true;
  }

  // Toggle mode: closes the segment before the pause and decodes it now, so that the stop has
  // only the rest to decode. False when the loop ends.
  bool pause_cut() {
    auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
    if (send_while_mine(audio::Cut{std::move(tx)}) != true) return false;
    auto reply = rx.recv();
    if (!current()) return false;
    if (reply && reply->ok()) {
      const std::vector<float> segment = trim_silence(voice_, WhisperPcm(std::move(reply->value())).samples());
      if (segment.size() >= kSegmentMinSamples) {
        const std::string language = st_->settings.lock()->language;
        const TimePoint t0 = clock_.now();
        std::string text;
        {
          auto engine = st_->engine.lock();
          if (!engine->has_value()) return false;
          auto decoded = (*engine)->transcribe(segment, language);
          // A later recording started meanwhile: the segment is not that one's.
          if (!current()) return false;
          text = cleanup::strip_segment_hallucinations(decoded ? *decoded : std::string());
          // The segment is in the list before the engine lock goes: the pipeline's barrier on
          // the engine lock then guarantees it sees every segment of the recording.
          if (!text.empty()) st_->segments.lock()->push_back(text);
        }
        const auto ms = duration_cast<milliseconds>(clock_.now() - t0).count();
        log_line("segment closed: " + one_decimal(static_cast<double>(segment.size()) / 16000.0) + "s decoded in " +
                 std::to_string(ms) + " ms");
        if (!text.empty() && mine()) bar_partial(app_, trimmed(text));
      }
    }
    reset();
    cut_ = true;
    return true;
  }

  // A transcript of the last seconds for the bar, spaced by the previous decode's duration so
  // that a slow machine shows fewer partials rather than a growing queue of them.
  bool rolling_partial(std::span<const float> pcm) {
    const size_t n = pcm.size();
    if (n < kPartialMinSamples || clock_.now() - last_partial_ < gap_) return true;
    {
      auto engine = st_->engine.lock();
      if (engine->has_value() && (*engine)->kind() == Engine::Kind::Groq) return true;
    }
    const size_t len = std::min(n, kPartialWindow);
    const std::span<const float> window = pcm.subspan(n - len, len);
    if (!mine()) return false;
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
    if (mine() && !shown.empty()) {
      bar_partial(app_, shown);
      emit_state(app_, "listening", "listening…");
    }
    return true;
  }

  App& app_;
  std::shared_ptr<AppState> st_;
  Clock& clock_;
  VoiceActivity& voice_;
  const uint64_t run_;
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

void partial_loop(App& app, uint64_t run) {
  if (!app.state()) return;
  PartialLoop(app, run).run();
}

}  // namespace lib
