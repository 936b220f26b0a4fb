#pragma once
// The program's entry: `run` configures the desktop shell (its services, the command handler and
// the setup step), builds the compiled configuration and runs the shell's event loop;
// `setup_app` runs once on the main thread after the windows exist.
#include <functional>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "common/result.hpp"
#include "lib/dispatch.hpp"
#include "lib/hotkey.hpp"
#include "lib/ports.hpp"

namespace lib {

class App;

using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using HotkeyHandler = std::function<void(App&, const Hotkey&, bool pressed)>;
using SetupStep = std::function<tindrelow::Status(App&)>;
using CommandHandler = std::function<bool(App&, Call)>;

// How the shell is configured before it runs. The desktop build's shell is GTK/WebKit; the
// headless driver and tests bring their own.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  // A second launch is handed to the running instance, which calls the handler; the second
  // process then ends with status 0 without starting anything.
  virtual void single_instance(SecondInstanceHandler handler) = 0;
  virtual void url_opener() = 0;
  virtual void updater() = 0;
  virtual void process_control() = 0;
  // Launch at login, started with the given arguments.
  virtual void launch_at_login(std::vector<std::string> args) = 0;
  // One handler for every registered hotkey; none registered yet.
  virtual void global_shortcuts(HotkeyHandler handler) = 0;
  virtual void setup(SetupStep step) = 0;
  virtual void command_handler(CommandHandler handler) = 0;
  // Creates the windows of the configuration, runs the setup step, then serves events on the
  // calling (main) thread until the application exits. Returns the exit status, or the error
  // that kept the shell from starting (a failed setup step included).
  virtual tindrelow::Result<int> run(app_config::Context context) = 0;
};

// run's steps over a shell builder; returns the process exit status.
int run(ShellBuilder& shell, const app_config::AssetTable& assets);

tindrelow::Status setup_app(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_tray_menu(App& app, const std::string& id);
void on_tray_click(App& app, const TrayEvent& event);
// Window-event handler of "main": a close request hides the window, and ends the program where
// the desktop shows no tray icon. Returns true (keep it).
bool hide_main_on_close(App& app);
void hotkey_handler(App& app, const Hotkey& hotkey, bool pressed);

// The settings page's notice after start-up found the settings file unreadable.
std::string settings_kept_notice(const std::string& kept_name);

inline constexpr const char* kTrayId = "tindrelow-tray";
inline constexpr const char* kTrayTooltip = "Tindrelow — hold your hotkey to dictate";

}  // namespace lib
