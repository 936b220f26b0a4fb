#include "shell/desktop_io.hpp"

#include "hotkeys/global_shortcuts_x11.hpp"
#include "inject/inject_desktop.hpp"
#include "macos/macos.hpp"
#include "shell/tray.hpp"

namespace shell {

namespace {

using tindrelow::Backend;

// In probing order: the first backend that opens serves.
const Backend<lib::Tray>* const kTray[] = {&kXEmbedTray};
const Backend<hotkeys::GlobalShortcuts>* const kHotkeys[] = {&hotkeys::kX11Shortcuts};
const Backend<inject::KeySynth>* const kPaste[] = {&inject::kXTestKeys};
const Backend<inject::Clipboard>* const kClipboard[] = {&inject::kGtkClipboard};
const Backend<lib::FrontmostApp>* const kFrontmost[] = {&macos::kX11Frontmost};
const Backend<lib::BarPanel>* const kBar[] = {&macos::kGtkBarPanel};

}  // namespace

const Backends& desktop_backends() {
  static const Backends all{kTray, kHotkeys, kPaste, kClipboard, kFrontmost, kBar};
  return all;
}

void use_x11_input(GtkShellOptions& options) {
  options.backends.hotkeys = kHotkeys;
  options.backends.paste = kPaste;
  options.backends.clipboard = kClipboard;
}

}  // namespace shell
