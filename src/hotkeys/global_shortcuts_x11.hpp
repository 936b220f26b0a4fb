#pragma once
// Global hotkeys on X11: passive key grabs on the root window of GDK's own display connection,
// so that key events arrive through GDK's event source on the main thread.
#include <memory>

#include "common/backend.hpp"
#include "hotkeys/global_shortcuts.hpp"

namespace hotkeys {

// Call on the main thread after gtk_init. On a display that is not X11 every registration fails
// with a message that says so.
std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts();
extern const tindrelow::Backend<GlobalShortcuts> kX11Shortcuts;

}  // namespace hotkeys
