#include "shell/desktop.hpp"

#include <cstdio>
#include <cstdlib>

#include "lib/startup.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "shell/gtk_shell.hpp"
#include "ui/web_assets.hpp"

namespace tindrelow {

void run() {
  shell::GtkShellOptions options;
  shell::use_x11_input(options);
#ifdef TINDRELOW_DEV_SERVER
  options.dev_server = true;
  options.devtools = true;
#endif
  options.frontmost = macos::frontmost_port();
  options.permissions = macos::permissions_port();
  options.bar_panel = macos::bar_panel_port();
  shell::GtkShellBuilder builder(std::move(options));
  const int status = lib::run(builder, web_assets::embedded());
  // Worker threads (audio, pipeline) may still run: end here, without running destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tindrelow
