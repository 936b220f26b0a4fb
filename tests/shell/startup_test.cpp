// Start-up over fake desktop ports: what setup_app asks of the desktop and in which order, the
// state it registers, its fatal and non-fatal failures, the tray and close handlers, and run's
// configuration of the shell.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/engine_start.hpp"
#include "lib/startup.hpp"
#include "speech_model/onnx/runtime.hpp"
#include "support/app_harness.hpp"
#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace {

using Strings = std::vector<std::string>;

// Keeps nothing: a read finds no secret, and a write reports success and forgets the value. With
// it installed, start-up does not reach into the real keychain of the machine that runs the tests.
class MemoryStore final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

// A file's text, or "<missing>".
std::string text_or_missing(const std::filesystem::path& p) {
  // The error itself is dropped, so a file that exists but cannot be read also gives "<missing>".
  auto r = tindrelow::read_file(p);
  return r ? *r : std::string("<missing>");
}

struct Startup : ::testing::Test {
  // Members are destroyed in reverse order, so app goes first, while the desktop whose ports it
  // was built on and the log lines still exist.
  testing_support::TempDir dir;
  testing_support::FakeDesktop desk;
  Strings lines;
  std::unique_ptr<lib::App> app;

  void SetUp() override {
    config::set_default_store(std::make_unique<MemoryStore>());
    // The sink belongs to the whole process and holds a pointer to this fixture. TearDown must
    // therefore replace it before the fixture is destroyed, or a later log line would write into
    // freed memory.
    tindrelow::set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
    // Sets only the path. The folder does not exist yet, so a test that calls no write_settings
    // starts like a first launch.
    desk.data_dir = dir.path() / "data";
  }
  void TearDown() override { tindrelow::set_log_sink({}); }

  lib::App& make() {
    // A second call builds the new App and then destroys the earlier one, so a reference returned
    // before is no longer valid. The desktop is shared by both, along with its log, events and
    // files.
    app = std::make_unique<lib::App>(desk.ports(), *app_config::build_app_context(web_assets::embedded()));
    return *app;
  }
  void write_settings(const std::string& json) {
    // A failed ASSERT leaves this helper only; the test that called it carries on.
    ASSERT_TRUE(tindrelow::create_dirs(desk.data_dir).ok());
    ASSERT_TRUE(tindrelow::write_file(desk.data_dir / "settings.json", json).ok());
  }
};

