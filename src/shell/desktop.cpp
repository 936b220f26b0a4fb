#include "shell/desktop.hpp"

#include <cstdio>
#include <cstdlib>

#include "hotkeys/global_shortcuts_x11.hpp"
#include "inject/inject_desktop.hpp"
#include "lib/startup.hpp"
#include "macos/macos.hpp"
#include "shell/gtk_shell.hpp"
#include "ui/web_assets.hpp"

namespace tindrelow {

void run() {
  shell::GtkShellOptions options;
#ifdef TINDRELOW_DEV_SERVER
  options.dev_server = true;
  options.devtools = true;
#endif
  options.frontmost = macos::frontmost_port();
  options.permissions = macos::permissions_port();
  options.bar_panel = macos::bar_panel_port();
  options.clipboard = [](inject::MainRunner run_on_main) { return inject::make_gtk_clipboard(std::move(run_on_main)); };
  options.keys = [] { return inject::make_xtest_key_synth(); };
  options.shortcuts = []() -> std::shared_ptr<hotkeys::GlobalShortcuts> { return hotkeys::make_x11_global_shortcuts(); };
  shell::GtkShellBuilder builder(std::move(options));
  const int status = lib::run(builder, web_assets::embedded());
  // Worker threads (audio, pipeline) may still run: end here, without running destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tindrelow
