#include "lib/pipeline.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "cleanup/chars.hpp"
#include "cleanup/cleanup.hpp"
#include "common/log.hpp"
#include "format/directive.hpp"
#include "format/format.hpp"
#include "history/history.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dictation_hooks.hpp"
#include "lib/events.hpp"
#include "lib/paste.hpp"

namespace lib {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using tindrelow::log_line;

size_t char_count(std::string_view text) { return cleanup::chars::count(text); }

WhisperPcm::WhisperPcm(audio::Capture capture) : capture_(std::move(capture)) {
  if (capture_.pcm) {
    samples_ = capture_.pcm->span();
    stretch_ = capture_.pcm->stretch;
  } else {
    converted_ = audio::to_whisper_pcm(capture_);
    samples_ = converted_;
  }
}

std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const cleanup::chars::Char c = cleanup::chars::at(text, i);
    char buf[16];
    if (!c.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
    } else if (c.cp == U'"') {
      out += "\\\"";
    } else if (c.cp == U'\\') {
      out += "\\\\";
    } else if (c.cp == U'\n') {
      out += "\\n";
    } else if (c.cp == U'\r') {
      out += "\\r";
    } else if (c.cp == U'\t') {
      out += "\\t";
    } else if (c.cp == 0) {
      out += "\\0";
    } else if (c.cp < 0x20 || c.cp == 0x7f || (c.cp >= 0x80 && c.cp < 0xa0)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  out += "\"";
  return out;
}

namespace {

// The ten settings a take works with, copied once when it begins.
struct TakeSettings {
  std::string language;
  bool cleanup = true;
  config::PairList dictionary;
  config::PairList snippets;
  bool ai_format = false;
  std::string ai_provider;
  std::string ollama_model;
  std::string groq_api_key;
  config::PairList app_styles;
  config::PairList custom_styles;
};

TakeSettings snapshot(AppState& st) {
  auto s = st.settings.lock();
  return TakeSettings{s->language,     s->cleanup,      s->dictionary,   s->snippets,   s->ai_format,
                      s->ai_provider,  s->ollama_model, s->groq_api_key, s->app_styles, s->custom_styles};
}

// The outcome of the audio after the last cut: a text (perhaps empty), or why there is none.
struct Remainder {
  std::optional<std::string> text;
  std::string error;
  // The take could not be had at all (no audio reply, no engine). With segments decoded during
  // pauses these are still pasted, and the error is shown afterwards so the user knows the end
  // of the dictation is missing.
  bool show_error = false;

  static Remainder of(std::string t) { return {std::move(t), {}, false}; }
  static Remainder unavailable(std::string why, bool show = false) { return {std::nullopt, std::move(why), show}; }
};

class Take {
 public:
  Take(App& app, AppState& st, bool final_take)
      : app_(app), st_(st), final_(final_take), clock_(clock_of(app)), started_(clock_.now()) {}

  void run(CaptureReply reply) {
    settings_ = snapshot(st_);
    Remainder rest = remainder(reply);

    // Barrier: a pause decode holds the engine lock until its segment is in the list, so once
    // the lock has been had no segment of this recording is still on its way.
    { auto barrier = st_.engine.lock(); }
    std::vector<std::string> parts = std::exchange(*st_.segments.lock(), {});

    if (!rest.text) {
      if (parts.empty()) return error_end(rest.error);
      log_line("remainder unavailable (" + rest.error + "); pasting closed segments");
    } else if (!rest.text->empty()) {
      parts.push_back(std::move(*rest.text));
    }

    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text += ' ';
      text += parts[i];
    }
    text = text_stage(text);
    if (settings_.ai_format && settings_.language == "en" && final_ && !text.empty()) text = rewrite(std::move(text));

