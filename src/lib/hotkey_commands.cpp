#include "lib/command_groups.hpp"

namespace lib {

void add_hotkey_commands(Dispatcher&) {}

}  // namespace lib
