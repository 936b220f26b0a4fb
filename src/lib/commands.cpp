// The command table: every own command of the pages, by name, with its needs and arguments.
#include "lib/command_groups.hpp"
#include "lib/windows.hpp"

namespace lib {

void add_window_commands(Dispatcher& t) {
  // These rows look the state up themselves, through the application handle, so run_def does not
  // demand it for them.
  t.add(command("open_guide", Needs::App, {}, [](Context& c) { return open_guide(c.app); }));
  t.add(command("bar_toggle_settings", Needs::App, {}, [](Context& c) { return bar_toggle_settings(c.app); }));
  t.add(command("permission_status", Needs::Nothing, {}, [](Context& c) { return permission_status(c.app); }));
  t.add(command<std::string>("open_privacy_settings", Needs::Nothing, {"pane"},
                             [](Context& c, std::string pane) { return open_privacy_settings(c.app, pane); }));
}

namespace {

// The order of the groups matters only if two share a name, since add lets the later row replace
// the earlier one.
Dispatcher build_table() {
  Dispatcher t;
  add_window_commands(t);
  add_settings_commands(t);
  add_hotkey_commands(t);
  add_engine_commands(t);
  add_recording_commands(t);
  add_ai_commands(t);
  return t;
}

}  // namespace

// Built on the first call, once even when threads race for it, and constant afterwards, so
// detached calls can keep pointers to its rows.
const Dispatcher& command_table() {
  static const Dispatcher table = build_table();
  return table;
}

bool dispatch_command(App& app, Call call) { return command_table().dispatch(app, std::move(call)); }

}  // namespace lib
