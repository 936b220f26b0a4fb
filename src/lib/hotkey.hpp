#pragma once
// The two global hotkeys: which slot an operation concerns, their registration with the
// desktop's shortcut service, the setters behind the settings page's hotkey buttons, and the
// pause while the page captures a new combo. All of it runs on the main thread. The desktop may
// take its time to answer a registration (it can ask the user first), so registrations are
// answered through a callback while the main loop goes on serving.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "hotkeys/global_shortcuts.hpp"
#include "hotkeys/hotkey.hpp"

namespace lib {

class App;

// Which hotkey an operation concerns: the show/hide-bar hotkey or the dictation hotkey.
enum class Slot { Show, Mute };

// A parsed hotkey: modifiers and one key; equal combos give equal values.
using Hotkey = hotkeys::Hotkey;

// "Show" or "Mute", as the diagnostics name the slot.
std::string_view slot_name(Slot slot);

// How a registration turned out: success, or the text the settings page shows.
using Applied = std::function<void(tindrelow::Status)>;

// A registration of a slot that the desktop has not answered yet. Its hotkey already counts
// against the other slot; a later registration of the same slot, or a suspension, withdraws it.
struct PendingHotkey {
  uint64_t ticket = 0;
  std::string combo;
  Hotkey hotkey;
  Applied done;
};

// Registers the combo text for the slot, in place of the slot's previous hotkey, and tells
// `done` once (at once, or when the desktop answers). Fails with the text the settings page
// shows: the combo does not parse, the other slot holds or awaits the same hotkey (nothing
// changes then), or the desktop refuses it (the slot is left empty: its previous hotkey is no
// longer registered either). On success the slot holds the hotkey and the log says so.
void apply_shortcut(App& app, std::string_view combo, Slot slot, Applied done);

// The text shown for a hotkey that could not be registered.
std::string rebind_text(std::string_view error);

// Why a hotkey is not registered, as the pages show it (the dictation hotkey's reason first), kept
// from the failed registration until one succeeds in that slot; nullopt while both are
// registered. Each change of it is sent as kHotkeyFailureEvent.
std::optional<std::string> hotkey_failure(App& app);

// apply_shortcut, and on success the text as given goes into the slot's settings field and the
// settings file is saved. A registration error changes no setting; a save error is returned
// with the new hotkey registered and kept in memory.
void set_slot_hotkey(App& app, const std::string& combo, Slot slot, Applied done);

// Takes both hotkeys away from the desktop while the slots keep them, so that pressing them does
// nothing while the settings page captures a new combo. A registration still waiting for the
// desktop is withdrawn and answered with that.
void suspend_shortcuts(App& app);

// Registers the two combos of the settings again (the page's capture is over); errors are
// dropped. A slot whose registration still waits for the desktop is left to it: that answer
// settles the slot (and after a refusal the page resumes once more).
void resume_shortcuts(App& app);

// The hotkey handler's entry: a registered hotkey went down (pressed) or up.
void on_shortcut(App& app, const Hotkey& hotkey, bool pressed);

using hotkeys::kHotkeyArg;

// A second launch's arguments: when they are such a hand-over, the key event reaches
// on_shortcut as if the desktop's shortcut service had delivered it for the hotkey registered in
// that slot (nothing happens while the hotkeys are suspended or the slot is empty), and the
// answer is true. False for any other arguments.
bool hand_over_hotkey(App& app, const std::vector<std::string>& args);

}  // namespace lib
