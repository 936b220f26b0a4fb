#include "shell/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "inject/inject_desktop.hpp"
#include "lib/startup.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/process_control.hpp"
#include "ui/web_assets.hpp"

namespace tindrelow {

void run() {
  // The program's own clipboard keeper (see use in the shell): started with this one argument.
  constexpr const char* kKeepClipboard = "--keep-clipboard";
  const auto args = shell::own_arguments();
  if (args.size() == 2 && args[1] == kKeepClipboard) std::_Exit(inject::keep_clipboard(std::cin));

  shell::choose_display_backend();
  shell::GtkShellOptions options;
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
    options.clipboard_keeper = {exe.string(), kKeepClipboard};
  }
  options.backends = shell::desktop_backends();
#ifdef TINDRELOW_DEV_SERVER
  options.dev_server = true;
  options.devtools = true;
#endif
  options.permissions = macos::permissions_port();
  shell::GtkShellBuilder builder(std::move(options));
  const int status = lib::run(builder, web_assets::embedded());
  // Worker threads (audio, level loop, pipeline, downloads) may still run and reach the
  // application through the shell: end here, with the builder, the shell and the application
  // still whole, without running a destructor under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tindrelow
