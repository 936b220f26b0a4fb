/*
 * Converts hotkeys between combo text and values. Parsing splits the text at plus signs, collects
 * modifiers and looks up the one main key in a table of upper-case names built on first use.
 * Writing uses a second table, indexed by key, whose names are all among the accepted ones, so
 * written text parses back to the same value. Both tables lean on the order of the Key
 * enumerators, so a change there must be carried through here.
 */
#include "hotkeys/hotkey.hpp"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unicode.hpp"

namespace hotkeys {

namespace {

// Indexed by the value of Key, so the order must match the enum exactly. An entry too many does
// not compile, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
    "Semicolon", "Slash",
    "Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert", "PageDown", "PageUp",
    "PrintScreen", "ScrollLock", "Pause", "Escape",
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "NumLock", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9",
    "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadMultiply",
    "NumpadSubtract",
    "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute",
    "MediaPlay", "MediaPause", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious",
};

Key key_at(int index) { return static_cast<Key>(index); }
// Works only inside a run of consecutive enumerators: KeyA plus 7 is KeyH. Nothing checks the
// range.
Key offset(Key first, int n) { return key_at(static_cast<int>(first) + n); }

// Every accepted name, upper case, with the key it gives.
const std::unordered_map<std::string, Key>& key_names() {
  // Built once, on the first call, and never freed, so it stays usable while other static objects
  // are destroyed at exit.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, Key>();
    // emplace keeps the first entry, so a name added twice would silently stay with its earlier
    // key.
    auto add = [&](std::string name, Key key) { t->emplace(std::move(name), key); };
    for (int i = 0; i < 26; ++i) {
      std::string letter(1, static_cast<char>('A' + i));
      add(letter, offset(Key::KeyA, i));
      add("KEY" + letter, offset(Key::KeyA, i));
    }
    for (int i = 0; i < 10; ++i) {
      std::string digit(1, static_cast<char>('0' + i));
      add(digit, offset(Key::Digit0, i));
      add("DIGIT" + digit, offset(Key::Digit0, i));
      // "5" and "DIGIT5" mean the key in the top row, "NUM5" and "NUMPAD5" the one on the number
      // pad.
      add("NUM" + digit, offset(Key::Numpad0, i));
      add("NUMPAD" + digit, offset(Key::Numpad0, i));
    }
    // The characters, the names below and the enumerators from Backquote to Slash run in the same
    // order. Index 4 is the comma, "COMMA" and Key::Comma. A plus sign would be no use here, since
    // parse_hotkey splits at it.
    const std::string_view punctuation = "`\\[],=-.';/";
    const char* punctuation_names[] = {"BACKQUOTE", "BACKSLASH", "BRACKETLEFT", "BRACKETRIGHT",
                                       "COMMA",     "EQUAL",     "MINUS",       "PERIOD",
                                       "QUOTE",     "SEMICOLON", "SLASH"};
    for (int i = 0; i < static_cast<int>(punctuation.size()); ++i) {
      add(std::string(1, punctuation[static_cast<size_t>(i)]), offset(Key::Backquote, i));
      add(punctuation_names[i], offset(Key::Backquote, i));
    }
    // Function keys count from 1 but offsets from 0, so F24 is F1 plus 23.
    for (int i = 1; i <= 24; ++i) add("F" + std::to_string(i), offset(Key::F1, i - 1));
    // The remaining keys, with their aliases. The full name from kKeyNames, in upper case, must be
    // among them, or the output of to_string would no longer parse.
    const std::pair<const char*, Key> named[] = {
        {"BACKSPACE", Key::Backspace},
        {"CAPSLOCK", Key::CapsLock},
        {"ENTER", Key::Enter},
        {"SPACE", Key::Space},
        {"TAB", Key::Tab},
        {"DELETE", Key::Delete},
        {"END", Key::End},
        {"HOME", Key::Home},
        {"INSERT", Key::Insert},
        {"PAGEDOWN", Key::PageDown},
        {"PAGEUP", Key::PageUp},
        {"PRINTSCREEN", Key::PrintScreen},
        {"SCROLLLOCK", Key::ScrollLock},
        {"PAUSE", Key::Pause},
        {"PAUSEBREAK", Key::Pause},
        {"ESC", Key::Escape},
        {"ESCAPE", Key::Escape},
        {"UP", Key::ArrowUp},
        {"ARROWUP", Key::ArrowUp},
        {"DOWN", Key::ArrowDown},
        {"ARROWDOWN", Key::ArrowDown},
        {"LEFT", Key::ArrowLeft},
        {"ARROWLEFT", Key::ArrowLeft},
        {"RIGHT", Key::ArrowRight},
        {"ARROWRIGHT", Key::ArrowRight},
        {"NUMLOCK", Key::NumLock},
        {"NUMADD", Key::NumpadAdd},
        {"NUMPLUS", Key::NumpadAdd},
        {"NUMPADADD", Key::NumpadAdd},
        {"NUMPADPLUS", Key::NumpadAdd},
        {"NUMDECIMAL", Key::NumpadDecimal},
        {"NUMPADDECIMAL", Key::NumpadDecimal},
        {"NUMDIVIDE", Key::NumpadDivide},
        {"NUMPADDIVIDE", Key::NumpadDivide},
        {"NUMENTER", Key::NumpadEnter},
        {"NUMPADENTER", Key::NumpadEnter},
        {"NUMEQUAL", Key::NumpadEqual},
        {"NUMPADEQUAL", Key::NumpadEqual},
        {"NUMMULTIPLY", Key::NumpadMultiply},
        {"NUMPADMULTIPLY", Key::NumpadMultiply},
        {"NUMSUBTRACT", Key::NumpadSubtract},
        {"NUMPADSUBTRACT", Key::NumpadSubtract},
        {"VOLUMEUP", Key::AudioVolumeUp},
        {"AUDIOVOLUMEUP", Key::AudioVolumeUp},
        {"VOLUMEDOWN", Key::AudioVolumeDown},
        {"AUDIOVOLUMEDOWN", Key::AudioVolumeDown},
        {"VOLUMEMUTE", Key::AudioVolumeMute},
        {"AUDIOVOLUMEMUTE", Key::AudioVolumeMute},
        {"MEDIAPLAY", Key::MediaPlay},
        {"MEDIAPAUSE", Key::MediaPause},
        {"MEDIAPLAYPAUSE", Key::MediaPlayPause},
        {"MEDIASTOP", Key::MediaStop},
        {"MEDIATRACKNEXT", Key::MediaTrackNext},
        {"MEDIATRACKPREV", Key::MediaTrackPrevious},
        {"MEDIATRACKPREVIOUS", Key::MediaTrackPrevious},
    };
    for (const auto& [name, key] : named) add(name, key);
    return t;
  }();
  return *table;
}

