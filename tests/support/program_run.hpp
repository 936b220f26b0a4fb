#pragma once
// One run of the real `tindrelow` program for a test: its own home, data directory, PulseAudio
// null sink (the microphone), session bus with a real Secret Service, and its diagnostics in a
// file the test reads. The display it uses is the test's to name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "config/settings.hpp"
#include "support/dictation_rig.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

inline constexpr const char* kIdentifier = "dev.tindrelow.desktop.dictate";

// One run of the program with its own home, data directory, sound server and keychain.
class Dictation {
 public:
  // display: the variables that name the display the program is to use.
  explicit Dictation(const Env& display) : sound_(tmp_.path() / "pulse"), keyring_(tmp_.path() / "keyring") {
    data_dir = tmp_.path() / "home/.local/share" / kIdentifier;
    fs::create_directories(data_dir);
    fs::create_directories(tmp_.path() / "run");
    ::chmod((tmp_.path() / "run").c_str(), 0700);
    env = display;
    env.merge(Env{{"HOME", (tmp_.path() / "home").string()},
           {"XDG_DATA_HOME", (tmp_.path() / "home/.local/share").string()},
           {"XDG_CONFIG_HOME", (tmp_.path() / "home/.config").string()},
           {"XDG_CACHE_HOME", (tmp_.path() / "home/.cache").string()},
           {"XDG_RUNTIME_DIR", (tmp_.path() / "run").string()},
           {"DBUS_SESSION_BUS_ADDRESS", keyring_.address},
           {"PULSE_SERVER", sound_.address()},
           {"MESA_SHADER_CACHE_DISABLE", "true"}});
  }
  ~Dictation() { stop(program_); }

  bool sound_ready() { return sound_.ready(); }
  bool keyring_ready() const { return keyring_.ready; }
  std::string sound_log() const { return sound_.log(); }

  // The settings file the user left: the engine, the microphone (ALSA's pulse device, the
  // sink's monitor where the program records through PortAudio; recording through the sound
  // server itself, the name is not among its microphones and the default source, the same
  // monitor, is taken), no auto-stop (the test stops by the key); the cloud key the way an
  // older file kept it, which the program moves into the keychain.
  void write_settings(const std::function<void(config::Settings&)>& edit) {
    config::Settings s;
    s.input_device = "pulse";
    s.auto_stop_silence_secs = 0.0f;
    edit(s);
    ASSERT_TRUE(tindrelow::write_file(data_dir / "settings.json", tindrelow::to_pretty(config::settings_json(s))));
  }
  // The same with the cloud engine of the server on loopback, in the given dictation mode.
  void write_cloud_settings(const CloudServer& cloud, const std::string& key, const std::string& mode = "toggle") {
    write_settings([&](config::Settings& s) {
      s.engine = "groq";
      s.groq_api_key = key;
      s.cloud_base_url = cloud.base_url();
      s.dictation_mode = mode;
    });
  }

  // Speech: a sentence from espeak-ng with a little silence around it (after it, less than the
  // pause that closes a segment in toggle mode, key press included).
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
  // The program's exit status (128 + signal) once it ended within the limit, serving meanwhile.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    std::optional<int> status;
    serve_until(
        [&] {
          int raw = 0;
          if (program_ <= 0 || ::waitpid(program_, &raw, WNOHANG) != program_) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          program_ = -1;
          return true;
        },
        limit);
    return status;
  }

  // Waits until the program's microphone stream is connected to the sound server and running, so
  // what is played next reaches it.
  bool wait_for_microphone(std::chrono::milliseconds limit = 20s) {
    return serve_until(
        [&] {
          return while_serving(env, "pactl --server=" + sound_.address() + " list source-outputs")
                     .find("Corked: no") != std::string::npos;
        },
        limit);
  }
  // Plays the file into the sink; returns once it has been played.
  bool play(const fs::path& wav) {
    return while_serving(env, "paplay --server=" + sound_.address() + " -d tindrelow_null '" + wav.string() +
                                  "' && echo played") == "played";
  }
  void press_dictation_key() { (void)while_serving(env, "xdotool key ctrl+h"); }
  // Plays the file and presses the dictation hotkey as soon as it has been played, in one command,
  // so the silence after the speech stays as short as in the file however busy the machine is
  // (in toggle mode a longer one would close a segment of its own).
  bool play_then_press_dictation_key(const fs::path& wav) {
    return while_serving(env, "paplay --server=" + sound_.address() + " -d tindrelow_null '" + wav.string() +
                                  "' && xdotool key ctrl+h && echo played") == "played";
  }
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
  TempDir tmp_;
  SoundServer sound_;
  KeyringBus keyring_;
  pid_t program_ = -1;
};

}  // namespace testing_support
