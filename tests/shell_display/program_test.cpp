// The program as a user meets it: the real `tindrelow` on a display of its own with a window
// manager (openbox) and a system tray (trayer), driven with xdotool. Start-up maps the settings
// window at 560 x 640 and keeps the bar and the guide unmapped; closing the settings window hides
// it; a second launch ends with status 0 and brings the settings window forward; the tray's
// left click shows it and "Quit Tindrelow" from the tray menu ends the program with status 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Session {
  testing_support::TempDir tmp;
  std::map<std::string, std::string> env;
  std::vector<pid_t> daemons;

  Session() {
    env["HOME"] = (tmp.path() / "home").string();
    env["XDG_RUNTIME_DIR"] = (tmp.path() / "run").string();
    env["XDG_CONFIG_HOME"] = (tmp.path() / "home/.config").string();
    env["MESA_SHADER_CACHE_DISABLE"] = "true";
    fs::create_directories(env["HOME"]);
    fs::create_directories(env["XDG_RUNTIME_DIR"]);
    ::chmod(env["XDG_RUNTIME_DIR"].c_str(), 0700);
  }
  ~Session() {
    for (auto it = daemons.rbegin(); it != daemons.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
  }

  pid_t spawn(const std::vector<std::string>& argv, const fs::path& output = "/dev/null") {
    return testing_support::spawn_with_env(env, argv, output);
  }

  // A command's standard output, with the session's environment.
  std::string sh(const std::string& cmd) {
    return testing_support::shell_output(env, cmd);
  }

  bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Our windows carry their label as WM_WINDOW_ROLE.
  std::string window_by_role(const std::string& role) {
    return sh("for w in $(xdotool search --class '^Tindrelow$'); do xprop -id $w WM_WINDOW_ROLE | grep -q '\"" + role +
              "\"' && echo $w && break; done");
  }
  std::string map_state(const std::string& id) {
    std::smatch m;
    std::string info = sh("xwininfo -id " + id);
    return std::regex_search(info, m, std::regex("Map State: (\\w+)")) ? m[1].str() : "?";
  }
  std::string active_window() {
    std::smatch m;
    std::string p = sh("xprop -root _NET_ACTIVE_WINDOW");
    return std::regex_search(p, m, std::regex("# (0x[0-9a-f]+)")) ? m[1].str() : "";
  }
};

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

long hex(const std::string& s) { return s.empty() ? -1 : std::stol(s, nullptr, 0); }

TEST(Program, StartsSecondLaunchHandsOverAndTheTrayQuits) {
  Session s;
  auto [xvfb, display] = testing_support::start_xvfb(s.env);
  ASSERT_GT(xvfb, 0) << "Xvfb did not start";
  s.daemons.push_back(xvfb);
  s.env["DISPLAY"] = display;
  s.daemons.push_back(s.spawn({"openbox"}));
  s.daemons.push_back(s.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                               "120", "--height", "24", "--SetDockType", "true"}));
  ASSERT_TRUE(s.wait_for([&] { return !s.sh("xprop -root _NET_SUPPORTING_WM_CHECK | grep -o '0x'").empty(); }));
  ASSERT_TRUE(s.wait_for([&] { return !s.sh("xdotool search --class '^trayer$'").empty(); }));

  const fs::path log = s.tmp.path() / "tindrelow.log";
  const std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
  pid_t app = s.spawn({program}, log);
  auto cleanup = [&] {
    if (app > 0 && !wait_exit(app, 0ms)) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
  };

  std::string main_id;
  ASSERT_TRUE(s.wait_for([&] {
    main_id = s.window_by_role("main");
    return !main_id.empty() && s.map_state(main_id) == "IsViewable";
  })) << "the settings window did not appear";
  const std::string info = s.sh("xwininfo -id " + main_id);
  EXPECT_NE(info.find("Width: 560"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 640"), std::string::npos) << info;
  EXPECT_EQ(s.sh("xprop -id " + main_id + " _NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Tindrelow\"");
  for (const char* hidden : {"bar", "guide"}) {
    // The hidden windows get their X windows a moment after the settings window shows.
    std::string id;
    ASSERT_TRUE(s.wait_for([&] { return !(id = s.window_by_role(hidden)).empty(); })) << hidden << " was not created";
    EXPECT_EQ(s.map_state(id), "IsUnMapped") << hidden;
  }
  EXPECT_EQ(s.sh("xprop -id " + s.window_by_role("guide") + " _NET_WM_NAME"),
            "_NET_WM_NAME(UTF8_STRING) = \"Tindrelow Guide\"");

  // The close button (Alt+F4 through the window manager) hides the settings window.
  s.sh("xdotool windowactivate --sync " + main_id + " key --clearmodifiers alt+F4");
  EXPECT_TRUE(s.wait_for([&] { return s.map_state(main_id) == "IsUnMapped"; }));
  EXPECT_FALSE(wait_exit(app, 300ms)) << "closing the settings window ended the program";

  // A second launch hands over, ends with 0 and brings the settings window forward.
  pid_t second = s.spawn({program}, s.tmp.path() / "second.log");
  EXPECT_EQ(wait_exit(second, 15s), std::optional<int>(0));
  EXPECT_TRUE(s.wait_for([&] { return s.map_state(main_id) == "IsViewable"; }));
  EXPECT_TRUE(s.wait_for([&] { return hex(s.active_window()) == hex(main_id); }))
      << "active " << s.active_window() << ", settings " << main_id;

  // The tray icon sits in the tray; a left click shows the hidden settings window.
  std::string tray_id;
  ASSERT_TRUE(s.wait_for([&] { return !(tray_id = s.sh("xdotool search --classname '^tindrelow-tray$' | head -1")).empty(); }));
  std::smatch m;
  const std::string tray_info = s.sh("xwininfo -id " + tray_id);
  ASSERT_TRUE(std::regex_search(tray_info, m, std::regex("Absolute upper-left X:\\s+(\\d+)[\\s\\S]*Absolute upper-left Y:\\s+(\\d+)")))
      << tray_info;
  const std::string at = std::to_string(std::stoi(m[1]) + 8) + " " + std::to_string(std::stoi(m[2]) + 8);
  s.sh("xdotool windowactivate --sync " + main_id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(s.wait_for([&] { return s.map_state(main_id) == "IsUnMapped"; }));
  s.sh("xdotool mousemove " + at + " click 1");
  EXPECT_TRUE(s.wait_for([&] { return s.map_state(main_id) == "IsViewable"; })) << "a left click did not show it";

  // The tray menu: a right click opens it; "Settings" first, "Quit Tindrelow" second.
  s.sh("xdotool mousemove " + at + " click 3");
  std::this_thread::sleep_for(700ms);
  s.sh("xdotool key Down Down Return");
  EXPECT_EQ(wait_exit(app, 15s), std::optional<int>(0)) << "Quit Tindrelow did not end the program";
  cleanup();

  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[tindrelow] Show hotkey Ctrl+Shift+H registered OK\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[tindrelow] Mute hotkey Ctrl+H registered OK\n"), std::string::npos) << text;
}

}  // namespace
