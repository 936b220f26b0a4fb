#include "lib/paste.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "inject/paste.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dictation_hooks.hpp"
#include "lib/events.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Status;

namespace {

constexpr std::chrono::milliseconds kInsertLastDelay{150};
constexpr const char* kInsertLastFailed = "paste failed — text is on your clipboard, press Ctrl+V";

// Characters, not bytes: the text is UTF-8, so every byte that does not continue a sequence
// starts one.
size_t char_count(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

Status check_can_paste(App& app) {
  if (!app.paster()) return err("pasting is not available: no clipboard");
  // The keystroke is posted to the main thread and waited for: from the main thread itself that
  // wait would never end.
  if (app.ports().main_thread && app.ports().main_thread->is_current())
    return err("a paste cannot run on the main thread");
  return {};
}

void wait(App& app, std::chrono::milliseconds d) {
  if (app.ports().sleep)
    app.ports().sleep(d);
  else
    std::this_thread::sleep_for(d);
}

}  // namespace

Status paste_dispatch(App& app, const std::string& text) {
  if (auto can = check_can_paste(app); !can) return can;
  return app.paster()->paste(text);
}

tindrelow::Result<inject::PasteOutcome> paste_or_leave_on_clipboard(App& app, const std::string& text) {
  if (auto can = check_can_paste(app); !can) {
    if (app.ports().clipboard) (void)inject::clipboard_set(*app.ports().clipboard, text);
    return err(can.error());
  }
  if (auto why = app.paster()->cannot_type()) log_line("nothing can type here (" + *why + "); the text stays on the clipboard");
  return app.paster()->paste_or_leave_on_clipboard(text);
}

const char* pasted_text(inject::PasteOutcome outcome) {
  return outcome == inject::PasteOutcome::Typed ? "typed ✓" : "copied — press Ctrl+V";
}

void bar_insert_last(App& app) {
  std::optional<std::string> take;
  if (auto state = app.state()) take = state->last_take.snapshot();
  if (!take) {
    log_line("insert-last: no transcript stored");
    return;
  }
  const std::string text = std::move(*take);
  auto job = [&app, text] {
    wait(app, kInsertLastDelay);
    log_line("insert-last: pasting " + std::to_string(char_count(text)) + " chars");
    if (auto pasted = paste_or_leave_on_clipboard(app, text); pasted) {
      emit_state(app, "idle", pasted_text(*pasted));
    } else {
      log_line("insert-last paste failed: " + pasted.error());
      emit_state(app, "error", kInsertLastFailed);
    }
  };
  // Paced by the app's clock like the dictation threads, so that whoever waits for those (the
  // headless driver's wait_idle) also waits for this paste.
  if (!spawn_worker(app, "insert-last", std::move(job))) {
    // No thread for the paste (the reason is logged): the text goes where the user can still
    // paste it by hand. The clipboard runs in place on the main thread, where commands run.
    if (app.ports().clipboard) (void)inject::clipboard_set(*app.ports().clipboard, text);
    emit_state(app, "error", kInsertLastFailed);
  }
}

}  // namespace lib
