#pragma once
// The desktop's backends of every platform service, in the order the shell probes them. A new
// backend is one more file in its service's module, defining its record, and one more line in
// its table in desktop_io.cpp.
#include "shell/backends.hpp"
#include "shell/gtk_shell.hpp"

namespace shell {

// Every table of the desktop program.
const Backends& desktop_backends();

// Before the toolkit opens its display: in a Wayland session whose compositor cannot keep the
// bar above the other windows without giving it the focus (no layer-shell protocol: GNOME), the
// program's windows go through XWayland, where an X11 window can. A GDK_BACKEND of the user's
// own is left alone.
void choose_display_backend();

// Only the X11 hotkeys, the XTest paste keystroke and the GTK clipboard (for tests on X11).
void use_x11_input(GtkShellOptions& options);

}  // namespace shell
