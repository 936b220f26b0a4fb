#pragma once
// The desktop's clipboard (GTK, served on the main thread) and key synthesizer (XTest).
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.hpp"
#include "inject/inject.hpp"
#include "inject/paste.hpp"

namespace inject {

// Create on the main thread after gtk_init: the thread that creates it counts as the main thread.
// Calls from other threads are run there through run_on_main and waited for; calls on the main
// thread run in place, so they never wait for themselves.
std::shared_ptr<Clipboard> make_gtk_clipboard(MainRunner run_on_main);

// Ctrl+V through the XTest extension, on a display connection of its own opened per keystroke.
std::shared_ptr<KeySynth> make_xtest_key_synth();

// Hands the text to a keeper started from the command (see Clipboard::keep_after_exit); true once
// the keeper holds the clipboard.
bool hand_clipboard_to_keeper(const std::vector<std::string>& keeper, const std::string& text);
// The keeper itself: owns the clipboard with the text read from `in` until another application
// takes it, after printing one line once it holds it. Returns the process's exit status.
int keep_clipboard(std::istream& in);

// Their backend records.
extern const tindrelow::Backend<Clipboard> kGtkClipboard;
extern const tindrelow::Backend<KeySynth> kXTestKeys;

}  // namespace inject
