// Dictation as a user meets it: the real `tindrelow` program on an X display of the test's own,
// recording a PulseAudio null sink of the test's own into which a spoken sentence (espeak-ng) is
// played. The dictation hotkey is pressed with xdotool, once to start and once to stop; the
// transcript, cleaned, must land in a GTK text entry of this test that holds the focus, the
// clipboard must hold what the user had copied before, and the history file must hold the take.
// Once with the cloud engine against a transcription server on 127.0.0.1 that answers with a
// known transcript, once with the whisper engine and the tiny generated model.
#include <gtest/gtest.h>
#include <httplib.h>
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
#include <vector>

#include "support/processes.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "config/settings.hpp"
#include "history/history.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const char* kIdentifier = "dev.tindrelow.desktop.dictate";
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

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Two processors this process may run on, as taskset's list.
std::string two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "0";
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (n++ ? "," : "") + std::to_string(cpu);
  }
  return list;
}

// Runs the GTK main loop of this process until `ready` holds (this process owns the entry that
// receives the paste and answers the X selection requests of its own clipboard reads).
bool serve_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A shell command run on a worker while the main loop serves.
std::string while_serving(const Env& env, const std::string& cmd, std::chrono::milliseconds limit = 60s) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    out = sh(env, cmd);
    done = true;
  });
  serve_until([&] { return done.load(); }, limit);
  worker.join();
  return out;
}

// The display the whole test binary shares: Xvfb of its own, so that the key grabs, the focus
// and the synthesized keystrokes meet no other test's windows.
class XDisplay final : public ::testing::Environment {
 public:
  void SetUp() override {
    int n = 160;
    while (n < 230 && (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                       fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))) {
      ++n;
    }
    name = ":" + std::to_string(n);
    if (!have("Xvfb")) return;
    xvfb_ = spawn({}, {"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    for (int i = 0; i < 100 && sh({{"DISPLAY", name}}, "xdpyinfo | head -1").empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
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
struct FocusedEntry {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;

  FocusedEntry() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "notes");
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
  }
  ~FocusedEntry() { gtk_widget_destroy(window); }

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
  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }
};

