#pragma once
// The application state: one instance per process, registered with the shell at setup and
// reachable from every handler and worker through the application handle. Composite fields sit
// behind their own mutex; the session flags are sequentially consistent atomic booleans.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "config/settings.hpp"
#include "engine/engine.hpp"
#include "lib/hotkey.hpp"
#include "lib/locked.hpp"
#include "lib/voice.hpp"

namespace lib {

struct AppState {
  AppState(tindrelow::Sender<audio::Cmd> tx, std::filesystem::path dir, audio::LevelCell level_cell,
           config::Settings loaded)
      : audio_tx(std::move(tx)), data_dir(std::move(dir)), level(std::move(level_cell)), settings(std::move(loaded)) {}

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const tindrelow::Sender<audio::Cmd> audio_tx;  // a failed send is ignored
  const std::filesystem::path data_dir;
  const audio::LevelCell level;  // written by the capture side without a lock
  Locked<std::optional<engine::Engine>> engine;
  // Engine loads and reroutes are numbered when they read the settings; the slot remembers the
  // newest request that settled it (swapped, emptied or kept it, or failed), and an older load
  // that ends later is dropped (see load_active_engine).
  std::atomic<uint64_t> engine_requests{0};
  std::atomic<uint64_t> engine_settled{0};
  Locked<std::vector<std::string>> segments;
  Locked<config::Settings> settings;
  Locked<std::optional<Hotkey>> show_registered;
  Locked<std::optional<Hotkey>> mute_registered;
  // Why a slot stands without a registered hotkey, as the pages show it, until a hotkey registers
  // there: a standing state, so that a page loaded later still shows it.
  Locked<std::optional<std::string>> show_failure;
  Locked<std::optional<std::string>> mute_failure;
  // Whether a key event of the slot has come through the hand-over, which shows that the
  // desktop's key bindings for it exist.
  std::atomic<bool> show_binding_heard{false};
  std::atomic<bool> mute_binding_heard{false};
  // Registrations of each slot still waiting for the desktop's answer, numbered so that an
  // answer for a withdrawn one is known (main thread only).
  Locked<std::optional<PendingHotkey>> show_pending;
  Locked<std::optional<PendingHotkey>> mute_pending;
  std::atomic<uint64_t> hotkey_tickets{0};
  Locked<std::optional<std::string>> last_take;
  // What the settings page is to tell the user once at load: the settings file could not be
  // read and was kept under another name.
  Locked<std::optional<std::string>> settings_notice;
  std::atomic<bool> busy{false};        // a final transcription runs
  std::atomic<bool> recording{false};
  // The number of the recording that runs or ran last. Each recording's loops carry theirs and
  // end once it is no longer the current one, so that a quick stop and start never lets the
  // loops of the one before act on the next.
  std::atomic<uint64_t> recording_run{0};
  // Held while a recording is switched on or off together with its Start or Stop, and while a
  // loop checks that its recording is still current and sends its Snapshot or Cut: so a loop's
  // command never reaches the audio thread after the Start of the next recording.
  std::mutex recording_mu;
  std::atomic<bool> active{false};      // a bar session is open
  std::atomic<bool> show_armed{true};   // the Show hotkey was released since its last accepted press
  std::atomic<bool> mute_armed{true};   // the same latch for the dictation hotkey
  std::atomic<bool> ptt_held{false};    // the push-to-talk key is down
  std::atomic<bool> ptt_kept{false};    // the bar session was open when push-to-talk began
  // The partial loop's voice scan of the audio since the last cut, taken by the final take.
  Locked<std::shared_ptr<VoiceProgress>> voice_progress;
};

}  // namespace lib
