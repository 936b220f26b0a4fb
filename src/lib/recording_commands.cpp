#include "lib/command_groups.hpp"

namespace lib {

void add_recording_commands(Dispatcher&) {}

}  // namespace lib
