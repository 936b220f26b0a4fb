// Dictation under sway, as a user of a wlroots compositor meets it: sway runs headless with the
// two key bindings the README gives, a Wayland-native GTK entry of this test has the focus, and
// the user's earlier text is on the clipboard (put there by another application, wl-copy). The
// dictation hotkey is held and let go on a keyboard of the test's own (a virtual keyboard with
// the standard layout, as a second keyboard plugged in would be), so sway's bindings hand
// "press" and "release" to the running program; the take, from the cloud engine on
// loopback, must arrive in the entry through the program's virtual keyboard, and afterwards
// another application (wl-paste) must read the user's earlier text from the clipboard. The
// application in front is the window sway shows as active, a Wayland one as well as an X11 one
// through XWayland; a dictation into an xterm there (which pastes only the primary selection) reaches
// the program running in it, and the clipboard and the primary selection hold their earlier
// texts again afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/dictation_rig.hpp"
#include "support/program_run.hpp"
#include "support/sway.hpp"

#include <gtk/gtk.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "history/history.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "support/temp_dir.hpp"
#include "wayland/registry.hpp"
#include "wayland/virtual-keyboard-unstable-v1-client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CloudServer;
using testing_support::Dictation;
using testing_support::serve_until;
using testing_support::while_serving;
using Env = std::map<std::string, std::string>;

const std::string kCopied = "what the user copied";
const std::string kSelected = "what the user selected";
const std::string kDictated = "The quick brown fox jumps over the lazy dog, sam@example.com.";
constexpr const char* kNotesApp = "test-notes";

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string program() { return std::string(TINDRELOW_BINARY_DIR) + "/tindrelow"; }

// The compositor the whole test binary shares, with the bindings of the README; this process's
// GTK is its client.
class Sway final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!have("sway") || !have("unshare")) return;
    const std::string bindings = "bindsym --no-repeat Ctrl+h exec " + program() + " --hotkey dictation press\n" +
                                 "bindsym --release Ctrl+h exec " + program() + " --hotkey dictation release\n";
    sway = std::make_unique<testing_support::HeadlessSway>(dir_.path(), bindings, /*xwayland=*/true);
    if (!sway->up()) return;
    for (const auto& [k, v] : sway->env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("GDK_BACKEND", "wayland", 1);
    // The test's windows are those of an application of this name (their Wayland application id).
    g_set_prgname(kNotesApp);
    up = gtk_init_check(nullptr, nullptr) != 0;
  }
  void TearDown() override { sway.reset(); }

  std::unique_ptr<testing_support::HeadlessSway> sway;
  bool up = false;

 private:
  testing_support::TempDir dir_;
};
Sway* g_sway = nullptr;

// A keyboard of the test's own on sway's seat, with the standard layout: keys go down and up
// when the test says.
class Keyboard {
 public:
  bool open() {
    auto conn = wayland::Connection::open();
    if (!conn) return false;
    conn_ = std::move(*conn);
    auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        conn_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    auto* seat = static_cast<wl_seat*>(conn_->bind(&wl_seat_interface, 1));
    if (!manager || !seat) return false;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    ctrl_mask_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("test-keymap", MFD_CLOEXEC);
    const bool written = ::write(fd, text, size) == static_cast<ssize_t>(size);
    free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    return written && conn_->roundtrip().ok();
  }
  // Ctrl+H held down, or let go.
  bool ctrl_h(bool down) {
    const uint32_t state = down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED;
    if (down) {
      zwp_virtual_keyboard_v1_key(keyboard_, time_++, KEY_LEFTCTRL, state);
      zwp_virtual_keyboard_v1_modifiers(keyboard_, ctrl_mask_, 0, 0, 0);
      zwp_virtual_keyboard_v1_key(keyboard_, time_++, KEY_H, state);
    } else {
      zwp_virtual_keyboard_v1_key(keyboard_, time_++, KEY_H, state);
      zwp_virtual_keyboard_v1_key(keyboard_, time_++, KEY_LEFTCTRL, state);
      zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    }
    return conn_->roundtrip().ok();
  }

