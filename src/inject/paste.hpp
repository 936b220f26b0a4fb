#pragma once
// The whole paste: the text onto the clipboard, a pause for the clipboard to settle, the paste
// keystroke on the main thread, a pause for the application to fetch the text, and the user's
// previous clipboard text put back.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "inject/inject.hpp"

namespace inject {

// Runs a task on the main thread. A runner that cannot run it destroys it instead, which the
// paste sees as a closed reply channel.
using MainRunner = std::function<void(std::function<void()> task)>;
// Blocks the calling thread; tests pass a fake clock.
using Sleep = std::function<void(std::chrono::milliseconds)>;
// The window class of the application in front, "" when it is not known.
using FrontClass = std::function<std::string()>;

inline constexpr std::chrono::milliseconds kClipboardSettle{80};

// How a paste that did not fail ended: typed into the window in front, or left on the clipboard
// because nothing here can type (no key synthesizer, or one that cannot type now).
enum class PasteOutcome { Typed, LeftOnClipboard };
inline constexpr std::chrono::milliseconds kPasteSettle{600};

void real_sleep(std::chrono::milliseconds duration);

class Paster {
 public:
  // keys may be null: nothing can type then, and every paste leaves its text on the clipboard.
  // The paste keystroke suits the application in front when it comes (paste_chord_for).
  Paster(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<KeySynth> keys, MainRunner run_on_main,
         Sleep sleep = real_sleep, FrontClass front = {});

  // One paste; blocks the caller for about 700 ms, so never call it on the main thread. Pastes
  // run one at a time: overlapping ones would paste each other's text and put back each other's
  // text instead of the user's clipboard. Errors: the clipboard's or the synthesizer's text, or
  // "receiving on a closed channel" when the main thread dropped the keystroke task.
  tindrelow::Status paste(const std::string& text);

  // As paste, and after a failure the text is put on the clipboard once more (so the user can
  // paste it by hand) before the next paste may begin. Where nothing can type, the text is put
  // on the clipboard and stays there (LeftOnClipboard); no keystroke, no restore.
  tindrelow::Result<PasteOutcome> paste_or_leave_on_clipboard(const std::string& text);

  // Why nothing can type here; nullopt when the synthesizer can.
  std::optional<std::string> cannot_type() const;

  Clipboard& clipboard() { return *clipboard_; }

 private:
  tindrelow::Status paste_locked(const std::string& text);

  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<KeySynth> keys_;
  MainRunner run_on_main_;
  Sleep sleep_;
  FrontClass front_;
  std::mutex serial_;
};

}  // namespace inject
