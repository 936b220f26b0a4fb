// Dictation as a user meets it: the real `tindrelow` program on an X display of the test's own,
// recording a PulseAudio null sink of the test's own into which a spoken sentence (espeak-ng) is
// played. The dictation hotkey is pressed with xdotool, once to start and once to stop; the
// transcript, cleaned, must land in a GTK text entry of this test that holds the focus, the
// clipboard must hold what the user had copied before, and the history file must hold the take.
// Once with the cloud engine against a transcription server on 127.0.0.1 that answers with a
// known transcript, once with the whisper engine and the tiny generated model.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/dictation_rig.hpp"
#include "support/program_run.hpp"
// After gtest and httplib: Xlib's macros (None, Status) clash with their names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/processes.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "config/settings.hpp"
#include "history/history.hpp"
#include "support/sound_server.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::CloudServer;
using testing_support::Dictation;
using testing_support::KeyringBus;
using testing_support::serve_until;
using testing_support::stop;
using testing_support::two_cpus;
using testing_support::while_serving;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string kKey = "gsk_e2e_loopback_key";
const std::string kCopied = "what the user copied";

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A command's standard output, with `env` added to this process's environment.
std::string sh(const Env& env, const std::string& cmd) {
  return testing_support::shell_output(env, cmd);
}

pid_t spawn(const Env& env, const std::vector<std::string>& argv, const fs::path& output = "/dev/null",
            const std::string& input = "/dev/null") {
  return testing_support::spawn_with_env(env, argv, output, input);
}

// The display the whole test binary shares: Xvfb of its own, so that the key grabs, the focus
// and the synthesized keystrokes meet no other test's windows.
class XDisplay final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!have("Xvfb")) return;
    std::tie(xvfb_, name) = testing_support::start_xvfb({});
    if (xvfb_ < 0) return;
    ::setenv("DISPLAY", name.c_str(), 1);
    up = gtk_init_check(nullptr, nullptr) != 0;
  }
  void TearDown() override { stop(xvfb_); }

  std::string name;
  bool up = false;

 private:
  pid_t xvfb_ = -1;
};
XDisplay* g_display = nullptr;

// A window of "another application" with a text entry, holding the X focus (no window manager
// runs on this display: the focus is given directly).
struct FocusedEntry : testing_support::NotesWindow {
  bool focus() {
    if (!serve_until([&] { return gtk_widget_get_mapped(window) != 0; })) return false;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    ::Display* dpy = GDK_WINDOW_XDISPLAY(gdk_window);
    if (!serve_until([&] {
          XWindowAttributes attrs;
          return XGetWindowAttributes(dpy, GDK_WINDOW_XID(gdk_window), &attrs) && attrs.map_state == IsViewable;
        }))
      return false;
    XSetInputFocus(dpy, GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
    gtk_widget_grab_focus(entry);
    return serve_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != 0; });
  }
};

// Everything one take needs, up to the entry and the copied text; skipped where a tool is missing.
void prepare(Dictation& d) {
  for (const char* tool : {"Xvfb", "xdotool", "xclip", "pulseaudio", "pactl", "paplay", "espeak-ng", "sox",
                           "dbus-daemon", "gnome-keyring-daemon", "taskset"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  }
  ASSERT_TRUE(g_display->up) << "no X display " << g_display->name;
  ASSERT_TRUE(d.sound_ready()) << "PulseAudio did not start:\n" << d.sound_log();
  ASSERT_TRUE(d.keyring_ready()) << "the Secret Service did not come up";
}

// Starts the program, gives the entry the focus, copies something, dictates the speech with two
// presses of the dictation hotkey and waits until the take has been typed into the entry.
void dictate(Dictation& d, FocusedEntry& entry, const std::string& engine) {
  const fs::path speech = d.speech();
  d.start();
  // Start-up loads the engine before it registers the hotkeys, so a slow load delays both.
  ASSERT_TRUE(d.wait_logged("[tindrelow] engine '" + engine + "' loaded", 60s)) << d.log();
  ASSERT_TRUE(d.wait_logged("[tindrelow] Mute hotkey Ctrl+H registered OK")) << d.log();
  ASSERT_TRUE(entry.focus()) << "the entry's window did not get the focus";
  d.copy(kCopied);
  ASSERT_TRUE(serve_until([&] { return d.clipboard() == kCopied; }));

  d.press_dictation_key();
  ASSERT_TRUE(d.wait_logged("[tindrelow] unmute -> recording start")) << d.log();
  ASSERT_TRUE(d.wait_for_microphone()) << d.sound_log();
  ASSERT_TRUE(d.play_then_press_dictation_key(speech)) << d.sound_log();
  ASSERT_TRUE(d.wait_logged("[tindrelow] stop -> transcribe")) << d.log();
  ASSERT_TRUE(d.wait_logged(" chars pasted after ", 120s)) << d.log();
  ASSERT_TRUE(d.running()) << d.log();
}

TEST(DictationEndToEnd, CloudEngineTypesTheCleanedTranscriptAndGivesTheClipboardBack) {
  Dictation d({{"DISPLAY", g_display->name}});
  prepare(d);
  if (HasFatalFailure() || IsSkipped()) return;
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog, my email.");
  d.write_cloud_settings(cloud, kKey);
  FocusedEntry entry;
  dictate(d, entry, "groq");
  if (HasFatalFailure()) return;

  // Filler dropped, snippet expanded: what the user sees in the entry.
  const std::string expected = "The quick brown fox jumps over the lazy dog, sam@example.com.";
  EXPECT_TRUE(serve_until([&] { return entry.text() == expected; }, 20s))
      << "the entry holds \"" << entry.text() << "\"\n"
      << d.log();
  // The paste gives the clipboard back shortly after the keystroke.
  EXPECT_TRUE(serve_until([&] { return d.clipboard() == kCopied; }, 10s)) << "clipboard: " << d.clipboard();
  EXPECT_EQ(entry.text(), expected) << "pasted once";

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u) << "one decode for the take; no rolling partials on the cloud engine";
  EXPECT_EQ(requests[0].authorization, "Bearer " + kKey);
  EXPECT_EQ(requests[0].language, "en");
  // The spoken sentence, trimmed: well over a second of 16-bit 16 kHz audio, less than the clip.
  EXPECT_GT(requests[0].wav_bytes, 44u + 32000u);
  EXPECT_LT(requests[0].wav_bytes, 44u + 32000u * 6);

  const auto history = history::load(d.data_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, expected);
  EXPECT_EQ(d.log().find(kKey), std::string::npos) << "the key never reaches the diagnostics";
}