 private:
  std::unique_ptr<wayland::Connection> conn_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  uint32_t ctrl_mask_ = 0;
  uint32_t time_ = 1;
};

// Another application's window with a text entry; sway gives a new window the focus.
struct FocusedEntry : testing_support::NotesWindow {
  // The compositor shows the window as the active one.
  bool activated() {
    gtk_widget_grab_focus(entry);
    return serve_until(
        [&] {
          GdkWindow* w = gtk_widget_get_window(window);
          return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FOCUSED) != 0;
        },
        20s);
  }
  // The window has the keyboard focus (the seat has a keyboard only once a virtual one exists).
  bool focused() {
    return serve_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != 0; }, 20s);
  }
};

// What another application (wl-paste) reads from the clipboard, or with "--primary" from the
// primary selection.
std::string pasted_by_another_application(const Env& display, const std::string& which = "") {
  return while_serving(display, "timeout 5 wl-paste -n " + which);
}

// The user's earlier text, from another application; wl-copy serves it until it is replaced.
void copied_by_another_application(const Env& display, const std::string& text, const std::string& which = "") {
  (void)while_serving(display, "wl-copy " + which + " '" + text + "'");
  ASSERT_TRUE(serve_until([&] { return pasted_by_another_application(display, which) == text; }));
}

// The program started as the user starts it, with the cloud engine on loopback and the bindings
// of the README; its settings window opens at start.
void start_program(Dictation& d, const CloudServer& cloud) {
  d.write_cloud_settings(cloud, "gsk_wayland_loopback_key", "push_to_talk");
  d.start();
  ASSERT_TRUE(d.wait_logged("[tindrelow] hotkeys: compositor-bindings", 30s)) << d.log();
  for (const char* choice : {"paste: wlr-virtual-keyboard", "clipboard: data-control", "bar: layer-shell",
                             "frontmost: wlr-foreign-toplevel"}) {
    EXPECT_TRUE(d.logged(choice)) << choice << "\n" << d.log();
  }
  ASSERT_TRUE(d.wait_logged("[tindrelow] Mute hotkey Ctrl+H registered OK", 60s)) << d.log();
  ASSERT_TRUE(serve_until([&] { return g_sway->sway->ipc("-t get_tree").find("\"Tindrelow\"") != std::string::npos; },
                          30s))
      << g_sway->sway->ipc("-t get_tree");
}

// Held: sway runs the press binding; the speech plays; let go: the release binding. `while_held`
// runs once the recording has started. Returns once the take has been pasted.
void dictate(Dictation& d, const fs::path& speech, const std::function<void()>& while_held = {}) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.open()) << "no virtual keyboard for the test";
  ASSERT_TRUE(keyboard.ctrl_h(true));
  ASSERT_TRUE(d.wait_logged("[tindrelow] unmute -> recording start")) << d.log();
  if (while_held) while_held();
  ASSERT_TRUE(d.wait_for_microphone()) << d.sound_log();
  ASSERT_TRUE(d.play(speech)) << d.sound_log();
  ASSERT_TRUE(keyboard.ctrl_h(false));
  ASSERT_TRUE(d.wait_logged("[tindrelow] stop -> transcribe")) << d.log();
  ASSERT_TRUE(d.wait_logged(" chars pasted after ", 120s)) << d.log();
}

