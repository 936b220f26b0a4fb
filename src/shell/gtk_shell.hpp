#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the windows built from the compiled window records,
// the pages served from the embedded asset table under the program's own scheme, the page bridge
// (command calls with JSON answers, events, the built-in commands behind the grant table), the
// tray icon, single instance, launch at login and the main-thread runner.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/startup.hpp"

namespace shell {

struct GtkShellOptions {
  // Pages from the page development server instead of the embedded table (development builds).
  bool dev_server = false;
  // The web inspector (development builds only).
  bool devtools = false;
  // Take part in single-instance hand-over (off for tests that run several shells).
  bool single_instance = true;
  // The system services of the macos module (or fakes).
  std::shared_ptr<lib::FrontmostApp> frontmost;
  std::shared_ptr<lib::Permissions> permissions;
  std::shared_ptr<lib::BarPanel> bar_panel;
  // The clipboard, the paste keystroke's synthesizer and the global shortcuts, made on the main
  // thread once the display is open (the desktop's need GTK). The clipboard is handed the shell's
  // main-thread runner. Left empty, the port stays empty.
  std::function<std::shared_ptr<inject::Clipboard>(std::function<void(std::function<void()>)> run_on_main)>
      clipboard;
  std::function<std::shared_ptr<inject::KeySynth>()> keys;
  std::function<std::shared_ptr<hotkeys::GlobalShortcuts>()> shortcuts;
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

  // The running shell (between the windows' creation and the end of run), for tests.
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