// Checks the result of one start-up from several sides: registered state, desktop log, tray, log
// lines and events. It then follows the standing hotkey failure until a free combination clears
// it.
TEST_F(Startup, SetupRunsItsStepsInOrderAndKeepsRunningOnHotkeyErrors) {
  // Another program holds the default dictation hotkey.
  desk.shortcuts->refuse(*hotkeys::parse_hotkey("Ctrl+H"), "held by another program");
  auto& a = make();
  ASSERT_TRUE(lib::setup_app(a).ok());
  auto state = a.state();
  // Asserted because the checks below dereference the state.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, desk.data_dir);
  // No settings file was written, so the defaults are in force.
  EXPECT_EQ(*state->settings.lock(), config::Settings{});
  EXPECT_FALSE(state->engine.lock()->has_value());
  EXPECT_FALSE(state->recording.load());
  EXPECT_TRUE(state->show_armed.load());

  // Launch at login off (the default), the bar made non-activating, the tray built.
  EXPECT_EQ(desk.take_log(), (Strings{"autostart disable", "nonactivating bar", "accessibility check",
                                      "tray tindrelow-tray"}));
  ASSERT_TRUE(desk.tray);
  EXPECT_EQ(desk.tray->tooltip, "Tindrelow — hold your hotkey to dictate");
  ASSERT_EQ(desk.tray->menu.size(), 2u);
  EXPECT_EQ(desk.tray->menu[0].id + "=" + desk.tray->menu[0].text, "settings=Settings");
  EXPECT_EQ(desk.tray->menu[1].id + "=" + desk.tray->menu[1].text, "quit=Quit Tindrelow");
  EXPECT_FALSE(desk.tray->menu_on_left_click);
  ASSERT_NE(desk.tray->icon, nullptr);
  // 32 by 32 pixels at 4 bytes each make 4096 bytes, so an icon in another size or without alpha
  // would fail.
  EXPECT_EQ(desk.tray->icon->rgba.size(), 32u * 32u * 4u);

  // The show/hide hotkey is registered; the refused one gives a line on stderr and an error state
  // the page shows, and start-up goes on.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[tindrelow] Show hotkey Ctrl+Shift+H registered OK"), lines.end());
  // The middle part is the reason given to refuse above, passed through unchanged. This text is
  // used both for the log line and for the command's error; the standing failure adds the advice
  // to rebind.
  const std::string why = "hotkey \"Ctrl+H\" unavailable (held by another program) — another app may own it";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[tindrelow] mute hotkey registration FAILED: " + why), lines.end());
  // The failure also stands, for pages that load later, and its event says so.
  const std::string standing = tindrelow::to_compact(tindrelow::Json(why + " — rebind it in Settings"));
  // Two events in a fixed order: the failure that stands, then the error state with the same text
  // as its detail.
  ASSERT_EQ(desk.events.size(), 2u);
  EXPECT_EQ(desk.events[0], (std::pair<std::string, std::string>{"tindrelow://hotkey-failure", standing}));
  EXPECT_EQ(desk.events[1].first, "tindrelow://state");
  EXPECT_EQ(desk.events[1].second, tindrelow::to_compact(tindrelow::Json{{"detail", why + " — rebind it in Settings"},
                                                                           {"state", "error"}}));
  EXPECT_EQ(*state->show_registered.lock(), *hotkeys::parse_hotkey("Ctrl+Shift+H"));
  // Stays empty after the refusal, so the program does not take a hotkey for its own that it never
  // received.
  EXPECT_FALSE(state->mute_registered.lock()->has_value());
  EXPECT_EQ(testing_support::call(a, "hotkey_failure"), standing);
  // Trying the held combo again, or a combo that does not parse, leaves it standing and sends
  // nothing; a free combo registers and clears it, once.
  desk.events.clear();
  // The command returns the bare reason, without the advice to rebind that the standing text
  // carries.
  EXPECT_EQ(testing_support::call(a, "set_mute_hotkey", R"({"hotkey":"Ctrl+H"})"), "ERR:" + why);
  EXPECT_EQ(testing_support::call(a, "set_mute_hotkey", R"({"hotkey":"Ctrl+Nope"})").rfind("ERR:unrecognized", 0), 0u);
  EXPECT_EQ(testing_support::call(a, "hotkey_failure"), standing);
  EXPECT_EQ(testing_support::call(a, "set_mute_hotkey", R"({"hotkey":"Ctrl+J"})"), "null");
  EXPECT_EQ(testing_support::call(a, "hotkey_failure"), "null");
  // The events were cleared before the three attempts, so this one entry belongs to Ctrl+J. The
  // null payload tells pages to drop the failure, and the two failed attempts sent nothing.
  EXPECT_EQ(desk.events, (std::vector<std::pair<std::string, std::string>>{{"tindrelow://hotkey-failure", "null"}}));
  // Registered once: a second setup cannot replace the state.
  EXPECT_FALSE(a.manage(state));
}

TEST_F(Startup, SettingsFileDrivesLaunchAtLoginAndPermissionPrompt) {
  write_settings(R"({"autostart": true, "bar_x": 10, "bar_y": 20})");
  // The missing permission adds a step: "accessibility prompt" appears after the check, where the
  // default start-up above goes straight on to the tray.
  desk.accessibility = false;
  desk.failing = {"enable"};  // ignored
  auto& a = make();
  ASSERT_TRUE(lib::setup_app(a).ok());
  EXPECT_TRUE(a.state()->settings.lock()->autostart);
  // Shows that the file itself was read and that a record naming only some of the settings is
  // accepted.
  EXPECT_EQ(a.state()->settings.lock()->bar_x, 10);
  EXPECT_EQ(desk.take_log(), (Strings{"autostart enable", "nonactivating bar", "accessibility check",
                                      "accessibility prompt", "tray tindrelow-tray"}));
}

