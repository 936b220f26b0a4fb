// Dictation through the desktop portal, as on GNOME or KDE: Debian's real portal frontend runs
// on the program's private session bus with a backend of the test's own (tests/support/
// portal_stand_in.hpp), and the program runs under a headless Wayland compositor (sway). The
// dictation hotkey is bound through the portal's GlobalShortcuts and pressed and let go by the
// backend's Activated and Deactivated; the paste keystroke must reach the backend through the
// portal's RemoteDesktop keyboard; the program serves while the desktop asks about a binding; a
// shortcut the user declines or the desktop refuses must say so, on the settings page too.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include "support/dictation_rig.hpp"
#include "support/page_probe.hpp"
#include "support/portal_stand_in.hpp"
#include "support/program_run.hpp"
#include "support/sway.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CloudServer;
using testing_support::Dictation;
using testing_support::PortalStandIn;
using testing_support::serve_until;
using Env = std::map<std::string, std::string>;

const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
const char* kPermissionStore = "/usr/libexec/xdg-permission-store";

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// sway, the program's bus, the backend and the frontend on it, and the program's settings.
class PortalDesktop {
 public:
  PortalDesktop() : sway_(tmp_.path() / "sway", ""), dictation_(sway_.env()) {}
  ~PortalDesktop() {
    testing_support::stop(frontend_);
    testing_support::stop(store_);
  }

