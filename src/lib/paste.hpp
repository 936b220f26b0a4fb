#pragma once
// The core's paste: the text into the application in front through the clipboard and the
// synthesized paste keystroke, with the user's clipboard text put back afterwards. Every paste of
// the program goes through here (the pipeline's takes and the bar's insert-last), one at a time.
#include <string>

#include "common/result.hpp"
#include "inject/paste.hpp"

namespace lib {

class App;

// The whole paste: the text onto the clipboard, 80 ms, the paste keystroke on the main thread,
// 600 ms, the previous clipboard text back. Blocks the caller for about 700 ms: call it from a
// worker thread (on the main thread it would wait for itself, so there it fails at once).
// Overlapping calls run one after the other, so that none pastes or restores another's text.
// Errors, with the clipboard in these states:
//  - the clipboard's own text when the text could not be put on it (no key was sent);
//  - "receiving on a closed channel" when the main thread dropped the keystroke task (the text
//    stays on the clipboard);
//  - the key synthesizer's text (the previous clipboard text has been put back).
tindrelow::Status paste_dispatch(App& app, const std::string& text);

// paste_dispatch, and after a failure the text is put on the clipboard once more so the user
// can paste it by hand; no other paste can start in between. Where nothing can type into the
// window in front (see inject::Paster), the text only goes onto the clipboard and stays there:
// LeftOnClipboard. This is what the pipeline and insert-last call.
tindrelow::Result<inject::PasteOutcome> paste_or_leave_on_clipboard(App& app, const std::string& text);

// What the state line says after a paste that went well: "typed ✓", or "copied — press Ctrl+V"
// where the text could only be left on the clipboard.
const char* pasted_text(inject::PasteOutcome outcome);

// The bar's insert button: pastes the last take again into the application the user clicked
// last. Returns at once; a thread of its own waits 150 ms (for the click's focus change) and
// pastes, then sends "idle" with "typed ✓", or after a failure leaves the text on the clipboard
// and sends "error" with the paste-failure text. Without a last take it only logs a line.
void bar_insert_last(App& app);

}  // namespace lib
