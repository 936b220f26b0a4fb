// The hotkeys of the running program under a real X server: the GTK shell with the X11 shortcut
// service, start-up's registration and its error when another X client holds the dictation
// hotkey, keys typed with xdotool reaching the program's hotkey handler, and the page commands
// that change and pause the registrations.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Status) clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "config/keychain.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/startup.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "shell/gtk_shell.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class MemoryStore final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

class NoFront final : public lib::FrontmostApp {
 public:
  std::optional<lib::FrontApp> query() override { return std::nullopt; }
};

void serve_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Runs xdotool on a worker while the main loop serves the key events, then a little longer so
// the last ones arrive.
void xdotool_while_serving(const std::string& args) {
  std::atomic<bool> done{false};
  int status = 0;
  std::thread worker([&] {
    status = std::system(("xdotool " + args).c_str());
    done = true;
  });
  while (!done) serve_for(5ms);
  worker.join();
  serve_for(300ms);
  ASSERT_EQ(status, 0) << args;
}

// run() as the program does it; the test hears what reaches the hotkey handler on its way.
class HearingHotkeys final : public lib::ShellBuilder {
 public:
  HearingHotkeys(shell::GtkShellBuilder& inner, Strings& heard) : inner_(inner), heard_(heard) {}
  void single_instance(lib::SecondInstanceHandler h) override { inner_.single_instance(std::move(h)); }
  void url_opener() override { inner_.url_opener(); }
  void updater() override { inner_.updater(); }
  void process_control() override { inner_.process_control(); }
  void launch_at_login(std::vector<std::string> a) override { inner_.launch_at_login(std::move(a)); }
  void global_shortcuts(lib::HotkeyHandler h) override {
    inner_.global_shortcuts([this, h = std::move(h)](lib::App& app, const lib::Hotkey& k, bool pressed) {
      heard_.push_back(std::string(pressed ? "down " : "up ") + hotkeys::to_string(k));
      h(app, k, pressed);
    });
  }
  void setup(lib::SetupStep s) override { inner_.setup(std::move(s)); }
  void command_handler(lib::CommandHandler h) override { inner_.command_handler(std::move(h)); }
  tindrelow::Result<int> run(app_config::Context c) override { return inner_.run(std::move(c)); }

 private:
  shell::GtkShellBuilder& inner_;
  Strings& heard_;
};

TEST(HotkeyShell, RefusedHotkeyLeavesTheOtherWorkingAndAHeldKeyIsOnePressAndRelease) {
  testing_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  config::set_default_store(std::make_unique<MemoryStore>());
  Strings lines;
  tindrelow::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });

  // Another X client holds the default dictation hotkey, Ctrl+H.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr) << "needs an X display (DISPLAY)";
  XGrabKey(other, XKeysymToKeycode(other, XK_h), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  Strings heard;
  shell::GtkShellOptions o;
  o.single_instance = false;
  o.frontmost = std::make_shared<NoFront>();
  o.permissions = macos::permissions_port();
  o.bar_panel = macos::bar_panel_port();
  shell::use_x11_input(o);
  o.on_started = [&](lib::App& app) {
    auto has_line = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has_line("[tindrelow] Show hotkey Ctrl+Shift+H registered OK"));
    EXPECT_TRUE(has_line("[tindrelow] mute hotkey registration FAILED: hotkey \"Ctrl+H\" unavailable (the key "
                         "combination is already grabbed by another X client) — another app may own it"));
    EXPECT_FALSE(app.state()->mute_registered.lock()->has_value());

    // The show/hide hotkey works beside the refused one; held for 1.5 s it is one press and one
    // release, whatever the keyboard's auto-repeat sends meanwhile.
    xdotool_while_serving("keydown ctrl+shift+h sleep 1.5 keyup ctrl+shift+h");
    EXPECT_EQ(heard, (Strings{"down Ctrl+Shift+KeyH", "up Ctrl+Shift+KeyH"}));

    // The settings page rebinds the dictation hotkey; it works at once.
    heard.clear();
    EXPECT_EQ(testing_support::call(app, "set_mute_hotkey", R"({"hotkey": "Ctrl+Alt+KeyM"})"), "null");
    xdotool_while_serving("key ctrl+alt+m");
    EXPECT_EQ(heard, (Strings{"down Ctrl+Alt+KeyM", "up Ctrl+Alt+KeyM"}));

    // While the page captures a combo, neither hotkey reaches the program; afterwards both do.
    heard.clear();
    EXPECT_EQ(testing_support::call(app, "suspend_shortcuts"), "null");
    xdotool_while_serving("key ctrl+shift+h key ctrl+alt+m");
    EXPECT_TRUE(heard.empty()) << heard.front();
    EXPECT_EQ(testing_support::call(app, "resume_shortcuts"), "null");
    xdotool_while_serving("key ctrl+alt+m key ctrl+shift+h");
    EXPECT_EQ(heard, (Strings{"down Ctrl+Alt+KeyM", "up Ctrl+Alt+KeyM", "down Ctrl+Shift+KeyH", "up Ctrl+Shift+KeyH"}));
    app.exit(0);
  };
  shell::GtkShellBuilder builder(o);
  HearingHotkeys hearing(builder, heard);
  EXPECT_EQ(lib::run(hearing, web_assets::embedded()), 0);

  XCloseDisplay(other);
  tindrelow::set_log_sink({});
}

}  // namespace