TEST(SwayDictation, HeldHotkeyThroughTheBindingsTypesIntoAWaylandEntryAndGivesTheClipboardBack) {
  for (const char* tool : {"sway", "swaymsg", "unshare", "wl-copy", "wl-paste", "pulseaudio", "paplay", "espeak-ng",
                           "sox", "dbus-daemon", "gnome-keyring-daemon"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  ASSERT_TRUE(g_sway->sway && g_sway->sway->up()) << "sway did not start:\n" << (g_sway->sway ? g_sway->sway->log() : "");
  ASSERT_TRUE(g_sway->up) << "GTK could not open the Wayland display";
  const Env display = g_sway->sway->env();

  Dictation d(display);
  ASSERT_TRUE(d.sound_ready()) << "PulseAudio did not start:\n" << d.sound_log();
  ASSERT_TRUE(d.keyring_ready()) << "the Secret Service did not come up";
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog, my email.");
  const fs::path speech = d.speech();

  FocusedEntry entry;
  ASSERT_TRUE(entry.activated()) << "the entry's window did not become the active one\n" << g_sway->sway->log();
  ASSERT_NO_FATAL_FAILURE(start_program(d, cloud));
  // The settings window took the focus; the user clicks back into the notes.
  (void)g_sway->sway->ipc("'[title=\"^notes$\"] focus'");
  ASSERT_TRUE(entry.focused()) << "the entry has no keyboard focus\n" << g_sway->sway->ipc("-t get_tree");
  ASSERT_NO_FATAL_FAILURE(copied_by_another_application(display, kCopied));

  auto settings = [&] {
    auto saved = tindrelow::read_file(d.data_dir / "settings.json");
    return saved ? *saved : std::string();
  };
  ASSERT_NO_FATAL_FAILURE(dictate(d, speech, [&] {
    EXPECT_TRUE(entry.focused()) << "the bar took the focus when it appeared";
    // Placed as on any desktop: 28 pixels from the right and 70 above the bottom of the output
    // (1280 x 800, the bar 580 x 108); the page keeps where the bar went.
    EXPECT_TRUE(serve_until(
        [&] {
          auto json = tindrelow::parse_strict(settings());
          return json && (*json)["bar_x"] == 672 && (*json)["bar_y"] == 622;
        },
        10s))
        << settings() << d.log();
  }));

  EXPECT_TRUE(serve_until([&] { return entry.text() == kDictated; }, 20s))
      << "the entry holds \"" << entry.text() << "\"\n"
      << d.log();
  EXPECT_TRUE(serve_until([&] { return pasted_by_another_application(display) == kCopied; }, 10s))
      << "clipboard: " << pasted_by_another_application(display) << "\n"
      << d.log();
  EXPECT_FALSE(d.logged("nothing can type here")) << d.log();
  const auto taken = history::load(d.data_dir);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].app, kNotesApp);
}