    const auto ms = duration_cast<milliseconds>(clock_.now() - started_).count();
    log_line("stop -> " + std::to_string(char_count(text)) + " chars pasted after " + std::to_string(ms) +
             " ms (final decode only; segments pre-decoded during pauses)");
    bool paste_failed = false;
    if (text.empty()) {
      log_line("transcription empty");
      emit_state(app_, "idle", "(nothing recognized)");
    } else {
      paste_failed = !deliver(text);
    }
    if (rest.show_error) {
      // After the paste, so that it is what the bar shows last; a failed paste's hint to paste by
      // hand matters more and stays.
      log_line("error: " + rest.error);
      if (!paste_failed) emit_state(app_, "error", rest.error);
    }
  }

 private:
  Remainder remainder(CaptureReply& reply) {
    auto got = recv_within(clock_, reply, kCaptureWait);
    if (!got) return Remainder::unavailable(kCaptureTimeoutText, true);
    if (!got->ok()) return Remainder::unavailable(got->error());

    // Kept to the end of the take: letting go of a long take's audio takes a moment, which is
    // better spent after the paste than before it.
    const WhisperPcm& whisper = audio_.emplace(std::move(got->value()));
    const std::span<const float> pcm = whisper.samples();
    const size_t n = pcm.size();
    const VoiceScan scan = voice_scan(pcm, whisper.stretch());
    if (n >= kVoiceCheckMinSamples && scan.voiced == 0) {
      log_line("remainder has no voiced frames — skipping decode");
      return Remainder::of("");
    }
    const SampleSpan kept = kept_span(n, scan);
    if (kept.size() < kDecodeMinSamples) return Remainder::of("");

    tindrelow::Result<std::string> decoded = tindrelow::err("");
    {
      auto engine = st_.engine.lock();
      if (!engine->has_value()) return Remainder::unavailable(kEngineMissingText, true);
      decoded = (*engine)->transcribe(pcm.subspan(kept.start, kept.size()), settings_.language);
    }
    if (!decoded) return Remainder::unavailable(decoded.error());
    // Without a single voiced frame (a short remainder) the engine's text is most likely one of
    // the words models invent over silence.
    if (scan.voiced == 0) return Remainder::of(cleanup::strip_segment_hallucinations(*decoded));
    return Remainder::of(std::move(*decoded));
  }

  // What a fresh detector finds in every whole frame. The same scan gives the voice check and
  // the span that the silence trim keeps (the trim's own fresh detector would see the same
  // frames in the same order). A final take carries on the partial loop's scan when that loop
  // fed its detector the start of this very stretch of capture: a fresh detector over the same
  // samples would come to the same state, so only the rest is fed here.
  VoiceScan voice_scan(std::span<const float> pcm, uint64_t stretch) {
    VoiceScan scan;
    std::unique_ptr<VoiceActivity::Detector> detector;
    if (final_) {
      if (auto progress = std::exchange(*st_.voice_progress.lock(), nullptr)) {
        std::lock_guard lock(progress->mu);
        if (progress->detector && stretch != 0 && progress->stretch == stretch &&
            progress->scan.frames * kVoiceFrame <= pcm.size()) {
          detector = progress->detector->clone();
          scan = progress->scan;
        }
      }
    }
    if (pcm.size() < kVoiceFrame) return {};
    if (!detector) {
      detector = voice_of(app_).detector();
      scan = {};
    }
    scan_more(*detector, pcm, scan);
    return scan;
  }

  std::string text_stage(const std::string& joined) const {
    std::string text = cleanup::strip_hallucinations(joined);
    if (settings_.cleanup) text = cleanup::clean(text, settings_.dictionary);
    text = cleanup::apply_commands(text);
    return cleanup::apply_snippets(text, settings_.snippets);
  }

  std::optional<FrontApp> frontmost() const {
    if (!app_.ports().frontmost) return std::nullopt;
    return app_.ports().frontmost->query();
  }

