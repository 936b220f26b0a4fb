#include "lib/command_groups.hpp"

namespace lib {

void add_settings_commands(Dispatcher&) {}

}  // namespace lib
