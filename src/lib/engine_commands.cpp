#include "lib/command_groups.hpp"

namespace lib {

void add_engine_commands(Dispatcher&) {}

}  // namespace lib
