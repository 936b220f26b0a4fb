#pragma once
// The two global hotkeys as the application state holds them. Registration and the handler's
// state machine come with the hotkey work; until then every registration reports that global
// hotkeys are unavailable.
#include <string_view>

#include "common/result.hpp"
#include "hotkeys/hotkey.hpp"

namespace lib {

class App;

// Which hotkey an operation concerns: the show/hide-bar hotkey or the dictation hotkey.
enum class Slot { Show, Mute };

// A parsed hotkey: modifiers and one key; equal combos give equal values.
using Hotkey = hotkeys::Hotkey;

// Registers the combo text for the slot. Fails with the text the settings page shows.
tindrelow::Status apply_shortcut(App& app, std::string_view combo, Slot slot);

// The hotkey handler's entry: a registered hotkey went down (pressed) or up.
void on_shortcut(App& app, const Hotkey& hotkey, bool pressed);

}  // namespace lib
