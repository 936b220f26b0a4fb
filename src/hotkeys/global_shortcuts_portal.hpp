#pragma once
// Global hotkeys through the desktop portal's GlobalShortcuts interface (KDE Plasma 5.27 and
// later, GNOME 48 and later, Hyprland): each hotkey is a shortcut of a portal session of its own,
// bound with its combo as the preferred trigger; the portal's Activated and Deactivated signals
// are its key-down and key-up. The desktop may ask the user to confirm or change a trigger.
#include <memory>

#include "common/backend.hpp"
#include "common/result.hpp"
#include "hotkeys/global_shortcuts.hpp"

namespace hotkeys {

// Fails, with the reason, where no portal offers GlobalShortcuts. Main thread; the signals are
// served by the main loop.
tindrelow::Result<std::unique_ptr<GlobalShortcuts>> make_portal_global_shortcuts();
// Its record; it opens in Wayland sessions only (an X11 session has the key grabs).
extern const tindrelow::Backend<GlobalShortcuts> kPortalShortcuts;

}  // namespace hotkeys
