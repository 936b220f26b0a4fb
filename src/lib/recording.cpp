#include "lib/recording.hpp"

#include <chrono>

#include "common/log.hpp"
#include "format/chat.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dictation_hooks.hpp"
#include "lib/events.hpp"
#include "lib/loops.hpp"
#include "lib/pipeline.hpp"
#include "lib/windows.hpp"

namespace lib {

using tindrelow::log_line;

inline constexpr const char* kNoModelText = "no model loaded — download it in the Tindrelow window";
constexpr std::chrono::seconds kMicrophonePatience{3};

namespace {

// Whether a hotkey slot holds exactly this hotkey; the slot's lock is held only for the look.
bool slot_holds(Locked<std::optional<Hotkey>>& slot, const Hotkey& hotkey) {
  auto held = slot.lock();
  return held->has_value() && **held == hotkey;
}

void on_show_key(App& app, AppState& st, bool pressed) {
  if (!pressed) {
    st.show_armed.store(true);
    return;
  }
  // A key held down repeats its key-down; only the first one after a release counts.
  if (!st.show_armed.exchange(false)) return;
  if (!st.active.load()) {
    st.active.store(true);
    show_bar(app);
    emit_mode(app, "muted");
    bar_partial(app, "muted");
    return;
  }
  if (st.recording.load()) stop_recording(app);
  st.active.store(false);
  hide_bar(app);
}

void on_dictation_key(App& app, AppState& st, bool pressed) {
  if (current_mode(app) == Mode::PushToTalk) {
    if (pressed) {
      if (st.ptt_held.load() || st.busy.load()) return;
      st.ptt_held.store(true);
      ptt_start(app);
    } else if (st.ptt_held.exchange(false)) {
      ptt_stop(app);
    }
    return;
  }
  if (!pressed) {
    st.mute_armed.store(true);
    return;
  }
  if (!st.mute_armed.exchange(false)) return;
  if (st.active.load()) {
    toggle_mute(app);
  } else if (!st.busy.load()) {
    st.active.store(true);
    show_bar(app);
    start_recording(app);
  }
}

}  // namespace

Mode current_mode(App& app) {
  auto st = app.state();
  if (!st) return Mode::Toggle;
  auto settings = st->settings.lock();
  if (settings->dictation_mode == "continuous") return Mode::Continuous;
  if (settings->dictation_mode == "push_to_talk") return Mode::PushToTalk;
  return Mode::Toggle;
}

void on_shortcut(App& app, const Hotkey& hotkey, bool pressed) {
  auto st = app.state();
  if (!st) return;
  // One slot lock at a time; the Show slot wins if both ever held the same hotkey.
  const bool is_show = slot_holds(st->show_registered, hotkey);
  const bool is_mute = slot_holds(st->mute_registered, hotkey);
  if (is_show) {
    on_show_key(app, *st, pressed);
  } else if (is_mute) {
    on_dictation_key(app, *st, pressed);
  }
}

void toggle_mute(App& app) {
  auto st = app.state();
  if (!st || !st->active.load() || st->busy.load()) return;
  if (st->recording.load()) {
    stop_recording(app);
  } else {
    start_recording(app);
  }
}

void start_recording(App& app) {
  auto st = app.state();
  if (!st) return;
  const bool loaded = st->engine.lock()->has_value();
  if (!loaded) {
    // No flag changes: a bar session the caller opened stays open to show the error.
    emit_state(app, "error", kNoModelText);
    return;
  }
  uint64_t run = 0;
  auto [started_tx, started_rx] = tindrelow::channel<tindrelow::Status>();
  {
    std::lock_guard order(st->recording_mu);
    // A second start while recording (the bar's microphone button, then the push-to-talk key)
    // would empty the capture buffer and start a second pair of loops: the first start holds.
    if (st->recording.exchange(true)) return;
    run = st->recording_run.fetch_add(1) + 1;
    st->segments.lock()->clear();
    (void)st->audio_tx.send(audio::Start{std::move(started_tx)});
  }
  // The audio thread answers at once when its stream runs, and tries to open one first when it
  // has none; without a microphone the user hears so now, not after speaking to nothing. An
  // answer slower than that (an open that hangs) lets the recording go on.
  if (auto started = started_rx.recv_timeout(kMicrophonePatience); started && !started->ok()) {
    st->recording.store(false);
    log_line("recording not started: " + started->error());
    emit_state(app, "error", started->error());
    return;
  }
  emit_state(app, "recording", "listening…");
  emit_mode(app, "listening");
  log_line("unmute -> recording start");
  bar_partial(app, "Listening…");

  bool warm = false;
  std::string model;
  {
    auto settings = st->settings.lock();
    warm = format::warm_up_wanted(settings->ai_format, settings->ai_provider, settings->language);
    model = settings->ollama_model;
  }
  if (warm) {
    const DictationHooks* hooks = hooks_of(app);
    auto warm_up = hooks && hooks->warm ? hooks->warm : std::function<void(const std::string&)>(
                                                            [](const std::string& m) { format::warm_ollama(m); });
    (void)spawn_worker(app, "warm-up", [warm_up, model] { warm_up(model); });
  }
  (void)spawn_worker(app, "partial loop", [&app, run] { partial_loop(app, run); });
  (void)spawn_worker(app, "level loop", [&app, run] { level_loop(app, run); });
}

namespace {

void stop_recording_if(App& app, std::optional<uint64_t> run) {
  auto st = app.state();
  if (!st) return;
  auto [tx, rx] = tindrelow::channel<tindrelow::Result<audio::Capture>>();
  {
    std::lock_guard order(st->recording_mu);
    if (run && st->recording_run.load() != *run) return;
    // One Stop and one final take per recording, whether the user or the auto-stop comes first.
    if (!st->recording.exchange(false)) return;
    (void)st->audio_tx.send(audio::Stop{std::move(tx)});
  }
  log_line("stop -> transcribe");
  emit_mode(app, "muted");
  transcribe_and_paste(app, std::move(rx), true);
}

}  // namespace

void stop_recording(App& app) { stop_recording_if(app, std::nullopt); }
void stop_recording(App& app, uint64_t run) { stop_recording_if(app, run); }

void ptt_start(App& app) {
  auto st = app.state();
  if (!st) return;
  // Kept: the session was open before the key went down, so the release leaves it open.
  const bool open = st->active.load();
  st->ptt_kept.store(open);
  if (!open) {
    st->active.store(true);
    show_bar(app);
  }
  start_recording(app);
}

void ptt_stop(App& app) {
  auto st = app.state();
  if (!st) return;
  stop_recording(app);
  if (!st->ptt_kept.load()) {
    st->active.store(false);
    hide_bar(app);
  }
}

void bar_mute(App& app) { toggle_mute(app); }

void bar_close(App& app) {
  auto st = app.state();
  if (!st) return;
  if (st->recording.load()) stop_recording(app);
  st->active.store(false);
  hide_bar(app);
}

}  // namespace lib
