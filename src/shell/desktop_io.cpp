#include "shell/desktop_io.hpp"

#include "hotkeys/global_shortcuts_x11.hpp"
#include "inject/inject_desktop.hpp"

namespace shell {

void use_x11_input(GtkShellOptions& options) {
  options.clipboard = [](inject::MainRunner run_on_main) { return inject::make_gtk_clipboard(std::move(run_on_main)); };
  options.keys = [] { return inject::make_xtest_key_synth(); };
  options.shortcuts = []() -> std::shared_ptr<hotkeys::GlobalShortcuts> { return hotkeys::make_x11_global_shortcuts(); };
}

}  // namespace shell
