// The combo-text grammar: what parses to which hotkey, and the exact error texts.
#include <gtest/gtest.h>

#include <string>

#include "hotkeys/hotkey.hpp"

using hotkeys::Alt;
using hotkeys::Control;
using hotkeys::Hotkey;
using hotkeys::Key;
using hotkeys::parse_hotkey;
using hotkeys::Shift;
using hotkeys::Super;

namespace {

// One text and the hotkey it must give. The modifiers are a bit mask, and 0 stands for a lone key.
struct Parses {
  const char* text;
  uint8_t modifiers;
  Key key;
};

// Names are matched without regard to case, and H and KeyH mean the same key. Modifiers combine by
// OR, so order and repetition don't matter. CmdOrCtrl and its variants give Super here, not
// Control. Trimming around tokens includes the no-break space U+00A0.
const Parses kParses[] = {
    // the two defaults, and the settings page's form of the same combos
    {"Ctrl+Shift+H", Control | Shift, Key::KeyH},
    {"Ctrl+H", Control, Key::KeyH},
    {"Ctrl+Shift+KeyH", Control | Shift, Key::KeyH},
    {"Ctrl+Shift+Alt+Super+Digit5", Control | Shift | Alt | Super, Key::Digit5},
    // case, order of modifiers, repeated modifiers, spaces around tokens
    {"shift+ctrl+h", Control | Shift, Key::KeyH},
    {"CONTROL+keyh", Control, Key::KeyH},
    {"Ctrl + Shift + H", Control | Shift, Key::KeyH},
    {"\tCtrl+\u00a0Shift +H ", Control | Shift, Key::KeyH},
    {"Ctrl+Ctrl+H", Control, Key::KeyH},
    // every modifier spelling
    {"Option+Control+X", Alt | Control, Key::KeyX},
    {"Cmd+Q", Super, Key::KeyQ},
    {"Command+Q", Super, Key::KeyQ},
    {"CmdOrCtrl+Q", Super, Key::KeyQ},
    {"CommandOrControl+Q", Super, Key::KeyQ},
    {"cmdorcontrol+Q", Super, Key::KeyQ},
    {"CommandOrCtrl+Q", Super, Key::KeyQ},
    {"Super+Space", Super, Key::Space},
    // a lone key, without modifiers
    {"H", 0, Key::KeyH},
    {"F7", 0, Key::F7},
    {"f24", 0, Key::F24},
    // the key table's groups and aliases
    {"Alt+0", Alt, Key::Digit0},
    {"Alt+Digit9", Alt, Key::Digit9},
    {"Alt+`", Alt, Key::Backquote},
    {"Alt+\\", Alt, Key::Backslash},
    {"Alt+[", Alt, Key::BracketLeft},
    {"Alt+]", Alt, Key::BracketRight},
    {"Alt+,", Alt, Key::Comma},
    {"Alt+=", Alt, Key::Equal},
    {"Alt+-", Alt, Key::Minus},
    {"Alt+.", Alt, Key::Period},
    {"Alt+'", Alt, Key::Quote},
    {"Alt+;", Alt, Key::Semicolon},
    {"Alt+/", Alt, Key::Slash},
    {"Alt+BracketRight", Alt, Key::BracketRight},
    {"Alt+Quote", Alt, Key::Quote},
    {"Ctrl+Esc", Control, Key::Escape},
    {"Ctrl+Escape", Control, Key::Escape},
    {"Ctrl+PauseBreak", Control, Key::Pause},
    {"Ctrl+PageDown", Control, Key::PageDown},
    {"Ctrl+Up", Control, Key::ArrowUp},
    {"Ctrl+ArrowLeft", Control, Key::ArrowLeft},
    {"Ctrl+Num7", Control, Key::Numpad7},
    {"Ctrl+Numpad7", Control, Key::Numpad7},
    {"Ctrl+NumPlus", Control, Key::NumpadAdd},
    {"Ctrl+NumpadAdd", Control, Key::NumpadAdd},
    {"Ctrl+NumpadSubtract", Control, Key::NumpadSubtract},
    {"Ctrl+NumLock", Control, Key::NumLock},
    {"Ctrl+VolumeUp", Control, Key::AudioVolumeUp},
    {"Ctrl+AudioVolumeMute", Control, Key::AudioVolumeMute},
    {"Ctrl+MediaTrackPrev", Control, Key::MediaTrackPrevious},
    {"Ctrl+MediaTrackPrevious", Control, Key::MediaTrackPrevious},
    {"Ctrl+MediaPlayPause", Control, Key::MediaPlayPause},
    // letters are compared after full Unicode upper-casing
    {"Ctrl+\u0131", Control, Key::KeyI},  // dotless i upper-cases to I
};

TEST(HotkeyParse, TextsThatParse) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_hotkey(c.text);
    // The streamed error text is evaluated only when the assertion fails, so it isn't read from a
    // successful result.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
    // Compares whole values as well, so a parsed hotkey has to equal one built directly from its
    // parts.
    EXPECT_EQ(*parsed, Hotkey(c.modifiers, c.key));
  }
}

