/*
 * Swaps text through the clipboard to get it into the window in front. Both public pastes take
 * serial_ and, where typing is possible, run paste_locked, which saves the old text, sets the new,
 * hands the keystroke to run_on_main_ and waits on a channel for its result. The lock spans the
 * settling pauses, so a second caller waits out the whole first paste.
 */
#include "inject/paste.hpp"

#include <thread>
#include <utility>

#include "common/channel.hpp"

namespace inject {

tindrelow::Result<std::optional<std::string>> clipboard_set(Clipboard& clipboard, std::string_view text) {
  std::optional<std::string> previous;
  // A clipboard that cannot be read gives nullopt, not an error: the set still goes ahead, and
  // clipboard_restore then leaves the new text in place.
  if (auto current = clipboard.get_text(); current.ok()) previous = std::move(current.value());
  if (auto set = clipboard.set_text(text); !set.ok()) return tindrelow::err(set.error());
  return previous;
}

void clipboard_restore(Clipboard& clipboard, const std::optional<std::string>& previous) {
  if (previous) (void)clipboard.set_text(*previous);
}

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Paster::Paster(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<KeySynth> keys, MainRunner run_on_main,
               Sleep sleep, FrontClass front)
    : clipboard_(std::move(clipboard)),
      keys_(std::move(keys)),
      run_on_main_(std::move(run_on_main)),
      sleep_(std::move(sleep)),
      front_(std::move(front)) {}

tindrelow::Status Paster::paste(const std::string& text) {
  std::lock_guard serial(serial_);
  return paste_locked(text);
}

std::optional<std::string> Paster::cannot_type() const {
  if (!keys_) return std::string("no way to send keystrokes in this session");
  return keys_->cannot_type();
}

tindrelow::Result<PasteOutcome> Paster::paste_or_leave_on_clipboard(const std::string& text) {
  std::lock_guard serial(serial_);
  if (cannot_type()) {
    if (auto set = clipboard_->set_text(text); !set) return tindrelow::err(set.error());
    return PasteOutcome::LeftOnClipboard;
  }
  // Not paste(): serial_ is already held here and is not recursive.
  auto result = paste_locked(text);
  if (!result.ok()) {
    (void)clipboard_set(*clipboard_, text);
    return tindrelow::err(result.error());
  }
  return PasteOutcome::Typed;
}

tindrelow::Status Paster::paste_locked(const std::string& text) {
  if (auto why = cannot_type()) return tindrelow::err(*why);
  // Without front_ the class is empty, which gives Ctrl+V and leaves the primary selection alone;
  // "XTerm" gives Shift+Insert with primary set.
  const PasteChord chord = paste_chord_for(front_ ? front_() : std::string());
  auto previous = clipboard_set(*clipboard_, text);
  if (!previous.ok()) return tindrelow::err(previous.error());
  // A window that pastes the primary selection gets the text there; without it the keystroke
  // would paste whatever was selected last.
  std::optional<std::string> previous_primary;
  if (chord.primary) {
    if (auto current = clipboard_->get_primary_text(); current.ok()) previous_primary = std::move(current.value());
    if (auto set = clipboard_->set_primary_text(text); !set) return tindrelow::err(set.error());
  }
  sleep_(kClipboardSettle);

  auto [tx, rx] = tindrelow::channel<tindrelow::Status>();
  // The task owns the sender, so destroying it unrun closes the channel and recv returns empty
  // instead of blocking for good.
  run_on_main_([tx = std::move(tx), keys = keys_, chord]() mutable {
    tx.send(keys->synth_paste_keys(chord));
    tx.reset();
  });
  std::optional<tindrelow::Status> keys = rx.recv();
  // The task was dropped unrun: the text stays on the clipboard, since whether the keystroke
  // went out is unknown.
  if (!keys) return tindrelow::err("receiving on a closed channel");

  sleep_(kPasteSettle);
  // Reached after a failed keystroke too; paste_or_leave_on_clipboard then sets the text again.
  clipboard_restore(*clipboard_, previous.value());
  if (previous_primary) (void)clipboard_->set_primary_text(*previous_primary);
  return std::move(*keys);
}

}  // namespace inject