// The application in front as the program's probing finds it under sway: the window the
// compositor shows as active, an X11 one through XWayland (its class and title) as well as a
// Wayland one (its application id and title).
TEST(SwayDictation, AnXWaylandOrAWaylandWindowInFrontIsTheApplication) {
  for (const char* tool : {"sway", "swaymsg", "unshare", "Xwayland", "xmessage"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  ASSERT_TRUE(g_sway->sway && g_sway->sway->up()) << "sway did not start:\n" << (g_sway->sway ? g_sway->sway->log() : "");
  const std::string x_display = g_sway->sway->x_display();
  ASSERT_FALSE(x_display.empty()) << g_sway->sway->log();
  // As the program sees the session: both displays named.
  ::setenv("DISPLAY", x_display.c_str(), 1);
  struct Restore {
    ~Restore() { ::setenv("DISPLAY", "", 1); }
  } restore;

  tindrelow::Session session;
  session.display = "wayland";
  session.wayland = true;
  const auto front = tindrelow::probe(shell::desktop_backends().frontmost, session);
  ASSERT_EQ(front.name, "wlr-foreign-toplevel") << testing::PrintToString(front.refused);
  auto in_front = [&] { return front.service->query(); };

  testing_support::TempDir dir;
  const pid_t note = testing_support::spawn_with_env({{"DISPLAY", x_display}},
                                                     {"xmessage", "-title", "a note in front", "dictate here"},
                                                     dir.path() / "xmessage.log");
  const lib::FrontApp expected{"Xmessage", "a note in front"};
  EXPECT_TRUE(serve_until([&] { return in_front() == expected; }, 30s))
      << g_sway->sway->ipc("-t get_tree") << g_sway->sway->log();

  FocusedEntry entry;
  (void)g_sway->sway->ipc("'[title=\"^notes$\"] focus'");
  ASSERT_TRUE(entry.activated()) << g_sway->sway->ipc("-t get_tree");
  const lib::FrontApp notes{kNotesApp, "notes"};
  EXPECT_TRUE(serve_until([&] { return in_front() == notes; }, 20s))
      << in_front().value_or(lib::FrontApp{"(none)", ""}).name << "\n"
      << g_sway->sway->ipc("-t get_tree");
  testing_support::stop(note);
}

// An xterm through XWayland in front, the user's earlier texts on the clipboard and in the
// primary selection: the take reaches the program running in the terminal (cat, writing what it
// reads to a file) by Shift+Insert from the primary selection, and afterwards both hold the
// user's texts again.
TEST(SwayDictation, HeldHotkeyTypesIntoAnXtermThroughXWaylandAndGivesBothSelectionsBack) {
  for (const char* tool : {"sway", "swaymsg", "unshare", "Xwayland", "xterm", "wl-copy", "wl-paste", "pulseaudio",
                           "paplay", "espeak-ng", "sox", "dbus-daemon", "gnome-keyring-daemon"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  ASSERT_TRUE(g_sway->sway && g_sway->sway->up()) << "sway did not start:\n" << (g_sway->sway ? g_sway->sway->log() : "");
  const std::string x_display = g_sway->sway->x_display();
  ASSERT_FALSE(x_display.empty()) << g_sway->sway->log();
  const Env display = g_sway->sway->env();
  // As the program sees the session: both displays named.
  Env session = display;
  session["DISPLAY"] = x_display;

  Dictation d(session);
  ASSERT_TRUE(d.sound_ready()) << "PulseAudio did not start:\n" << d.sound_log();
  ASSERT_TRUE(d.keyring_ready()) << "the Secret Service did not come up";
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog, my email.");
  const fs::path speech = d.speech();
  ASSERT_NO_FATAL_FAILURE(start_program(d, cloud));

  // The terminal hands what it is given straight to cat (no line editing, no echo); sway gives
  // the new window the focus.
  testing_support::TempDir dir;
  const fs::path typed = dir.path() / "typed.txt";
  const pid_t term = testing_support::spawn_with_env(
      {{"DISPLAY", x_display}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
      {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typed.string() + "'"}, dir.path() / "xterm.log");
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop(pid); }
  } stop_term{term};
  ASSERT_TRUE(serve_until([&] { return fs::exists(typed); }, 30s)) << "xterm did not start\n" << g_sway->sway->log();
  (void)g_sway->sway->ipc("'[class=\"XTerm\"] focus'");
  ::setenv("DISPLAY", x_display.c_str(), 1);
  struct Restore {
    ~Restore() { ::setenv("DISPLAY", "", 1); }
  } restore;
  ASSERT_TRUE(serve_until(
      [&] {
        auto front = macos::frontmost_app();
        return front && front->name == "XTerm";
      },
      20s))
      << g_sway->sway->ipc("-t get_tree");

  ASSERT_NO_FATAL_FAILURE(copied_by_another_application(display, kCopied));
  ASSERT_NO_FATAL_FAILURE(copied_by_another_application(display, kSelected, "--primary"));
  ASSERT_NO_FATAL_FAILURE(dictate(d, speech));

  auto in_file = [&] {
    auto text = tindrelow::read_file(typed);
    return text ? *text : std::string();
  };
  EXPECT_TRUE(serve_until([&] { return in_file() == kDictated; }, 20s))
      << "the terminal's program read \"" << in_file() << "\"\n"
      << d.log();
  EXPECT_TRUE(serve_until([&] { return pasted_by_another_application(display) == kCopied; }, 10s))
      << "clipboard: " << pasted_by_another_application(display) << "\n"
      << d.log();
  EXPECT_TRUE(serve_until([&] { return pasted_by_another_application(display, "--primary") == kSelected; }, 10s))
      << "primary selection: " << pasted_by_another_application(display, "--primary") << "\n"
      << d.log();
  EXPECT_EQ(in_file(), kDictated) << "pasted once";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_sway = new Sway;
  ::testing::AddGlobalTestEnvironment(g_sway);
  return RUN_ALL_TESTS();
}
