#include <algorithm>
#include <iterator>
#include <cctype>
#include <string>

#include "inject/inject.hpp"

namespace inject {

namespace {

// Window classes (WM_CLASS, or a Wayland application id), lower-cased.
// The xterm family pastes only the primary selection from the keyboard, on Shift+Insert.
constexpr std::string_view kPrimaryPasters[] = {
    "xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode", "urxvt-unicode", "eterm", "aterm",
};
// Terminal emulators whose paste key is Ctrl+Shift+V (Ctrl+V goes to the program in them).
constexpr std::string_view kShiftPasters[] = {
    // VTE terminals
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "sakura", "tilix", "com.gexperts.tilix",
    "terminator", "xfce4-terminal", "guake", "tilda", "lxterminal", "mate-terminal", "roxterm", "kgx",
    "org.gnome.console", "org.gnome.ptyxis", "ptyxis", "com.raggesilver.blackbox", "io.elementary.terminal",
    "termite", "deepin-terminal",
    // Qt terminals
    "konsole", "org.kde.konsole", "yakuake", "org.kde.yakuake", "qterminal", "cool-retro-term",
    // terminals of their own
    "kitty", "alacritty", "foot", "footclient", "org.wezfurlong.wezterm", "wezterm", "st", "st-256color",
    "terminology", "com.mitchellh.ghostty", "ghostty", "contour", "rio", "com.system76.cosmicterm",
};

template <size_t N>
bool listed(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

PasteChord paste_chord_for(std::string_view app_class) {
  std::string name(app_class);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (listed(name, kPrimaryPasters)) return PasteChord{{PasteModifier::Shift}, PasteKey::Insert, true};
  if (listed(name, kShiftPasters)) return PasteChord{{PasteModifier::Ctrl, PasteModifier::Shift}, PasteKey::V, false};
  return PasteChord{{PasteModifier::Ctrl}, PasteKey::V, false};
}

std::string chord_name(const PasteChord& chord) {
  std::string out;
  for (PasteModifier m : chord.modifiers) out += m == PasteModifier::Ctrl ? "Ctrl+" : "Shift+";
  return out + (chord.key == PasteKey::V ? "V" : "Insert");
}

}  // namespace inject
