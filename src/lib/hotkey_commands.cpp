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

// The setters answer once the desktop has answered the registration, so that the page's "Active
// now" or its error text tells what really happened; the main loop serves on meanwhile.
CommandDef hotkey_setter(const char* name, Slot slot) {
  return async_command<std::string>(name, Needs::App, {"hotkey"},
                                    [slot](Context& c, std::string combo, Responder responder) {
                                      if (!c.app.state()) return responder.error(state_missing_text(c.command));
                                      set_slot_hotkey(c.app, combo, slot, [responder](tindrelow::Status status) {
                                        if (status) {
                                          responder.ok(tindrelow::Json(nullptr));
                                        } else {
                                          responder.error(status.error());
                                        }
                                      });
                                    });
}

}  // namespace

void add_hotkey_commands(Dispatcher& t) {
  t.add(hotkey_setter("set_hotkey", Slot::Show));
  t.add(hotkey_setter("set_mute_hotkey", Slot::Mute));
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
