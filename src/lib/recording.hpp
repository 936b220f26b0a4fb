#pragma once
// The recording state machine: hotkey events and the bar's two buttons open and close the bar
// session, start and stop the capture, and hand each stopped take to the pipeline. Its state is
// the session flags of AppState (active, recording, busy, the two re-arm latches, push-to-talk
// held and kept).
//
// Everything here runs on the main thread, except stop_recording, which the partial loop's
// auto-stop also calls.
#include <cstdint>

#include "lib/hotkey.hpp"

namespace lib {

class App;

// The dictation mode of the settings: "continuous" and "push_to_talk" by their exact texts,
// anything else is toggle.
enum class Mode { Toggle = 0, Continuous = 1, PushToTalk = 2 };
Mode current_mode(App& app);

void toggle_mute(App& app);
// Starts the capture and the live loops. Refused, with the error state, while no engine is
// loaded; does nothing while a recording already runs, so the audio captured so far is kept.
void start_recording(App& app);
// Stops the capture and hands the take to the pipeline; once per recording, whoever calls first.
void stop_recording(App& app);
// The same, only while recording number `run` is the one that runs (its own loops' auto-stop).
void stop_recording(App& app, uint64_t run);
void ptt_start(App& app);
void ptt_stop(App& app);

// The bar's microphone and close buttons.
void bar_mute(App& app);
void bar_close(App& app);

}  // namespace lib