TEST(DictationEndToEnd, WhisperEngineTypesWhatTheTinyModelHeard) {
  Dictation d({{"DISPLAY", g_display->name}});
  prepare(d);
  if (HasFatalFailure() || IsSkipped()) return;
  // The generated model, under the names the engine choice looks for in English.
  const fs::path tiny = fs::path(TINDRELOW_BINARY_DIR) / "fixtures/whisper/tiny.bin";
  ASSERT_TRUE(fs::exists(tiny));
  fs::create_directories(d.data_dir / "models");
  for (const char* name : {"ggml-base.en.bin", "ggml-tiny.en.bin"}) fs::copy_file(tiny, d.data_dir / "models" / name);
  d.write_settings([](config::Settings& s) { s.engine = "whisper"; });
  FocusedEntry entry;
  dictate(d, entry, "whisper");
  if (HasFatalFailure()) return;

  // The model's weights are random, so its words mean nothing; what matters is that the text it
  // produced from the recording is the text typed, kept and restored around.
  ASSERT_TRUE(d.wait_logged("\" -> pasting\n") || d.logged("[tindrelow] transcription empty")) << d.log();
  const std::string heard = d.recognized();
  ASSERT_FALSE(heard.empty()) << "the tiny model heard nothing in the speech\n" << d.log();
  ASSERT_EQ(heard.find('\\'), std::string::npos) << "plain words expected: " << heard;
  EXPECT_TRUE(serve_until([&] { return entry.text() == heard; }, 20s))
      << "the entry holds \"" << entry.text() << "\", the log says \"" << heard << "\"";
  EXPECT_TRUE(serve_until([&] { return d.clipboard() == kCopied; }, 10s)) << "clipboard: " << d.clipboard();

  const auto history = history::load(d.data_dir);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, heard);
}

// Clicks "Quit Tindrelow" in the tray menu as the desktop's panel does, once the item is there.
void quit_from_tray(testing_support::Watcher& tray) {
  ASSERT_TRUE(serve_until([&] { return !tray.item_name.empty(); }, 30s)) << "no tray item registered";
  ASSERT_TRUE(testing_support::click_item(tray, "Quit Tindrelow"));
}

enum class Doing { Nothing, Recording, Transcribing, Pasting };
struct QuitCase {
  const char* name;
  Doing doing;
  int rounds;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name << " x" << c.rounds; }

class QuitFromTheTray : public ::testing::TestWithParam<QuitCase> {};