// Starts with the quote that closes the repeated combo text. It must stay above kFails, whose
// initializers read it: objects in one source file that need run-time initialization are set up in
// order of definition.
const std::string kInvalidTail =
    "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";

struct Fails {
  const char* text;
  std::string error;  // the whole text, or its beginning for unknown keys
  // Rows that leave this out are compared in full. Rows that set it check only the beginning, and
  // that the rest of the message contains the word report.
  bool prefix_only = false;
};

// The rows also fix which error wins. A token that is empty or only spaces is reported as empty.
// Once a main key has been read, any further token is a format error, so Bogus is never looked up.
// Modifiers without a key, as in Ctrl+Shift, are a format error too, but a lone Shift is looked up
// as a key and reported as unknown. Unknown-key messages quote the token after trimming, hence
// ShiftLeft without its spaces.
const Fails kFails[] = {
    {"Ctrl+Shift+", "Found empty token while parsing hotkey: Ctrl+Shift+"},
    {"+H", "Found empty token while parsing hotkey: +H"},
    {"Ctrl++H", "Found empty token while parsing hotkey: Ctrl++H"},
    {"Ctrl+ +H", "Found empty token while parsing hotkey: Ctrl+ +H"},
    {"Ctrl+H+Shift", "Invalid hotkey format: \"Ctrl+H+Shift" + kInvalidTail},
    {"Ctrl+H+Bogus", "Invalid hotkey format: \"Ctrl+H+Bogus" + kInvalidTail},  // the order is checked first
    {"Ctrl+Shift", "Invalid hotkey format: \"Ctrl+Shift" + kInvalidTail},
    {"H+J", "Invalid hotkey format: \"H+J" + kInvalidTail},
    {" H", "Couldn't recognize \" H\" as a valid key for hotkey", true},  // a lone token is not trimmed
    {"Shift", "Couldn't recognize \"Shift\" as a valid key for hotkey", true},
    {"", "Couldn't recognize \"\" as a valid key for hotkey", true},
    {"Meta+H", "Couldn't recognize \"Meta\" as a valid key for hotkey", true},
    {"Ctrl+ ShiftLeft ", "Couldn't recognize \"ShiftLeft\" as a valid key for hotkey", true},
    {"Ctrl+F25", "Couldn't recognize \"F25\" as a valid key for hotkey", true},
    {"Ctrl+KeyAB", "Couldn't recognize \"KeyAB\" as a valid key for hotkey", true},
    {"Ctrl+\u00e9", "Couldn't recognize \"\u00e9\" as a valid key for hotkey", true},
};

TEST(HotkeyParse, TextsThatFailWithTheirMessage) {
  for (const auto& c : kFails) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_hotkey(c.text);
    ASSERT_FALSE(parsed.ok());
    if (c.prefix_only) {
      // rfind with position 0 can only match at the very start, which makes this a starts-with
      // test.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
      EXPECT_NE(parsed.error().find("report"), std::string::npos) << parsed.error();
    } else {
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(HotkeyParse, EqualCombosGiveEqualValuesAndIds) {
  auto a = parse_hotkey("Ctrl+Shift+H");
  auto b = parse_hotkey("shift+ctrl+h");
  auto c = parse_hotkey("Ctrl+Shift+KeyH");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // The id must depend on the parsed combo and not on its spelling, or the same shortcut typed in
  // two ways would be registered under two identifiers.
  EXPECT_EQ(a->id, c->id);

  // Different modifiers or keys never share an identifier: it is what registrations are keyed by.
  auto ctrl_h = parse_hotkey("Ctrl+H");
  ASSERT_TRUE(ctrl_h.ok());
  EXPECT_NE(*a, *ctrl_h);
  // Goes through every key with 16 modifier masks and skips only the combo that a itself holds.
  // The cast relies on the key values running from 0 to kKeyCount - 1 without gaps, so a new key
  // has to keep that numbering.
  for (int k = 0; k < hotkeys::kKeyCount; ++k) {
    for (uint8_t m = 0; m < 16; ++m) {
      Hotkey h(m, static_cast<Key>(k));
      if (h.key != Key::KeyH || h.modifiers != (Control | Shift)) {
        EXPECT_NE(h.id, a->id);
      }
    }
  }
}

// Every key must have a name that the parser also accepts, so a key added to the enum but missing
// from either table fails here. All four modifiers are set, so their written names are checked on
// the way.
TEST(HotkeyParse, CanonicalTextParsesBack) {
  for (int k = 0; k < hotkeys::kKeyCount; ++k) {
    Hotkey h(Control | Alt | Super | Shift, static_cast<Key>(k));
    std::string text = hotkeys::to_string(h);
    auto back = parse_hotkey(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, h) << text;
  }
  // The canonical form doesn't keep what was typed: Ctrl comes before Shift whatever the input
  // order, and the key has its full name, KeyH instead of h.
  EXPECT_EQ(hotkeys::to_string(*parse_hotkey("shift+ctrl+h")), "Ctrl+Shift+KeyH");
}

}  // namespace
