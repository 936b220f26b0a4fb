#pragma once
// Typing text into the application in front: the clipboard and the key synthesizer for the paste
// keystroke, as narrow interfaces the desktop build fills with GTK and XTest and tests with fakes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace inject {

// The keystroke that pastes into the window in front: modifiers held in order and let go in
// reverse, around a click of the key.
enum class PasteModifier { Ctrl, Shift };
enum class PasteKey { V, Insert };
struct PasteChord {
  std::vector<PasteModifier> modifiers;
  PasteKey key = PasteKey::V;
  // The window pastes the primary selection, not the clipboard: the text goes there too.
  bool primary = false;
  bool operator==(const PasteChord&) const = default;
};

// The paste keystroke for the application in front, by its window class (an X11 WM_CLASS or a
// Wayland application id; "" when unknown): Ctrl+V, but Ctrl+Shift+V for terminal emulators
// (where Ctrl+V goes to the program running in them), and Shift+Insert with the primary selection
// for the xterm family, which pastes nothing else from the keyboard.
PasteChord paste_chord_for(std::string_view app_class);
// As "Ctrl+Shift+V".
std::string chord_name(const PasteChord& chord);

// The system clipboard, plain text only. Callable from any thread: an implementation bound to
// the main thread hops there itself, and runs in place when called on it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nullopt when it holds no text (an image, nothing). An error when it
  // cannot be read at all.
  virtual tindrelow::Result<std::optional<std::string>> get_text() = 0;
  virtual tindrelow::Status set_text(std::string_view text) = 0;
  // The primary selection (what a middle click or Shift+Insert pastes), where the desktop has
  // one; the same rules. Without one there is no text to read and setting it fails.
  virtual tindrelow::Result<std::optional<std::string>> get_primary_text() { return std::optional<std::string>(); }
  virtual tindrelow::Status set_primary_text(std::string_view text) {
    (void)text;
    return tindrelow::err("this desktop has no primary selection");
  }
  // Called once on the main thread as the program ends. Text the program put on the clipboard
  // stays there after it has gone, as far as the desktop allows: with the desktop's clipboard
  // manager, or else with `keeper`, a command of the program's own that takes the text on its
  // input and holds the clipboard until another application takes it.
  virtual void keep_after_exit(const std::vector<std::string>& keeper) { (void)keeper; }
};

// Synthesized keyboard input.
class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // The paste keystroke: the chord's modifiers down in order, a click of its key, the modifiers
  // up in reverse order. The first step that fails ends it with the synthesizer's error text
  // (no modifier is left down). Main thread only.
  virtual tindrelow::Status synth_paste_keys(const PasteChord& chord) = 0;
  // Why this synthesizer cannot type into the window in front at all (the desktop refused it,
  // or has not allowed it yet); nullopt when it can. A paste then leaves the text on the
  // clipboard for the user.
  virtual std::optional<std::string> cannot_type() const { return std::nullopt; }
};

// Puts the text on the clipboard and returns what it held before: nullopt when that was no text
// or could not be read. Failing to set the text is an error, with the clipboard's own text.
tindrelow::Result<std::optional<std::string>> clipboard_set(Clipboard& clipboard, std::string_view text);

// Puts a previous text back; nothing happens without one. Failures are ignored.
void clipboard_restore(Clipboard& clipboard, const std::optional<std::string>& previous);

}  // namespace inject
