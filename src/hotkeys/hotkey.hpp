#pragma once
// A global hotkey as a plain value, and the parser of its combo text ("Ctrl+Shift+H",
// "Ctrl+Shift+KeyH"). Letter case never matters; two texts that name the same modifiers and key
// give equal values.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace hotkeys {

// The modifier keys that must be held, as a bit set.
enum Modifier : uint8_t {
  Alt = 1u << 0,
  Control = 1u << 1,
  Shift = 1u << 2,
  Super = 1u << 3,  // the Command key on a Mac keyboard, the Windows key elsewhere
};

// Every main key a hotkey can use, named after the browser's key codes.
enum class Key : uint8_t {
  // clang-format off
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Backquote, Backslash, BracketLeft, BracketRight, Comma, Equal, Minus, Period, Quote, Semicolon, Slash,
  Backspace, CapsLock, Enter, Space, Tab, Delete, End, Home, Insert, PageDown, PageUp,
  PrintScreen, ScrollLock, Pause, Escape,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  NumLock, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadDecimal, NumpadDivide, NumpadEnter, NumpadEqual, NumpadMultiply, NumpadSubtract,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute,
  MediaPlay, MediaPause, MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrevious,
  // clang-format on
};
inline constexpr int kKeyCount = static_cast<int>(Key::MediaTrackPrevious) + 1;

// The key's browser code name: "KeyH", "Digit5", "F7", "Space".
std::string_view key_name(Key key);

struct Hotkey {
  uint8_t modifiers = 0;  // Modifier bits
  Key key = Key::KeyA;
  uint32_t id = 0;  // registration identifier; equal modifiers and key give an equal id

  Hotkey() = default;
  Hotkey(uint8_t mods, Key k);

  bool operator==(const Hotkey&) const = default;
};

// "Ctrl+Shift+KeyH": the modifiers in the order Ctrl, Shift, Alt, Super, then the key's code
// name. Parses back to the same value.
std::string to_string(const Hotkey& hotkey);

// Parses a combo text. The error is the message the settings page shows under the hotkey button
// (after "unrecognized hotkey ..."): an empty token, a malformed order, or an unknown key.
tindrelow::Result<Hotkey> parse_hotkey(std::string_view text);

}  // namespace hotkeys
