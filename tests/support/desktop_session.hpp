#pragma once
// A desktop of a test's own for the real program: an X server (Xvfb) on a free display number, a
// window manager (openbox) so that close buttons and focus work as on a desktop, a private
// session bus, and a home of its own. Windows are found and inspected with xdotool and xwininfo.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class DesktopSession {
 public:
  // The X server and window manager start at once; the bus only with start_bus().
  DesktopSession() {
    namespace fs = std::filesystem;
    env["HOME"] = (tmp.path() / "home").string();
    env["XDG_RUNTIME_DIR"] = (tmp.path() / "run").string();
    env["XDG_CONFIG_HOME"] = (tmp.path() / "home/.config").string();
    env["XDG_DATA_HOME"] = (tmp.path() / "home/.local/share").string();
    env["XDG_CACHE_HOME"] = (tmp.path() / "home/.cache").string();
    env["MESA_SHADER_CACHE_DISABLE"] = "true";
    // No bus unless the test starts one: nothing reaches a desktop session's bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp.path() / "no-bus").string();
    fs::create_directories(env["HOME"]);
    fs::create_directories(env["XDG_RUNTIME_DIR"]);
    ::chmod(env["XDG_RUNTIME_DIR"].c_str(), 0700);
    auto [xvfb, display] = start_xvfb(env);
    if (xvfb < 0) return;
    daemons_.push_back(xvfb);
    env["DISPLAY"] = display;
    daemons_.push_back(spawn({"openbox"}));
    x_up = wait_for([&] { return !sh("xprop -root _NET_SUPPORTING_WM_CHECK | grep -o '0x'").empty(); });
  }
  ~DesktopSession() {
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // A session bus of the session's own; its address goes into env. False when it did not come up.
  bool start_bus() {
    const auto dir = tmp.path() / "bus";
    std::filesystem::create_directories(dir);
    write_session_bus_config(dir / "bus.conf", dir / "socket");
    daemons_.push_back(spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}));
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "socket").string();
    return wait_for([&] { return std::filesystem::exists(dir / "socket"); });
  }

  // A daemon that lives as long as the session.
  void daemon(const std::vector<std::string>& argv) { daemons_.push_back(spawn(argv)); }

  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null") {
    return spawn_with_env(env, argv, output);
  }
  // A command's standard output, with the session's environment.
  std::string sh(const std::string& cmd) { return shell_output(env, cmd); }

  // Polls until the condition holds; `between` runs between the polls (a test's own main loop).
  bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20),
                const std::function<void()>& between = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (between) {
        between();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return true;
  }

  // The program's window of that label (its WM_WINDOW_ROLE), or "".
  std::string window(const std::string& label) {
    return sh("for w in $(xdotool search --class '^Tindrelow$'); do xprop -id $w WM_WINDOW_ROLE | grep -q '\"" +
              label + "\"' && echo $w && break; done");
  }
  bool viewable(const std::string& id) { return !id.empty() && sh("xwininfo -id " + id).find("IsViewable") != std::string::npos; }
  // The window manager's close: Alt+F4 on the window.
  void close(const std::string& id) { sh("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4"); }

  TempDir tmp;
  std::map<std::string, std::string> env;
  bool x_up = false;

 private:
  std::vector<pid_t> daemons_;
};

// The child's exit status (128 + signal for a signal) once it ended within the limit.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testing_support
