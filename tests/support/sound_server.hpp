#pragma once
// A PulseAudio daemon of a test's own: private runtime directory, home and socket, a null sink
// whose monitor is the default source. What is played into the sink is what a program recording
// its monitor (through ALSA's "pulse" device, with PULSE_SERVER set) hears as its microphone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"

namespace testing_support {

class SoundServer {
 public:
  explicit SoundServer(const std::filesystem::path& dir) : socket_((dir / "native").string()) {
    const auto run = dir / "run";
    const auto home = dir / "home";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(home);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto config = dir / "pulse.pa";
    std::ofstream(config) << "load-module module-null-sink sink_name=tindrelow_null rate=48000 channels=2\n"
                          << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                          << "set-default-sink tindrelow_null\n"
                          << "set-default-source tindrelow_null.monitor\n";
    log_ = (dir / "pulse.log").string();
    // As root PulseAudio only warns unless it is asked for system mode; a private runtime
    // directory and home keep it away from any session's daemon.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "PULSE_RUNTIME_PATH=" + run.string(),
                                    "XDG_RUNTIME_DIR=" + run.string()};
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                     "--use-pid-file=false", "--realtime=false", "--high-priority=false",
                                     "--log-target=stderr", "-F", config.string()};
    auto cstrs = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = cstrs(args);
    auto envp = cstrs(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // What PULSE_SERVER must say for a client to reach this daemon.
  std::string address() const { return "unix:" + socket_; }

  // Waits until the daemon answers on its socket; false when it died or never answered.
  bool ready() {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::system(("timeout 10 pactl --server=" + address() + " info >/dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Plays a WAV file into the null sink and waits until it has been played.
  bool play(const std::filesystem::path& wav) const {
    return std::system(("timeout 60 paplay --server=" + address() + " -d tindrelow_null '" + wav.string() + "'").c_str()) == 0;
  }

  std::string log() const {
    auto text = tindrelow::read_file(log_);
    return text ? *text : "";
  }

 private:
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
