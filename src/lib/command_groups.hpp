#pragma once
// The command table is assembled from groups, one per area of the program, each in a file of
// its own next to the operations it exposes.
#include "lib/dispatch.hpp"

namespace lib {

void add_window_commands(Dispatcher& t);     // windows and system services
void add_settings_commands(Dispatcher& t);   // settings record, history, audio devices
void add_hotkey_commands(Dispatcher& t);     // hotkeys and the last take
void add_engine_commands(Dispatcher& t);     // engine choice, cloud settings, model downloads
void add_recording_commands(Dispatcher& t);  // the bar's recording controls
void add_ai_commands(Dispatcher& t);         // the AI rewrite's status

}  // namespace lib