  std::string rewrite(std::string text) {
    std::string source = text;
    std::optional<std::string> instruction;
    bool rewrites_last = false;
    if (auto directive = format::detect_directive(text)) {
      if (const auto* standalone = std::get_if<format::Standalone>(&*directive)) {
        std::optional<std::string> last = *st_.last_take.lock();
        if (!last) {
          log_line("standalone directive with no stored take; pasting raw");
          emit_state(app_, "info", "No previous dictation to rewrite — pasted as spoken");
        } else {
          source = std::move(*last);
          instruction = standalone->instruction;
          rewrites_last = true;
        }
      } else if (const auto* in_line = std::get_if<format::Inline>(&*directive)) {
        source = in_line->dictation;
        instruction = in_line->instruction;
      }
    }
    const std::optional<FrontApp> front = frontmost();
    const std::string style = format::resolve_style(front ? front->name : "", front ? front->title : "",
                                                    settings_.app_styles);
    if (style == "default" && !instruction) return text;

    emit_state(app_, "transcribing", rewrites_last ? "rewriting last take…" : "formatting…");
    std::optional<std::string_view> said;
    if (instruction) said = *instruction;
    const DictationHooks* hooks = hooks_of(app_);
    auto result = hooks && hooks->chat
                      ? format::format_text(*hooks->chat, settings_.ai_provider, settings_.ollama_model,
                                            settings_.groq_api_key, style, said, source, settings_.custom_styles)
                      : format::format_text(settings_.ai_provider, settings_.ollama_model, settings_.groq_api_key,
                                            style, said, source, settings_.custom_styles);
    if (result) return std::move(*result);
    log_line("ai-format skipped (" + result.error() + "); pasting raw");
    emit_state(app_, "transcribing", "AI formatting unavailable — pasting as heard");
    return text;
  }

  // False when the paste failed.
  bool deliver(const std::string& text) {
    *st_.last_take.lock() = text;
    const std::optional<FrontApp> front = frontmost();
    history::record(st_.data_dir, text, front ? front->name : "");
    emit_to_bar_listeners(app_, kHasLastEvent, "true");
    log_line("recognized: " + quoted_for_log(text) + " -> pasting");
    emit_state(app_, "pasting", "typing…");
    auto pasted = paste_or_leave_on_clipboard(app_, text);
    if (pasted) {
      emit_state(app_, "idle", pasted_text(*pasted));
      return true;
    }
    log_line("paste failed: " + pasted.error());
    emit_state(app_, "error", kPasteFailedText);
    return false;
  }

  void error_end(const std::string& message) {
    log_line("error: " + message);
    emit_state(app_, "error", message);
  }

  App& app_;
  AppState& st_;
  const bool final_;
  Clock& clock_;
  const TimePoint started_;
  TakeSettings settings_;
  std::optional<WhisperPcm> audio_;
};

}  // namespace

void run_pipeline(App& app, CaptureReply reply, bool final_take) {
  auto st = app.state();
  if (!st) return;
  // Whatever road the take takes, a final one clears busy as its last act: otherwise no
  // dictation could ever start again.
  struct ClearBusy {
    AppState& st;
    bool final_take;
    ~ClearBusy() {
      if (final_take) st.busy.store(false);
    }
  } clear_busy{*st, final_take};
  try {
    Take(app, *st, final_take).run(std::move(reply));
  } catch (const std::exception& e) {
    log_line(std::string("error: ") + e.what());
    emit_state(app, "error", e.what());
  }
}

void transcribe_and_paste(App& app, CaptureReply reply, bool final_take) {
  auto st = app.state();
  if (!st) return;
  if (final_take) st->busy.exchange(true);
  emit_state(app, "transcribing", "");
  const bool started = spawn_worker(app, "pipeline", [&app, reply = std::move(reply), final_take]() mutable {
    run_pipeline(app, std::move(reply), final_take);
  });
  if (!started) {
    const std::string message = "could not start the transcription";
    log_line("error: " + message);
    emit_state(app, "error", message);
    if (final_take) st->busy.store(false);
  }
}

}  // namespace lib