// "Quit Tindrelow" ends the program with status 0 whatever it is doing, time after time: while the
// level loop emits every few milliseconds during a recording, while the transcription is on its
// way, while the paste runs.
TEST_P(QuitFromTheTray, EndsTheProgramWithStatusZero) {
  const QuitCase c = GetParam();
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    Dictation d({{"DISPLAY", g_display->name}});
    prepare(d);
    if (HasFatalFailure() || IsSkipped()) return;
    CloudServer cloud("the quick brown fox");
    cloud.hold = c.doing == Doing::Transcribing;
    d.write_cloud_settings(cloud, kKey);
    if (HasFatalFailure()) return;
    testing_support::Watcher tray(d.env.at("DBUS_SESSION_BUS_ADDRESS"));
    FocusedEntry entry;
    const fs::path speech = c.doing == Doing::Transcribing || c.doing == Doing::Pasting ? d.speech() : fs::path();
    d.start();
    ASSERT_TRUE(d.wait_logged("[tindrelow] Mute hotkey Ctrl+H registered OK", 60s)) << d.log();
    if (c.doing != Doing::Nothing) {
      ASSERT_TRUE(entry.focus());
      d.press_dictation_key();
      ASSERT_TRUE(d.wait_logged("[tindrelow] unmute -> recording start")) << d.log();
    }
    if (c.doing == Doing::Recording) {
      // A different moment of the level loop's tick each round.
      serve_until([] { return false; }, std::chrono::milliseconds(150 + 37 * round));
    } else if (c.doing != Doing::Nothing) {
      ASSERT_TRUE(d.wait_for_microphone()) << d.sound_log();
      ASSERT_TRUE(d.play_then_press_dictation_key(speech)) << d.sound_log();
      if (c.doing == Doing::Transcribing) {
        ASSERT_TRUE(serve_until([&] { return cloud.received > 0; }, 30s)) << d.log();
      } else {
        ASSERT_TRUE(d.wait_logged("\" -> pasting", 60s)) << d.log();
      }
    }
    quit_from_tray(tray);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.exit_status(20s), std::optional<int>(0)) << d.log();
    cloud.hold = false;
  }
}

INSTANTIATE_TEST_SUITE_P(Doing, QuitFromTheTray,
                         ::testing::Values(QuitCase{"Nothing", Doing::Nothing, 2},
                                           QuitCase{"Recording", Doing::Recording, 6},
                                           QuitCase{"Transcribing", Doing::Transcribing, 3},
                                           QuitCase{"Pasting", Doing::Pasting, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a dictation the program holds the clipboard (it put back what the user had copied);
// quitting leaves that text there: with a clipboard manager (one that speaks the X11 clipboard
// manager protocol) the manager keeps it, without one the program's own keeper does, until
// another application copies something.
class ClipboardAfterQuit : public ::testing::TestWithParam<bool> {};

TEST_P(ClipboardAfterQuit, KeepsWhatTheUserHadCopied) {
  const bool with_manager = GetParam();
  if (with_manager && !have("xfce4-clipman")) GTEST_SKIP() << "xfce4-clipman is not installed (scripts/deps.sh)";
  Dictation d({{"DISPLAY", g_display->name}});
  prepare(d);
  if (HasFatalFailure() || IsSkipped()) return;
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog, my email.");
  d.write_cloud_settings(cloud, kKey);
  if (HasFatalFailure()) return;
  pid_t manager = -1;
  GdkDisplay* display = gdk_display_get_default();
  if (with_manager) {
    manager = spawn(d.env, {"xfce4-clipman"});
    ASSERT_TRUE(serve_until([&] { return gdk_display_supports_clipboard_persistence(display) != 0; }, 30s))
        << "the clipboard manager did not take its selection";
  } else {
    ASSERT_FALSE(gdk_display_supports_clipboard_persistence(display)) << "a clipboard manager runs";
  }
  testing_support::Watcher tray(d.env.at("DBUS_SESSION_BUS_ADDRESS"));
  FocusedEntry entry;
  dictate(d, entry, "groq");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(serve_until([&] { return d.clipboard() == kCopied; }, 10s)) << "clipboard: " << d.clipboard();

  quit_from_tray(tray);
  if (HasFatalFailure()) return;
  EXPECT_EQ(d.exit_status(30s), std::optional<int>(0)) << d.log();
  EXPECT_EQ(d.clipboard(), kCopied);
  if (!with_manager) {
    // The keeper gives way to the next copy, and ends.
    auto keepers = [&] { return sh(d.env, "pgrep -f -- '[t]indrelow --keep-clipboard'"); };
    EXPECT_FALSE(keepers().empty());
    d.copy("copied afterwards");
    EXPECT_TRUE(serve_until([&] { return d.clipboard() == "copied afterwards"; }, 10s));
    EXPECT_TRUE(serve_until([&] { return keepers().empty(); }, 10s)) << "the keeper stayed";
  }
  stop(manager);
}

INSTANTIATE_TEST_SUITE_P(Manager, ClipboardAfterQuit, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "With" : "Without"); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_display = new XDisplay;
  ::testing::AddGlobalTestEnvironment(g_display);
  return RUN_ALL_TESTS();
}
