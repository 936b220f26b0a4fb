#pragma once
// What the dictation code (recording, live loops, pipeline) takes from its surroundings besides
// the desktop ports: the clock, the voice-activity detector, the chat clients of the rewrite and
// the threads it starts. The program leaves every hook empty and gets the real thing; tests and
// the headless driver fill the ones they need.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "format/format.hpp"
#include "lib/clock.hpp"
#include "lib/voice.hpp"

namespace lib {

class App;

struct DictationHooks {
  std::shared_ptr<Clock> clock;           // none: the system's steady clock
  std::shared_ptr<VoiceActivity> voice;   // none: the trained detector
  std::optional<format::ChatBackend> chat;  // none: the real chat clients
  std::function<void(const std::string& model)> warm;  // none: format::warm_ollama
  // Answers true for a thread that the system should be taken to refuse ("pipeline", "partial
  // loop", "level loop", "warm-up").
  std::function<bool(std::string_view what)> refuse_thread;
};

Clock& clock_of(App& app);
VoiceActivity& voice_of(App& app);

// Starts a detached thread paced by the app's clock; false when it could not be started (the
// reason is logged).
template <class F>
bool spawn_worker(App& app, std::string_view what, F&& body);

const DictationHooks* hooks_of(App& app);

template <class F>
bool spawn_worker(App& app, std::string_view what, F&& body) {
  const DictationHooks* hooks = hooks_of(app);
  if (hooks && hooks->refuse_thread && hooks->refuse_thread(what)) {
    tindrelow::log_line("could not start the " + std::string(what) +
                        " thread: Resource temporarily unavailable (os error 11)");
    return false;
  }
  return spawn_paced(clock_of(app), what, std::forward<F>(body));
}

}  // namespace lib