// Expects upper case already. The "CmdOrCtrl" family gives Super, not Control.
std::optional<uint8_t> modifier_named(const std::string& upper) {
  if (upper == "ALT" || upper == "OPTION") return Alt;
  if (upper == "CTRL" || upper == "CONTROL") return Control;
  if (upper == "SHIFT") return Shift;
  if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND" || upper == "CMDORCTRL" ||
      upper == "CMDORCONTROL" || upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL")
    return Super;
  return std::nullopt;
}

// Ignores letter case but does not trim: " H" with its space is not found.
std::optional<Key> key_named(std::string_view token) {
  const auto& names = key_names();
  auto it = names.find(tindrelow::unicode::to_upper(token));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

tindrelow::Err unknown_key(std::string_view token) {
  return tindrelow::err("Couldn't recognize \"" + std::string(token) +
                        "\" as a valid key for hotkey. If you think it should be one, please report the key "
                        "to the Tindrelow developers.");
}

tindrelow::Err invalid_format(std::string_view text) {
  return tindrelow::err("Invalid hotkey format: \"" + std::string(text) +
                        "\", an hotkey should have the modifiers first and only one main key, for example: "
                        "\"Shift + Alt + K\"");
}

}  // namespace

// No range check: the key must be one of the enumerators.
std::string_view key_name(Key key) { return kKeyNames[static_cast<size_t>(key)]; }

// Unknown modifier bits are dropped first, and the id is built from the cleaned member, which is
// declared before it. Ctrl+Shift+KeyH has modifiers 2 | 4 = 6 and key 7, so its id is 7 * 256 + 6
// = 1798.
Hotkey::Hotkey(uint8_t mods, Key k)
    : modifiers(static_cast<uint8_t>(mods & (Alt | Control | Shift | Super))),
      key(k),
      id((static_cast<uint32_t>(k) << 8) | modifiers) {}

// The order is fixed, so equal hotkeys give equal text whatever order the user typed. The portal
// code uses this text as the shortcut id.
std::string to_string(const Hotkey& hotkey) {
  std::string out;
  if (hotkey.modifiers & Control) out += "Ctrl+";
  if (hotkey.modifiers & Shift) out += "Shift+";
  if (hotkey.modifiers & Alt) out += "Alt+";
  if (hotkey.modifiers & Super) out += "Super+";
  out += key_name(hotkey.key);
  return out;
}

tindrelow::Result<Hotkey> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Keeps empty pieces: "Ctrl++" gives "Ctrl" and two empty tokens, which are reported below. Even
  // an empty text yields one token, so tokens is never empty.
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  // A lone token is taken as it stands, untrimmed, and must be a key: "Shift" alone is no hotkey.
  if (tokens.size() == 1) {
    auto key = key_named(tokens[0]);
    if (!key) return unknown_key(tokens[0]);
    return Hotkey(0, *key);
  }

  uint8_t modifiers = 0;
  std::optional<Key> key;
  for (std::string_view raw : tokens) {
    std::string_view token = tindrelow::unicode::trim(raw);
    if (token.empty()) return tindrelow::err("Found empty token while parsing hotkey: " + std::string(text));
    // Nothing may follow the main key, so both "H+K" and "H+Shift" fail here. The empty check
    // comes first, so "H+" is reported as an empty token instead.
    if (key) return invalid_format(text);
    // A repeated modifier does no harm, as the bits are merged: "Ctrl+Control+H" equals "Ctrl+H".
    if (auto mod = modifier_named(tindrelow::unicode::to_upper(token))) {
      modifiers = static_cast<uint8_t>(modifiers | *mod);
      continue;
    }
    key = key_named(token);
    if (!key) return unknown_key(token);
  }
  // Only modifiers were given, as in "Ctrl+Shift".
  if (!key) return invalid_format(text);
  return Hotkey(modifiers, *key);
}

}  // namespace hotkeys
