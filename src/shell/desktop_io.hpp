#pragma once
// The desktop's paste and hotkey services for the shell's ports: the GTK clipboard, the XTest
// paste keystroke and global shortcuts as X11 key grabs on the root window.
#include "shell/gtk_shell.hpp"

namespace shell {

void use_x11_input(GtkShellOptions& options);

}  // namespace shell
