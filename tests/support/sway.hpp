#pragma once
// sway with its headless backend (no screen, no input devices, software rendering), on a
// runtime directory of the test's own. sway refuses to run as root, so it runs in a user
// namespace as user and group 1000; its socket files still belong to the calling user, so the
// test and the program connect as usual. (The group must be mapped too: XWayland resets its
// group before it runs its keymap compiler, which fails for an unmapped one.)
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "support/processes.hpp"

namespace testing_support {

class HeadlessSway {
 public:
  // config: lines added to the configuration (key bindings). xwayland: X11 clients are served
  // too, on the display x_display() names.
  HeadlessSway(const std::filesystem::path& dir, const std::string& config, bool xwayland = false)
      : run_(dir / "run"), display_file_(dir / "display") {
    namespace fs = std::filesystem;
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // With XWayland, sway's DISPLAY reaches the test through a command sway runs.
    const std::string x11 = xwayland ? "xwayland enable\nexec echo \"$DISPLAY\" > '" + display_file_.string() + "'\n"
                                     : "xwayland disable\n";
    std::ofstream(dir / "config") << "output HEADLESS-1 resolution 1280x800\n" << x11 << config;
    log_ = dir / "sway.log";
    pid_ = spawn_with_env({{"XDG_RUNTIME_DIR", run_.string()},
                           {"HOME", dir.string()},
                           {"WAYLAND_DISPLAY", ""},
                           {"WLR_BACKENDS", "headless"},
                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                           {"WLR_RENDERER", "pixman"}},
                          {"unshare", "-U", "--map-user=1000", "--map-group=1000", "sway", "-c",
                           (dir / "config").string()},
                          log_);
    for (int i = 0; i < 600 && socket_.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(run_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && e.is_socket()) socket_ = name;
      }
      if (socket_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HeadlessSway() { stop(pid_); }
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  bool up() const { return !socket_.empty(); }
  // The X11 display of XWayland (":1"), once sway has started; "" without XWayland.
  std::string x_display() const {
    for (int i = 0; i < 600; ++i) {
      auto text = tindrelow::read_file(display_file_);
      if (text && text->find(':') != std::string::npos) {
        std::string d = *text;
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // The variables a client needs to reach this compositor (and nothing of an X display).
  std::map<std::string, std::string> env() const {
    return {{"WAYLAND_DISPLAY", socket_}, {"XDG_RUNTIME_DIR", run_.string()}, {"DISPLAY", ""}};
  }
  // A command to sway over its IPC socket (swaymsg's arguments), and its answer.
  std::string ipc(const std::string& args) const {
    std::string sock;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(run_, ec)) {
      if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) sock = e.path().string();
    }
    return shell_output({{"SWAYSOCK", sock}}, "swaymsg " + args);
  }
  std::string log() const {
    auto text = tindrelow::read_file(log_);
    return text ? *text : "";
  }

 private:
  std::filesystem::path run_, display_file_, log_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
