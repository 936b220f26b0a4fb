/*
 * Maps a hotkey's key to an XKB keysym, then builds the portal trigger text from that keysym. Runs
 * of neighbouring keys are computed by offset, and the remaining keys go through a switch. The
 * trigger text puts the modifier prefixes before the name xkbcommon gives the keysym, so a changed
 * mapping changes the text too. No state is kept between calls.
 */
#include "hotkeys/keysyms.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

namespace hotkeys {

// The offset arithmetic relies on Key listing letters, digits, F1 to F24 and numpad digits as
// unbroken ascending runs, as XKB does. An enumerator inserted inside a run would shift every key
// after it to the wrong keysym.
uint32_t keysym_for(Key key) {
  const int k = static_cast<int>(key);
  auto in = [&](Key first, Key last) { return k >= static_cast<int>(first) && k <= static_cast<int>(last); };
  // Call only after the matching range check, so the difference cannot be negative. For F7, six
  // places after F1, this gives 0xffbe + 6 = 0xffc4.
  auto from = [&](Key first, uint32_t base) { return base + static_cast<uint32_t>(k - static_cast<int>(first)); };
  // Letters map to the lowercase keysyms; Shift is carried only by the hotkey's modifiers.
  if (in(Key::KeyA, Key::KeyZ)) return from(Key::KeyA, XKB_KEY_a);
  if (in(Key::Digit0, Key::Digit9)) return from(Key::Digit0, XKB_KEY_0);
  if (in(Key::F1, Key::F24)) return from(Key::F1, XKB_KEY_F1);
  if (in(Key::Numpad0, Key::Numpad9)) return from(Key::Numpad0, XKB_KEY_KP_0);
  switch (key) {
    case Key::Backquote: return XKB_KEY_grave;
    case Key::Backslash: return XKB_KEY_backslash;
    case Key::BracketLeft: return XKB_KEY_bracketleft;
    case Key::BracketRight: return XKB_KEY_bracketright;
    case Key::Comma: return XKB_KEY_comma;
    case Key::Equal: return XKB_KEY_equal;
    case Key::Minus: return XKB_KEY_minus;
    case Key::Period: return XKB_KEY_period;
    case Key::Quote: return XKB_KEY_apostrophe;
    case Key::Semicolon: return XKB_KEY_semicolon;
    case Key::Slash: return XKB_KEY_slash;
    case Key::Backspace: return XKB_KEY_BackSpace;
    case Key::CapsLock: return XKB_KEY_Caps_Lock;
    case Key::Enter: return XKB_KEY_Return;
    case Key::Space: return XKB_KEY_space;
    case Key::Tab: return XKB_KEY_Tab;
    case Key::Delete: return XKB_KEY_Delete;
    case Key::End: return XKB_KEY_End;
    case Key::Home: return XKB_KEY_Home;
    case Key::Insert: return XKB_KEY_Insert;
    // Next and Prior are XKB's alternative names for Page_Down and Page_Up, with the same values.
    case Key::PageDown: return XKB_KEY_Next;
    case Key::PageUp: return XKB_KEY_Prior;
    case Key::PrintScreen: return XKB_KEY_Print;
    case Key::ScrollLock: return XKB_KEY_Scroll_Lock;
    case Key::Pause: return XKB_KEY_Pause;
    case Key::Escape: return XKB_KEY_Escape;
    case Key::ArrowUp: return XKB_KEY_Up;
    case Key::ArrowDown: return XKB_KEY_Down;
    case Key::ArrowLeft: return XKB_KEY_Left;
    case Key::ArrowRight: return XKB_KEY_Right;
    case Key::NumLock: return XKB_KEY_Num_Lock;
    case Key::NumpadAdd: return XKB_KEY_KP_Add;
    case Key::NumpadDecimal: return XKB_KEY_KP_Decimal;
    case Key::NumpadDivide: return XKB_KEY_KP_Divide;
    case Key::NumpadEnter: return XKB_KEY_KP_Enter;
    case Key::NumpadEqual: return XKB_KEY_KP_Equal;
    case Key::NumpadMultiply: return XKB_KEY_KP_Multiply;
    case Key::NumpadSubtract: return XKB_KEY_KP_Subtract;
    case Key::AudioVolumeUp: return XKB_KEY_XF86AudioRaiseVolume;
    case Key::AudioVolumeDown: return XKB_KEY_XF86AudioLowerVolume;
    case Key::AudioVolumeMute: return XKB_KEY_XF86AudioMute;
    // Keyboards send one play key, which players treat as play/pause.
    case Key::MediaPlay: return XKB_KEY_XF86AudioPlay;
    // Shares its keysym with MediaPlay, so the two keys give the same trigger text.
    case Key::MediaPlayPause: return XKB_KEY_XF86AudioPlay;
    case Key::MediaPause: return XKB_KEY_XF86AudioPause;
    case Key::MediaStop: return XKB_KEY_XF86AudioStop;
    case Key::MediaTrackNext: return XKB_KEY_XF86AudioNext;
    case Key::MediaTrackPrevious: return XKB_KEY_XF86AudioPrev;
    default: return 0;
  }
}

// Prefixes follow the order of the tests below, whatever order the modifiers were set in: Super
// and Shift with F7 give "SHIFT+LOGO+F7".
std::string xdg_trigger(const Hotkey& hotkey) {
  std::string out;
  if (hotkey.modifiers & Control) out += "CTRL+";
  if (hotkey.modifiers & Shift) out += "SHIFT+";
  if (hotkey.modifiers & Alt) out += "ALT+";
  if (hotkey.modifiers & Super) out += "LOGO+";
  char name[64] = {};
  const uint32_t sym = keysym_for(hotkey.key);
  // Zero is tested first because xkbcommon names it "NoSymbol", which would otherwise pass for a
  // key name. Without a usable keysym name, the text ends in the program's own key name and keeps
  // its modifier prefixes.
  if (sym == 0 || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return out + std::string(key_name(hotkey.key));
  return out + name;
}

}  // namespace hotkeys
