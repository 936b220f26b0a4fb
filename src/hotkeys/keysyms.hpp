#pragma once
// The XKB keysym of each hotkey key (X11 and Wayland share these values) and its name as the
// XDG shortcuts notation writes it ("h", "F7", "space").
#include <cstdint>
#include <string>

#include "hotkeys/hotkey.hpp"

namespace hotkeys {

// 0 when the key has no keysym.
uint32_t keysym_for(Key key);

// The hotkey in the notation of desktop-portal shortcut triggers: "CTRL+SHIFT+h".
std::string xdg_trigger(const Hotkey& hotkey);

}  // namespace hotkeys
