#pragma once
// The operating-system services the program calls directly: microphone and accessibility
// permission, the privacy settings, the application in front with its window title, and the
// non-activating bar window. The names are the program's own; each platform implements them in
// files named for it (Linux/X11 here).
#include <memory>
#include <optional>
#include <string>

#include "common/backend.hpp"
#include "common/result.hpp"
#include "lib/ports.hpp"

namespace macos {

// "granted", "denied" or "undetermined".
std::string mic_status();
// Whether the program may synthesize keystrokes into other applications; with prompt set the
// system asks the user when it may not.
bool accessibility_trusted(bool prompt);
// Starts the system's viewer on a privacy settings address; does not wait for it.
tindrelow::Status open_system_settings(const std::string& address);
// The application in front and the title of its focused window; none when nothing is in front.
std::optional<lib::FrontApp> frontmost_app();
// Makes the bar's native window one that never takes the focus, stays above the others, shows on
// every workspace and stays out of the taskbar and pager. Null does nothing.
void make_bar_nonactivating(void* native_window);
// The same on Wayland compositors with the layer-shell protocol: the bar becomes a surface of
// the overlay layer that never gets the keyboard, placed from the output's top-left corner.
void make_bar_layer_surface(void* native_window);

// The same services as the core's ports.
std::shared_ptr<lib::FrontmostApp> frontmost_port();
std::shared_ptr<lib::Permissions> permissions_port();
std::shared_ptr<lib::BarPanel> bar_panel_port();

// The same as backend records, for the shell's probing.
extern const tindrelow::Backend<lib::FrontmostApp> kX11Frontmost;
// Opens in Wayland sessions whose compositor has the wlroots foreign-toplevel-management protocol.
extern const tindrelow::Backend<lib::FrontmostApp> kForeignToplevelFrontmost;
extern const tindrelow::Backend<lib::BarPanel> kGtkBarPanel;
// Opens where the program's windows are Wayland ones and the compositor has layer-shell.
extern const tindrelow::Backend<lib::BarPanel> kLayerShellBar;

}  // namespace macos