TEST_F(Startup, AnUnreadableSettingsFileIsKeptAsideAndTheSettingsPageToldOnce) {
  // The last string is never closed, so the text is not valid JSON, as after a write that was cut
  // short. The readable hotkey in front of the damage is not rescued: the settings below are the
  // plain defaults.
  const std::string truncated = R"({"hotkey": "Alt+K", "mute_hotkey": "Alt+)";
  write_settings(truncated);
  auto& a = make();
  ASSERT_TRUE(lib::setup_app(a).ok());
  EXPECT_EQ(*a.state()->settings.lock(), config::Settings{});
  // The file was moved and not copied, so the next start finds no broken settings.json to complain
  // about again.
  EXPECT_FALSE(std::filesystem::exists(desk.data_dir / "settings.json"));
  EXPECT_EQ(text_or_missing(desk.data_dir / "settings.json.invalid"), truncated);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[tindrelow] settings.json could not be read (not a valid settings record); kept it as "
                      "settings.json.invalid and started with the defaults"),
            lines.end());
  const std::string notice = tindrelow::to_compact(tindrelow::Json(
      "your settings file could not be read, so Tindrelow started with the defaults — your old settings were kept "
      "as settings.json.invalid"));
  EXPECT_EQ(testing_support::call(a, "settings_notice"), notice);
  // Asking takes the notice away, so the page is told once even if it loads again.
  EXPECT_EQ(testing_support::call(a, "settings_notice"), "null");
  // The user's first change saves the defaults beside the kept file.
  EXPECT_EQ(testing_support::call(a, "set_cleanup", R"({"enabled":false})"), "null");
  // Saving must write settings.json and leave the kept copy alone, since that copy is the user's
  // only record of the old settings.
  EXPECT_EQ(text_or_missing(desk.data_dir / "settings.json.invalid"), truncated);
  EXPECT_TRUE(config::parse_settings(text_or_missing(desk.data_dir / "settings.json")));

  // A readable file: nothing to tell.
  auto& b = make();
  ASSERT_TRUE(lib::setup_app(b).ok());
  // The value comes from the change made through the first app, which shows that the saved file
  // was read back.
  EXPECT_FALSE(b.state()->settings.lock()->cleanup);
  EXPECT_EQ(testing_support::call(b, "settings_notice"), "null");
}

TEST_F(Startup, FatalAndSkippedSteps) {
  {
    desk.data_dir_fails = true;
    auto st = lib::setup_app(make());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "app data dir: no home directory");
    // The failure comes before any state is registered, so nothing half built is left for a
    // command to find.
    EXPECT_FALSE(app->state());
    desk.data_dir_fails = false;
  }
  {
    // A tray that cannot be made ends the start-up, in contrast to the failing "enable" above,
    // which is passed over.
    desk.failing = {"tray"};
    auto st = lib::setup_app(make());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "tray: cannot create the tray icon");
    desk.failing.clear();
  }
  {
    // Without a bar or a settings window, their steps are skipped.
    desk.windows.erase("bar");
    desk.windows.erase("main");
    // Throws away what the two failed starts logged, so the comparison below sees this start
    // alone.
    desk.take_log();
    ASSERT_TRUE(lib::setup_app(make()).ok());
    EXPECT_EQ(desk.take_log(), (Strings{"autostart disable", "accessibility check", "tray tindrelow-tray"}));
  }
}