  // Starts the backend and the frontend; false (with the reason in `why`) when one is missing.
  bool start(std::string& why) {
    if (!sway_.up()) return why = "sway did not start:\n" + sway_.log(), false;
    if (!dictation_.sound_ready()) return why = "PulseAudio did not start:\n" + dictation_.sound_log(), false;
    if (!dictation_.keyring_ready()) return why = "the Secret Service did not come up", false;
    const std::string bus = dictation_.env.at("DBUS_SESSION_BUS_ADDRESS");
    stand_in_ = std::make_unique<PortalStandIn>(bus);
    if (!stand_in_->owns_name()) return why = "the backend could not take its bus name", false;
    PortalStandIn::write_portal_file(tmp_.path() / "portals");
    const Env env = {{"DBUS_SESSION_BUS_ADDRESS", bus},
                     {"XDG_CURRENT_DESKTOP", PortalStandIn::kDesktop},
                     {"XDG_DESKTOP_PORTAL_DIR", (tmp_.path() / "portals").string()},
                     {"XDG_DATA_HOME", (tmp_.path() / "portal-data").string()},
                     {"XDG_RUNTIME_DIR", dictation_.env.at("XDG_RUNTIME_DIR")}};
    store_ = testing_support::spawn_with_env(env, {kPermissionStore, "--replace"}, tmp_.path() / "store.log");
    frontend_ = testing_support::spawn_with_env(env, {kFrontend, "--replace"}, frontend_log());
    for (int i = 0; i < 600; ++i) {
      if (testing_support::shell_output(env, "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.portal.Desktop")
              .find("true") != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return why = "the portal frontend did not come up:\n" + frontend_text(), false;
  }

  fs::path frontend_log() const { return tmp_.path() / "portal.log"; }
  std::string frontend_text() const {
    auto text = tindrelow::read_file(frontend_log());
    return text ? *text : "";
  }

  PortalStandIn& stand_in() { return *stand_in_; }
  Dictation& dictation() { return dictation_; }
  bool wait_for_call(const std::string& call, std::chrono::milliseconds limit = 30s) {
    return serve_until([&] { return contains(stand_in_->calls(), call); }, limit);
  }

 private:
  testing_support::TempDir tmp_;
  testing_support::HeadlessSway sway_;
  Dictation dictation_;
  std::unique_ptr<PortalStandIn> stand_in_;
  pid_t store_ = -1, frontend_ = -1;
};

void skip_without_tools() {
  for (const char* tool : {"sway", "unshare", kFrontend, kPermissionStore, "pulseaudio", "paplay", "espeak-ng", "sox",
                           "dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
}

TEST(PortalDictation, HotkeyFromThePortalRecordsATakeAndThePasteGoesThroughItsKeyboard) {
  skip_without_tools();
  if (IsSkipped()) return;
  PortalDesktop desk;
  std::string why;
  ASSERT_TRUE(desk.start(why)) << why;
  Dictation& d = desk.dictation();
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog.");
  d.write_cloud_settings(cloud, "gsk_portal_loopback_key", "push_to_talk");
  const fs::path speech = d.speech();
  d.start();
  ASSERT_TRUE(d.wait_logged("[tindrelow] hotkeys: portal", 30s)) << d.log();
  EXPECT_TRUE(d.logged("paste: portal (xtest: a Wayland session)")) << d.log();
  ASSERT_TRUE(d.wait_logged("[tindrelow] Mute hotkey Ctrl+H registered OK", 60s)) << d.log() << desk.frontend_text();
  // Bound with the user's combo as the preferred trigger; the keyboard alone asked for.
  EXPECT_TRUE(contains(desk.stand_in().calls(), "BindShortcuts Ctrl+KeyH CTRL+h"));
  ASSERT_TRUE(desk.wait_for_call("Start")) << d.log() << desk.frontend_text();
  EXPECT_TRUE(contains(desk.stand_in().calls(), "SelectDevices types=1"));
  ASSERT_TRUE(d.wait_logged("[tindrelow] paste: the desktop allows typing")) << d.log();

  ASSERT_TRUE(desk.stand_in().fire("Ctrl+KeyH", true));
  ASSERT_TRUE(d.wait_logged("[tindrelow] unmute -> recording start")) << d.log();
  ASSERT_TRUE(d.wait_for_microphone()) << d.sound_log();
  ASSERT_TRUE(d.play(speech)) << d.sound_log();
  ASSERT_TRUE(desk.stand_in().fire("Ctrl+KeyH", false));
  ASSERT_TRUE(d.wait_logged("[tindrelow] stop -> transcribe")) << d.log();
  ASSERT_TRUE(d.wait_logged(" chars pasted after ", 120s)) << d.log();

  // Ctrl+V: Control down, a click of v, Control up (keysyms 0xffe3 and 0x76).
  ASSERT_TRUE(desk.wait_for_call("keysym 65507 released", 20s)) << d.log();
  std::vector<std::string> keys;
  for (const auto& c : desk.stand_in().calls()) {
    if (c.rfind("keysym ", 0) == 0 || c.rfind("keycode ", 0) == 0) keys.push_back(c);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"keysym 65507 pressed", "keysym 118 pressed", "keysym 118 released",
                                            "keysym 65507 released"}));
  EXPECT_FALSE(d.logged("nothing can type here")) << d.log();
}

// A desktop whose dialog keeps the bindings waiting until the test lets them go; the program
// starts with the default hotkeys.
class PortalDictationHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_without_tools();
    if (IsSkipped()) return;
    desk.emplace();
    std::string why;
    ASSERT_TRUE(desk->start(why)) << why;
    desk->stand_in().hold_binds();
    desk->dictation().write_settings([](config::Settings&) {});
  }
  // Both hotkeys were asked for.
  bool both_asked() {
    return desk->wait_for_call("BindShortcuts Ctrl+KeyH CTRL+h", 60s) &&
           desk->wait_for_call("BindShortcuts Ctrl+Shift+KeyH CTRL+SHIFT+h");
  }
  std::optional<PortalDesktop> desk;
};

