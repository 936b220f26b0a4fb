#pragma once
// The desktop shell on GTK 3 and WebKitGTK. It puts together one service per file: the windows
// (gtk_windows), their web views and the program's scheme (web_views), the page bridge with the
// event hub and the built-in commands (page_bridge), the tray (tray, one file per backend),
// single instance (hand_over), process control, the main-thread runner (main_queue), and the
// platform services probed from their tables of backends (backends, desktop_io).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "shell/backends.hpp"

namespace shell {

struct GtkShellOptions {
  // Pages from the page development server instead of the embedded table (development builds).
  bool dev_server = false;
  // The web inspector (development builds only).
  bool devtools = false;
  // Take part in single-instance hand-over (off for tests that run several shells).
  bool single_instance = true;
  // The system services of the macos module (or fakes); each given here is used instead of its
  // table below.
  std::shared_ptr<lib::FrontmostApp> frontmost;
  std::shared_ptr<lib::Permissions> permissions;
  std::shared_ptr<lib::BarPanel> bar_panel;
  // The platform services probed once the display is open, each from its table of backends in
  // order (shell/desktop_io.hpp has the desktop's). An empty table leaves its port empty; for the
  // tray, no icon shows.
  Backends backends;
  // The command that keeps the clipboard's text after the program ended where no clipboard
  // manager does (inject::Clipboard::keep_after_exit); empty: none.
  std::vector<std::string> clipboard_keeper;
  // Opens an address with the system's default handler; the default uses GIO.
  std::function<tindrelow::Status(const std::string& url)> open_url;
  // The launch's arguments (without the program) and working directory, handed to a running
  // instance; default: this process's own.
  std::optional<std::vector<std::string>> args;
  // Runs once the windows exist and setup finished, on the main thread (tests drive the shell
  // from here).
  std::function<void(lib::App&)> on_started;
};

class GtkShell;

class GtkShellBuilder final : public lib::ShellBuilder {
 public:
  explicit GtkShellBuilder(GtkShellOptions options);
  ~GtkShellBuilder() override;

  void single_instance(lib::SecondInstanceHandler handler) override;
  void url_opener() override;
  void updater() override;
  void process_control() override;
  void launch_at_login(std::vector<std::string> args) override;
  void global_shortcuts(lib::HotkeyHandler handler) override;
  void setup(lib::SetupStep step) override;
  void command_handler(lib::CommandHandler handler) override;
  tindrelow::Result<int> run(app_config::Context context) override;

  // The running shell, for tests: from the windows' creation on. It and the application stay
  // until the builder goes, because detached workers may still reach them after the event loop
  // ended; the program ends its process without destroying either.
  GtkShell* shell() const { return shell_.get(); }

 private:
  GtkShellOptions options_;
  lib::SecondInstanceHandler on_second_;
  lib::HotkeyHandler on_hotkey_;
  lib::SetupStep setup_;
  lib::CommandHandler commands_;
  std::optional<std::vector<std::string>> autostart_args_;
  bool opener_ = false, updater_ = false, process_ = false;
  std::unique_ptr<GtkShell> shell_;
};

// Test hooks of the running shell; the user reaches the same code through the tray and windows.
class GtkShell {
 public:
  virtual ~GtkShell() = default;
  // As if the user chose the tray menu item / clicked the tray icon.
  virtual void activate_tray_item(const std::string& id) = 0;
  virtual void tray_event(const lib::TrayEvent& event) = 0;
  // As if the user pressed the window's close button.
  virtual void request_close(const std::string& label) = 0;
  // Runs a function body in the window's page (it may await) and hands its result as JSON text,
  // or its error, to done.
  virtual void evaluate(const std::string& label, const std::string& body,
                        std::function<void(tindrelow::Result<std::string>)> done) = 0;
  // The X11 window id of the window (0 when it has none yet).
  virtual unsigned long x11_window(const std::string& label) = 0;
  virtual lib::App* app() = 0;
};

}  // namespace shell