TEST_F(Startup, TrayCloseAndSecondLaunchHandlers) {
  auto& a = make();
  ASSERT_TRUE(lib::setup_app(a).ok());
  desk.take_log();

  // Closing the settings window hides it and keeps it.
  ASSERT_TRUE(desk.windows["main"].on_close);
  // The result true tells the shell that the close was dealt with, so the window is hidden and not
  // destroyed.
  EXPECT_TRUE(desk.windows["main"].on_close());
  EXPECT_EQ(desk.take_log(), (Strings{"hide main"}));
  EXPECT_FALSE(desk.windows["main"].visible);

  // One sequence serves the tray menu, a second launch and a tray click. The order counts: a
  // hidden or minimized window has to be back on screen before it can take the focus.
  const Strings shown{"show main", "unminimize main", "focus main"};
  desk.tray->on_menu("settings");
  EXPECT_EQ(desk.take_log(), shown);
  lib::on_second_instance(a, {"--ignored"}, "/somewhere");
  EXPECT_EQ(desk.take_log(), shown);

  using E = lib::TrayEvent;
  // A single click of the left button shows the window on release only. A full click sends Down
  // and then Up, so acting on both would show it twice.
  const std::pair<E, bool> clicks[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& [event, shows] : clicks) {
    desk.tray->on_event(event);
    // Reading the log also empties it, so each event is judged on its own and an event that should
    // do nothing must leave it empty.
    EXPECT_EQ(desk.take_log(), shows ? shown : Strings{});
  }

  desk.tray->on_menu("unknown");
  EXPECT_TRUE(desk.take_log().empty());
  a.state()->recording = true;  // quitting does not wait for a recording
  desk.tray->on_menu("quit");
  EXPECT_EQ(desk.exit_code, 0);
}

TEST_F(Startup, ClosingTheGuideHidesItAndWithoutATrayIconClosingTheSettingsQuits) {
  auto& a = make();
  ASSERT_TRUE(lib::setup_app(a).ok());
  desk.take_log();
  ASSERT_TRUE(desk.windows["guide"].on_close);
  EXPECT_TRUE(desk.windows["guide"].on_close());
  EXPECT_EQ(desk.take_log(), (Strings{"hide guide"}));
  // Still without a value: closing the guide must not end the program, whatever happens to the
  // settings window.
  EXPECT_FALSE(desk.exit_code);

  // Changed after setup has run, and the close handler still notices, so it asks at the moment of
  // closing. With no visible icon there would be no way back to a hidden window, which is why the
  // program exits.
  desk.tray_shown = false;  // no tray on this desktop shows the icon
  EXPECT_TRUE(desk.windows["main"].on_close());
  EXPECT_EQ(desk.take_log(), (Strings{"hide main", "exit 0"}));
  EXPECT_EQ(desk.exit_code, 0);
}

TEST_F(Startup, PointsOnnxRuntimeAtTheShippedLibraryOnlyWhenUnset) {
  using speech_model::onnx::runtime_library_path;
  const auto lib_path = desk.data_dir / "resources" / lib::kBundledOrtLibrary;
  auto& a = make();
  ::unsetenv("ORT_DYLIB_PATH");
  // The library file does not exist yet, so the call changes nothing and logs nothing.
  lib::point_ort_at_bundled_dylib(a);  // nothing shipped: the loader's own search
  EXPECT_EQ(runtime_library_path(), "");

  ASSERT_TRUE(tindrelow::create_dirs(lib_path.parent_path()).ok());
  // An empty file is enough, because the function looks for its presence and does not load it.
  ASSERT_TRUE(tindrelow::write_file(lib_path, "").ok());
  ::setenv("ORT_DYLIB_PATH", "", 1);  // empty counts as set
  // The library is there now, but the variable exists, if only as an empty string, so the user's
  // setting is respected and no path is set.
  lib::point_ort_at_bundled_dylib(a);
  EXPECT_EQ(runtime_library_path(), "");
  EXPECT_TRUE(lines.empty());

  // The path goes to the loader directly; the environment is never written while threads run.
  ::unsetenv("ORT_DYLIB_PATH");
  lib::point_ort_at_bundled_dylib(a);
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);
  // The loader has the path although the variable is still unset, as the check above shows.
  EXPECT_EQ(runtime_library_path(), lib_path.string());
  EXPECT_EQ(lines, (Strings{"[tindrelow] ORT_DYLIB_PATH -> " + lib_path.string()}));
  ::setenv("ORT_DYLIB_PATH", "/elsewhere/libonnxruntime.so.1", 1);
  // The shipped path is still stored from the step before, so this shows that the variable is read
  // at each query and wins.
  EXPECT_EQ(runtime_library_path(), "/elsewhere/libonnxruntime.so.1") << "the variable still comes first";
  ::unsetenv("ORT_DYLIB_PATH");
  // The stored path belongs to the whole process, so it is cleared for the tests that follow.
  speech_model::onnx::use_shipped_library("");
}