// A private session bus with gnome-keyring's Secret Service, so that the program's keychain is
// a real one and nothing reaches a desktop session's bus.
class KeyringBus {
 public:
  explicit KeyringBus(const fs::path& root) {
    fs::create_directories(root / "home/.local/share");
    std::ofstream(root / "bus.conf")
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)"
        << (root / "bus").string() << R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
    address = "unix:path=" + (root / "bus").string();
    bus_ = spawn({}, {"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()});
    for (int i = 0; i < 100 && !fs::exists(root / "bus"); ++i) std::this_thread::sleep_for(50ms);
    std::ofstream(root / "password") << "test";
    const Env env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                     {"HOME", (root / "home").string()},
                     {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                     {"XDG_RUNTIME_DIR", (root / "run").string()}};
    keyring_ = spawn(env, {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, "/dev/null",
                     (root / "password").string());
    for (int i = 0; i < 100; ++i) {
      if (sh(env, "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets")
              .find("true") != std::string::npos) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~KeyringBus() {
    stop(keyring_);
    stop(bus_);
  }
  std::string address;
  bool ready = false;

 private:
  pid_t bus_ = -1, keyring_ = -1;
};

// A transcription service on 127.0.0.1 speaking the public API's shape; it answers every request
// with the same transcript and keeps what it was sent.
class CloudServer {
 public:
  struct Request {
    std::string authorization, model, language;
    size_t wav_bytes = 0;
  };

  explicit CloudServer(std::string transcript) : transcript_(std::move(transcript)) {
    server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      Request r;
      r.authorization = req.get_header_value("Authorization");
      if (req.has_file("model")) r.model = req.get_file_value("model").content;
      if (req.has_file("language")) r.language = req.get_file_value("language").content;
      if (req.has_file("file")) r.wav_bytes = req.get_file_value("file").content.size();
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      res.set_content(tindrelow::to_compact(tindrelow::Json{{"text", transcript_}}), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~CloudServer() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string transcript_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// One run of the program with its own home, data directory, sound server and keychain.
class Dictation {
 public:
  Dictation() : sound_(tmp_.path() / "pulse"), keyring_(tmp_.path() / "keyring") {
    data_dir = tmp_.path() / "home/.local/share" / kIdentifier;
    fs::create_directories(data_dir);
    fs::create_directories(tmp_.path() / "run");
    ::chmod((tmp_.path() / "run").c_str(), 0700);
    env = {{"DISPLAY", g_display->name},
           {"HOME", (tmp_.path() / "home").string()},
           {"XDG_DATA_HOME", (tmp_.path() / "home/.local/share").string()},
           {"XDG_CONFIG_HOME", (tmp_.path() / "home/.config").string()},
           {"XDG_CACHE_HOME", (tmp_.path() / "home/.cache").string()},
           {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
           {"DBUS_SESSION_BUS_ADDRESS", keyring_.address},
           {"PULSE_SERVER", sound_.address()},
           {"MESA_SHADER_CACHE_DISABLE", "true"}};
  }
  ~Dictation() { stop(program_); }

  bool sound_ready() { return sound_.ready(); }
  bool keyring_ready() const { return keyring_.ready; }
  std::string sound_log() const { return sound_.log(); }

  // The settings file the user left: the engine, the microphone (the sink's monitor through
  // ALSA's pulse device), no auto-stop (the test stops by the key); the cloud key the way an
  // older file kept it, which the program moves into the keychain.
  void write_settings(const std::function<void(config::Settings&)>& edit) {
    config::Settings s;
    s.input_device = "pulse";
    s.auto_stop_silence_secs = 0.0f;
    edit(s);
    ASSERT_TRUE(tindrelow::write_file(data_dir / "settings.json", tindrelow::to_pretty(config::settings_json(s))));
  }

  // Speech: a sentence from espeak-ng with a little silence around it.
  fs::path speech() {
    const auto spoken = tmp_.path() / "spoken.wav", padded = tmp_.path() / "speech.wav";
    EXPECT_EQ(std::system(("espeak-ng -w '" + spoken.string() +
                           "' 'The quick brown fox jumps over the lazy dog, my email.' && sox '" + spoken.string() +
                           "' '" + padded.string() + "' pad 0.3 0.2")
                              .c_str()),
              0);
    return padded;
  }

  // On two processors, as a user's taskset would have it: the whisper engine sizes its workers
  // to them. (A worker per core of a shared, busy machine makes the tiny model crawl.)
  // PortAudio's start reaches JACK, whose client library keeps a database lock in /dev/shm; a
  // process killed while holding it (any earlier test's time-out on this machine) freezes every
  // later PortAudio start. Where a mount namespace can be had, the program gets a /dev/shm of
  // its own.
  void start() {
    const std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
    std::vector<std::string> argv = {"taskset", "-c", two_cpus(), program};
    if (std::system("unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm' >/dev/null 2>&1") == 0) {
      argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs tmpfs /dev/shm && exec taskset -c " + two_cpus() + " \"$0\"", program};
    }
    program_ = spawn(env, argv, log_path());
  }
  fs::path log_path() const { return tmp_.path() / "tindrelow.log"; }
  std::string log() const {
    auto text = tindrelow::read_file(log_path());
    return text ? *text : "";
  }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  bool wait_logged(const std::string& line, std::chrono::milliseconds limit = 20s) {
    return serve_until([&] { return logged(line); }, limit);
  }
  bool running() { return program_ > 0 && ::waitpid(program_, nullptr, WNOHANG) == 0; }

  // Plays the file into the sink; returns once it has been played.
  bool play(const fs::path& wav) {
    return while_serving(env, "paplay --server=" + sound_.address() + " -d tindrelow_null '" + wav.string() +
                                  "' && echo played") == "played";
  }
  void press_dictation_key() { (void)while_serving(env, "xdotool key ctrl+h"); }
  std::string clipboard() { return while_serving(env, "timeout 5 xclip -selection clipboard -o", 10s); }
  void copy(const std::string& text) {
    (void)while_serving(env, "printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1");
  }

  // The text of the "recognized:" diagnostics line of the take ("" when there is none).
  std::string recognized() const {
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, std::regex(R"re(\[tindrelow\] recognized: "(.*)" -> pasting)re"))) return "";
    return m[1].str();
  }

  Env env;
  fs::path data_dir;

 private:
  testing_support::TempDir tmp_;
  testing_support::SoundServer sound_;
  KeyringBus keyring_;
  pid_t program_ = -1;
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
  std::this_thread::sleep_for(300ms);  // the stream is running; the sink's monitor delivers
  ASSERT_TRUE(d.play(speech)) << d.sound_log();
  d.press_dictation_key();
  ASSERT_TRUE(d.wait_logged("[tindrelow] stop -> transcribe")) << d.log();
  ASSERT_TRUE(d.wait_logged(" chars pasted after ", 120s)) << d.log();
  ASSERT_TRUE(d.running()) << d.log();
}

TEST(DictationEndToEnd, CloudEngineTypesTheCleanedTranscriptAndGivesTheClipboardBack) {
  Dictation d;
  prepare(d);
  if (HasFatalFailure() || IsSkipped()) return;
  CloudServer cloud(" Um, the quick brown fox jumps over the lazy dog, my email.");
  d.write_settings([&](config::Settings& s) {
    s.engine = "groq";
    s.groq_api_key = kKey;
    s.cloud_base_url = cloud.base_url();
  });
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
  Dictation d;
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_display = new XDisplay;
  ::testing::AddGlobalTestEnvironment(g_display);
  return RUN_ALL_TESTS();
}