// The desktop's dialog may keep the binding waiting for minutes: the program comes up and serves
// meanwhile (a second launch's hand-over is answered at once, the hotkey not yet being there),
// and the hotkeys register when the answer comes.
TEST_F(PortalDictationHeld, TheProgramServesWhileTheDesktopAsksAboutTheShortcuts) {
  Dictation& d = desk->dictation();
  d.start();
  ASSERT_TRUE(both_asked()) << d.log() << desk->frontend_text();

  const std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
  const pid_t second = testing_support::spawn(d.env, {program, "--hotkey", "dictation", "press"},
                                              desk->frontend_log().parent_path() / "second.log");
  std::optional<int> status;
  serve_until(
      [&] {
        int raw = 0;
        if (::waitpid(second, &raw, WNOHANG) != second) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      30s);
  auto second_log = tindrelow::read_file(desk->frontend_log().parent_path() / "second.log");
  EXPECT_EQ(status, 0) << (second_log ? *second_log : "");
  EXPECT_TRUE(d.wait_logged("[tindrelow] hotkey hand-over: the dictation hotkey is not registered now")) << d.log();
  EXPECT_FALSE(d.logged("registered OK")) << d.log();

  desk->stand_in().let_binds_go();
  EXPECT_TRUE(d.wait_logged("[tindrelow] Mute hotkey Ctrl+H registered OK", 30s)) << d.log();
  EXPECT_TRUE(d.wait_logged("[tindrelow] Show hotkey Ctrl+Shift+H registered OK", 30s)) << d.log();
  EXPECT_FALSE(d.logged("FAILED")) << d.log();
}

// The settings window is up while the desktop's dialog waits for the user, and shows the answer
// when it comes: the start-up hotkeys declined, then a change made on the page refused, each in
// words naming the cause and no other program. The program here is the test build of it
// (tests/bar_display/bar_probe.cpp) with the desktop's own services, so its pages can be read.
TEST_F(PortalDictationHeld, DeclinedAndRefusedShortcutsSaySoOnTheSettingsPage) {
  desk->stand_in().answer_bind(1);
  Dictation& d = desk->dictation();
  testing_support::PageProbe probe(d.env, d.log_path(), {"--desktop-services"});
  ASSERT_EQ(probe.line(60s), "0 ready") << d.log();
  ASSERT_TRUE(both_asked()) << d.log() << desk->frontend_text();

  // The state line as the page shows it: [state, detail].
  auto state_line = [&] {
    auto shown = tindrelow::parse_strict(probe.eval(
        "main", "return [document.getElementById('state').className, document.getElementById('detail').textContent]"));
    return shown && shown->is_array() && shown->size() == 2
               ? std::pair{shown->at(0).get<std::string>(), shown->at(1).get<std::string>()}
               : std::pair{std::string("?"), std::string("?")};
  };
  ASSERT_TRUE(serve_until([&] { return !state_line().first.empty(); }, 30s)) << state_line().second;
  EXPECT_EQ(state_line().second.find("hotkey"), std::string::npos) << state_line().second;

  desk->stand_in().let_binds_go();
  const std::string declined = " unavailable (declined in the desktop's shortcut dialog) — rebind it in Settings";
  ASSERT_TRUE(serve_until(
      [&] {
        auto [state, detail] = state_line();
        return state == "error" &&
               (detail == "hotkey \"Ctrl+H\"" + declined || detail == "hotkey \"Ctrl+Shift+H\"" + declined);
      },
      30s))
      << state_line().second << "\n" << d.log();
  EXPECT_TRUE(d.logged("[tindrelow] mute hotkey registration FAILED: hotkey \"Ctrl+H\" unavailable (declined in the "
                       "desktop's shortcut dialog)\n"))
      << d.log();
  EXPECT_EQ(d.log().find("another app may own it"), std::string::npos) << d.log();

  // A new combo from the page's hotkey button: the page listens until the desktop has answered.
  desk->stand_in().answer_bind(2);
  desk->stand_in().hold_binds();
  const char* kNote = "return document.getElementById('mute-hk-note').textContent";
  ASSERT_EQ(probe.eval("main",
                       "document.getElementById('mute-hk-change').click(); window.dispatchEvent(new KeyboardEvent("
                       "'keydown', {code: 'KeyK', key: 'k', ctrlKey: true, altKey: true})); return true"),
            "true");
  ASSERT_TRUE(desk->wait_for_call("BindShortcuts Ctrl+Alt+KeyK CTRL+ALT+k")) << d.log();
  EXPECT_EQ(probe.eval("main", kNote), "\"Listening — press your combo now, or Escape to cancel.\"");
  desk->stand_in().let_binds_go();
  const std::string refused = R"j("hotkey \"Ctrl+Alt+KeyK\" unavailable (the desktop refused CTRL+ALT+k)")j";
  EXPECT_TRUE(serve_until([&] { return probe.eval("main", kNote) == refused; }, 30s))
      << probe.eval("main", kNote) << "\n" << d.log();
}

}  // namespace
