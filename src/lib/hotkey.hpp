#pragma once
// The two global hotkeys. Parsing, registration and the handler's state machine come with the
// hotkey work; until then every registration reports that global hotkeys are unavailable.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lib {

class App;

// Which hotkey an operation concerns: the show/hide-bar hotkey or the dictation hotkey.
enum class Slot { Show, Mute };

// A parsed hotkey: modifiers and one key. Two combo texts naming the same modifiers and key give
// equal values.
struct Hotkey {
  enum Modifier : uint32_t { Alt = 1u << 0, Control = 1u << 1, Shift = 1u << 2, Super = 1u << 3 };
  uint32_t modifiers = 0;
  std::string key;  // the key's code name, "KeyH"
  uint32_t id = 0;  // derived from modifiers and key

  bool operator==(const Hotkey&) const = default;
};

// Registers the combo text for the slot. Fails with the text the settings page shows.
tindrelow::Status apply_shortcut(App& app, std::string_view combo, Slot slot);

// The hotkey handler's entry: a registered hotkey went down (pressed) or up.
void on_shortcut(App& app, const Hotkey& hotkey, bool pressed);

}  // namespace lib
