/*
 * Registers the bar's two buttons as commands that answer null even when the press changed
 * nothing.
 */
#include "lib/command_groups.hpp"
#include "lib/recording.hpp"

namespace lib {

void add_recording_commands(Dispatcher& t) {
  t.add(command("bar_mute", Needs::State, {}, [](Context& c) -> CommandResult {
    bar_mute(c.app);
    return tindrelow::Json(nullptr);
  }));
  t.add(command("bar_close", Needs::State, {}, [](Context& c) -> CommandResult {
    // A running recording is stopped and its take still transcribed before the bar hides.
    bar_close(c.app);
    return tindrelow::Json(nullptr);
  }));
}

}  // namespace lib
