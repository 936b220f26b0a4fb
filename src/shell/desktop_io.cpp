/*
 * Lists the backends of each platform service in the order they are tried, and picks the display
 * system the windows use. choose_display_backend has to run before GDK opens its display, while
 * use_x11_input narrows options that were already filled from the full tables.
 */
#include "shell/desktop_io.hpp"

#include <gdk/gdk.h>

#include <cstdlib>

#include "hotkeys/global_shortcuts_bindings.hpp"
#include "hotkeys/global_shortcuts_portal.hpp"
#include "hotkeys/global_shortcuts_x11.hpp"
#include "inject/inject_desktop.hpp"
#include "inject/inject_portal.hpp"
#include "inject/inject_wayland.hpp"
#include "macos/macos.hpp"
#include "shell/tray.hpp"
#include "wayland/registry.hpp"

namespace shell {

namespace {

using tindrelow::Backend;

// In probing order: the first backend that opens serves. The X11 backends refuse Wayland
// sessions, the Wayland and portal ones X11 sessions.
const Backend<lib::Tray>* const kTray[] = {&kStatusNotifierTray, &kXEmbedTray};
const Backend<hotkeys::GlobalShortcuts>* const kHotkeys[] = {&hotkeys::kPortalShortcuts, &hotkeys::kX11Shortcuts,
                                                             &hotkeys::kCompositorBindings};
const Backend<inject::KeySynth>* const kPaste[] = {&inject::kXTestKeys, &inject::kRemoteDesktopKeys,
                                                   &inject::kVirtualKeyboardKeys};
const Backend<inject::Clipboard>* const kClipboard[] = {&inject::kDataControlClipboard, &inject::kGtkClipboard};
const Backend<lib::FrontmostApp>* const kFrontmost[] = {&macos::kForeignToplevelFrontmost, &macos::kX11Frontmost};
const Backend<lib::BarPanel>* const kBar[] = {&macos::kLayerShellBar, &macos::kGtkBarPanel};

// One entry each, so there is nothing to fall back on if it does not open.
const Backend<hotkeys::GlobalShortcuts>* const kX11Hotkeys[] = {&hotkeys::kX11Shortcuts};
const Backend<inject::KeySynth>* const kX11Paste[] = {&inject::kXTestKeys};
const Backend<inject::Clipboard>* const kX11Clipboard[] = {&inject::kGtkClipboard};

// A variable that is set but empty counts as not set.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

const Backends& desktop_backends() {
  static const Backends all{kTray, kHotkeys, kPaste, kClipboard, kFrontmost, kBar};
  return all;
}

void choose_display_backend() {
  // There is a choice only when both displays exist: without DISPLAY there is no XWayland to go
  // to.
  if (set("GDK_BACKEND") || !set("WAYLAND_DISPLAY") || !set("DISPLAY")) return;
  // This is a separate connection, as GDK has none yet. If it cannot be opened, the X11 path is
  // taken as well.
  auto conn = wayland::Connection::open();
  if (conn && (*conn)->offers("zwlr_layer_shell_v1")) return;
  gdk_set_allowed_backends("x11");
}

// The tray, frontmost and bar tables stay as they were.
void use_x11_input(GtkShellOptions& options) {
  options.backends.hotkeys = kX11Hotkeys;
  options.backends.paste = kX11Paste;
  options.backends.clipboard = kX11Clipboard;
}

}  // namespace shell
