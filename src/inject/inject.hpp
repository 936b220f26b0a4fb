#pragma once
// Typing text into the application in front: the clipboard and the key synthesizer for the paste
// keystroke, as narrow interfaces the desktop build fills with GTK and XTest and tests with fakes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace inject {

// The system clipboard, plain text only. Callable from any thread: an implementation bound to
// the main thread hops there itself, and runs in place when called on it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nullopt when it holds no text (an image, nothing). An error when it
  // cannot be read at all.
  virtual tindrelow::Result<std::optional<std::string>> get_text() = 0;
  virtual tindrelow::Status set_text(std::string_view text) = 0;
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
  // The platform's paste keystroke (Ctrl+V here): modifier down, a click of V, modifier up. The
  // first step that fails ends it with the synthesizer's error text. Main thread only.
  virtual tindrelow::Status synth_paste_keys() = 0;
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
