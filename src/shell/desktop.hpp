#pragma once

namespace tindrelow {

// The desktop program: runs the application on the GTK/WebKit shell until the user quits and
// ends the process with its exit status.
[[noreturn]] void run();

}  // namespace tindrelow