// A shell that records how run configured it, then runs setup on fake ports.
class RecordingShell final : public lib::ShellBuilder {
 public:
  Strings calls;
  // Must be set before run, which builds the App from its ports without a check.
  testing_support::FakeDesktop* desk = nullptr;
  lib::SetupStep setup_step;
  lib::CommandHandler commands;
  std::unique_ptr<lib::App> app;

  // The handler is dropped, because only the fact and the order of the call are tested here.
  void single_instance(lib::SecondInstanceHandler) override { calls.push_back("single_instance"); }
  void url_opener() override { calls.push_back("url_opener"); }
  void updater() override { calls.push_back("updater"); }
  void process_control() override { calls.push_back("process_control"); }
  void launch_at_login(std::vector<std::string> args) override {
    calls.push_back("launch_at_login " + std::to_string(args.size()));
  }
  void global_shortcuts(lib::HotkeyHandler) override { calls.push_back("global_shortcuts"); }
  // Stores the step without running it. As in a real shell, setup can only run once an App exists,
  // and that happens in run.
  void setup(lib::SetupStep s) override {
    calls.push_back("setup");
    setup_step = std::move(s);
  }
  void command_handler(lib::CommandHandler h) override {
    calls.push_back("command_handler");
    commands = std::move(h);
  }
  tindrelow::Result<int> run(app_config::Context context) override {
    // The version is read before the context is moved into the App on the next line.
    calls.push_back("run " + context.version);
    app = std::make_unique<lib::App>(desk->ports(), std::move(context));
    // Passes a setup failure on as the result of run, which lets the test see how lib::run reports
    // it.
    if (auto st = setup_step(*app); !st) return tindrelow::err(st.error());
    // Differs from the usual 0 and 1, so the test can tell that lib::run returns the shell's exit
    // code and not one of its own.
    return 7;
  }
};

TEST_F(Startup, RunConfiguresTheShellInOrder) {
  RecordingShell shell;
  shell.desk = &desk;
  EXPECT_EQ(lib::run(shell, web_assets::embedded()), 7);
  // The command handler and the setup step have to be in place before run, as run never comes back
  // to collect them later. The trailing 0 is the number of arguments for launch at login.
  EXPECT_EQ(shell.calls, (Strings{"single_instance", "url_opener", "updater", "process_control", "launch_at_login 0",
                                  "global_shortcuts", "setup", "command_handler", "run 0.1.27"}));
  // The installed handler is the dispatcher.
  std::string answer;
  // The body is left as it is, since permission_status takes no arguments.
  lib::Call c;
  c.name = "permission_status";
  c.responder = lib::Responder([&](lib::Answer a) { answer = a.json; });
  EXPECT_TRUE(shell.commands(*shell.app, std::move(c)));
  EXPECT_EQ(answer, R"({"accessibility":"granted","microphone":"granted","relevant":true})");

  // A failing setup stops the program with a fatal diagnostic.
  RecordingShell failing;
  failing.desk = &desk;
  desk.data_dir_fails = true;
  // Removes what the successful run logged, so the comparison below can demand exactly one line.
  lines.clear();
  // The shell's error becomes exit code 1 here, and its text ends up in the log line checked next.
  EXPECT_EQ(lib::run(failing, web_assets::embedded()), 1);
  EXPECT_EQ(lines, (Strings{"[tindrelow] error while running the application: app data dir: no home directory"}));
}

}  // namespace
