#include "lib/app.hpp"
#include "lib/command_groups.hpp"
#include "lib/hotkey.hpp"
#include "lib/paste.hpp"

namespace lib {

namespace {

// These take the application handle and reach the state through it; before setup registered
// the state they answer as a command that needs the state would.
template <class F>
CommandResult with_state(Context& c, F f) {
  if (!c.app.state()) return tindrelow::err(state_missing_text(c.command));
  return f();
}

CommandResult null_or(tindrelow::Status status) {
  if (!status) return tindrelow::err(status.error());
  return tindrelow::Json(nullptr);
}

}  // namespace

void add_hotkey_commands(Dispatcher& t) {
  t.add(command<std::string>("set_hotkey", Needs::App, {"hotkey"}, [](Context& c, std::string combo) {
    return with_state(c, [&] { return null_or(set_slot_hotkey(c.app, combo, Slot::Show)); });
  }));
  t.add(command<std::string>("set_mute_hotkey", Needs::App, {"hotkey"}, [](Context& c, std::string combo) {
    return with_state(c, [&] { return null_or(set_slot_hotkey(c.app, combo, Slot::Mute)); });
  }));
  t.add(command("hotkey_failure", Needs::App, {}, [](Context& c) {
    return with_state(c, [&] {
      std::optional<std::string> failure = hotkey_failure(c.app);
      return CommandResult(failure ? tindrelow::Json(*failure) : tindrelow::Json(nullptr));
    });
  }));
  t.add(command("suspend_shortcuts", Needs::App, {}, [](Context& c) {
    return with_state(c, [&] {
      suspend_shortcuts(c.app);
      return CommandResult(tindrelow::Json(nullptr));
    });
  }));
  t.add(command("resume_shortcuts", Needs::App, {}, [](Context& c) {
    return with_state(c, [&] {
      resume_shortcuts(c.app);
      return CommandResult(tindrelow::Json(nullptr));
    });
  }));
  t.add(command("bar_insert_last", Needs::App, {}, [](Context& c) {
    return with_state(c, [&] {
      bar_insert_last(c.app);
      return CommandResult(tindrelow::Json(nullptr));
    });
  }));
}

}  // namespace lib
