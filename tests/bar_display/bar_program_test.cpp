// The bar in the real program, on a display of its own with a window manager (openbox): shown
// the way the show/hide hotkey shows it, it lands at the bottom right of the screen above the
// other windows and leaves the keyboard focus with the application in front; its page follows
// the events sent from native code; a click on it toggles the settings window and a press that
// moves drags the bar. Screenshots go to the build folder (tests/bar_display/).
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/page_probe.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
// After the rest: Xlib's macros (None, Status, Bool) clash with other names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenW = 1280, kScreenH = 800;
constexpr int kBarW = 580, kBarH = 108;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class Desktop {
 public:
  Desktop() {
    env_["HOME"] = (tmp_.path() / "home").string();
    env_["XDG_DATA_HOME"] = (tmp_.path() / "home/.local/share").string();
    env_["XDG_RUNTIME_DIR"] = (tmp_.path() / "run").string();
    env_["XDG_CONFIG_HOME"] = (tmp_.path() / "home/.config").string();
    env_["MESA_SHADER_CACHE_DISABLE"] = "true";
    fs::create_directories(env_["HOME"]);
    fs::create_directories(env_["XDG_RUNTIME_DIR"]);
    ::chmod(env_["XDG_RUNTIME_DIR"].c_str(), 0700);
  }
  ~Desktop() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
  }

  const fs::path& dir() const { return tmp_.path(); }
  // Where the program keeps its settings.
  fs::path data_dir() const { return tmp_.path() / "home/.local/share/dev.tindrelow.desktop.dictate"; }

  // An X server of the desktop's own, and a window manager on it when asked for.
  bool start_x(bool window_manager) {
    auto [xvfb, display] = testing_support::start_xvfb(
        env_, std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24");
    if (xvfb < 0) return false;
    children_.push_back(xvfb);
    env_["DISPLAY"] = display;
    if (!window_manager) return true;
    spawn({"openbox"});
    return wait_for([&] { return !sh("xprop -root _NET_SUPPORTING_WM_CHECK | grep -o '0x'").empty(); });
  }
  const std::map<std::string, std::string>& env() const { return env_; }

  // Starts a program with the desktop's environment, its output to the file.
  pid_t spawn(const std::vector<std::string>& argv, const fs::path& log = "/dev/null") {
    const pid_t pid = testing_support::spawn_with_env(env_, argv, log);
    children_.push_back(pid);
    return pid;
  }

  // A shell command's output, with the desktop's environment.
  std::string sh(const std::string& cmd) {
    return testing_support::shell_output(env_, cmd);
  }

  static bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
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
    const std::string info = sh("xwininfo -id " + id);
    return std::regex_search(info, m, std::regex("Map State: (\\w+)")) ? m[1].str() : "?";
  }
  std::optional<Rect> geometry(const std::string& id) {
    std::smatch m;
    const std::string info = sh("xwininfo -id " + id);
    if (!std::regex_search(info, m, std::regex("Absolute upper-left X:\\s+(-?\\d+)\\s+Absolute upper-left Y:\\s+(-?\\d+)"
                                               "[\\s\\S]*Width:\\s+(\\d+)\\s+Height:\\s+(\\d+)"))) {
      return std::nullopt;
    }
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }
  long active_window() {
    std::smatch m;
    const std::string p = sh("xprop -root _NET_ACTIVE_WINDOW");
    return std::regex_search(p, m, std::regex("# (0x[0-9a-f]+)")) ? std::stol(m[1].str(), nullptr, 16) : -1;
  }

 private:
  testing_support::TempDir tmp_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> children_;
};

// The caption as the page shows it: [text, shown, dim, listening].
const char* kCaption =
    "const c = document.getElementById('caption'); "
    "return [c.textContent, c.classList.contains('show'), c.classList.contains('dim'), "
    "!document.body.classList.contains('muted')]";

struct Rgb {
  int r = 0, g = 0, b = 0;
};

std::optional<Rgb> pixel(const fs::path& png, int x, int y) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pb) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<Rgb> out;
  if (x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(pb) && y < gdk_pixbuf_get_height(pb)) {
    const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    out = Rgb{p[0], p[1], p[2]};
  }
  g_object_unref(pb);
  return out;
}

// Takes screenshots until the pixel satisfies the check (the web view paints a moment after the
// page changed); the last one stays at the path.
std::optional<Rgb> shot_until(testing_support::PageProbe& probe, const fs::path& png, int x, int y,
                              const std::function<bool(Rgb)>& ok) {
  std::optional<Rgb> got;
  Desktop::wait_for([&] {
    if (probe.ask("shot\t" + png.string()) != "ok") return false;
    got = pixel(png, x, y);
    return got && ok(*got);
  }, 10s);
  return got;
}

bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

// A window's first document is a blank one until its page arrives.
bool pages_loaded(testing_support::PageProbe& probe) {
  for (const auto& [label, page] : {std::pair{"main", "/index.html"}, std::pair{"bar", "/bar.html"}}) {
    const bool loaded = Desktop::wait_for([&, page = page, label = label] {
      return probe.eval(label, std::string("return location.pathname === '") + page +
                                   "' && document.readyState === 'complete' && !!window.__TINDRELOW_BRIDGE__") ==
             "true";
    }, 30s);
    if (!loaded) {
      ADD_FAILURE() << "the page of " << label << " did not load";
      return false;
    }
  }
  return true;
}

// The settings page's state line: [class, detail].
const char* kStateLine =
    "return [document.getElementById('state').className, document.getElementById('detail').textContent]";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsInTheProgram, AFileThatCannotBeReadIsKeptAsideAndTheStateLineSaysWhere) {
  Desktop d;
  ASSERT_TRUE(d.start_x(false)) << "no X server";
  const std::string truncated = "{\n  \"hotkey\": \"Alt+K\",\n  \"mute_hotkey\": \"Alt+J\",\n  \"dictat";
  fs::create_directories(d.data_dir());
  std::ofstream(d.data_dir() / "settings.json", std::ios::binary) << truncated;

  const fs::path log = d.dir() / "probe.log";
  testing_support::PageProbe probe(d.env(), log);
  ASSERT_EQ(probe.line(), "0 ready") << file_text(log);
  ASSERT_TRUE(pages_loaded(probe));
  const std::string told = R"(["error","your settings file could not be read, so Tindrelow started with the )"
                           R"(defaults — your old settings were kept as settings.json.invalid"])";
  EXPECT_TRUE(d.wait_for([&] { return probe.eval("main", kStateLine) == told; }, 30s)) << probe.eval("main", kStateLine);
  EXPECT_EQ(file_text(d.data_dir() / "settings.json.invalid"), truncated);
  EXPECT_FALSE(fs::exists(d.data_dir() / "settings.json"));
  EXPECT_NE(file_text(log).find("[tindrelow] settings.json could not be read (not a valid settings record); kept it "
                                "as settings.json.invalid and started with the defaults\n"),
            std::string::npos)
      << file_text(log);
  EXPECT_EQ(probe.ask("quit"), "ok");
}

// Another X client of the test's own that holds a key combination, as another program would.
class KeyGrab {
 public:
  KeyGrab(const std::string& display, KeySym key, unsigned modifiers) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, key), modifiers, DefaultRootWindow(dpy_), True, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
  }
  ~KeyGrab() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
};

TEST(HotkeysInTheProgram, AHotkeyHeldByAnotherProgramStaysShownUntilAHotkeyRegisters) {
  Desktop d;
  ASSERT_TRUE(d.start_x(false)) << "no X server";
  // The tiny whisper model loads, so that the settings page would have its ready line to show.
  const fs::path tiny = fs::path(TINDRELOW_BINARY_DIR) / "fixtures/whisper/tiny.bin";
  fs::create_directories(d.data_dir() / "models");
  for (const char* name : {"ggml-base.en.bin", "ggml-tiny.en.bin"}) fs::copy_file(tiny, d.data_dir() / "models" / name);
  std::ofstream(d.data_dir() / "settings.json") << R"({"engine": "whisper"})";
  KeyGrab held(d.sh("printenv DISPLAY"), XK_h, ControlMask);
  ASSERT_TRUE(held.ok());

  const fs::path log = d.dir() / "probe.log";
  testing_support::PageProbe probe(d.env(), log);
  ASSERT_EQ(probe.line(), "0 ready") << file_text(log);
  ASSERT_TRUE(pages_loaded(probe));
  // The failure's text, as a pattern for the pages (the X server's reason in the middle).
  const std::string failure = R"re(/^hotkey "Ctrl\+H" unavailable \(.+\) — another app may own it — rebind it in Settings$/)re";
  const std::string line_check =
      "return [document.getElementById('state').className, " + failure + ".test(document.getElementById('detail').textContent)]";
  // Once the model banner is written (the engine radio follows the model status), the failure is
  // still what the line shows; the bar rests on it too.
  const char* banner_done = "return !!document.querySelector('input[name=engine][value=whisper]:checked')";
  auto page_shows_failure = [&] {
    return d.wait_for([&] { return probe.eval("main", banner_done) == "true"; }, 30s) &&
           d.wait_for([&] { return probe.eval("main", line_check) == R"(["error",true])"; }, 30s);
  };
  EXPECT_TRUE(page_shows_failure()) << probe.eval("main", kStateLine) << "\n" << file_text(log);
  EXPECT_NE(file_text(log).find("[tindrelow] mute hotkey registration FAILED: hotkey \"Ctrl+H\" unavailable"),
            std::string::npos);
  EXPECT_EQ(probe.ask("show_bar"), "ok");
  auto bar_caption = [&] { return probe.eval("bar", kCaption); };
  const std::string bar_check = "const c = document.getElementById('caption'); return [" + failure +
                                ".test(c.textContent), c.classList.contains('show'), c.classList.contains('dim'), "
                                "!document.body.classList.contains('muted')]";
  EXPECT_TRUE(d.wait_for([&] { return probe.eval("bar", bar_check) == "[true,true,false,false]"; })) << bar_caption();

  // A settings page loaded later asks for it and shows it all the same.
  EXPECT_EQ(probe.eval("main", "setTimeout(() => location.reload(), 0); return true"), "true");
  EXPECT_TRUE(d.wait_for([&] { return probe.eval("main", "return performance.getEntriesByType('navigation')[0].type") ==
                                      R"("reload")"; }, 30s));
  EXPECT_TRUE(page_shows_failure()) << probe.eval("main", kStateLine);

  // Rebound to a free combination: the ready line, and the bar rests muted.
  EXPECT_EQ(probe.eval("main", "await window.__TINDRELOW_BRIDGE__.invoke('set_mute_hotkey', {hotkey: 'Ctrl+J'}); "
                               "return true"),
            "true");
  EXPECT_TRUE(d.wait_for([&] {
    return probe.eval("main", kStateLine) == R"(["idle","whisper ready — press your hotkey and speak"])";
  })) << probe.eval("main", kStateLine);
  EXPECT_TRUE(d.wait_for([&] { return bar_caption() == R"(["muted",true,true,false])"; })) << bar_caption();
  EXPECT_NE(file_text(log).find("[tindrelow] Mute hotkey Ctrl+J registered OK"), std::string::npos);
  EXPECT_EQ(probe.ask("quit"), "ok");
}

TEST(BarInTheProgram, ShowsWithoutFocusFollowsNativeEventsClicksAndDrags) {
  Desktop d;
  ASSERT_TRUE(d.start_x(true)) << "no X server or window manager";

  const fs::path log = d.dir() / "probe.log";
  testing_support::PageProbe probe(d.env(), log);
  ASSERT_EQ(probe.line(), "0 ready") << d.sh("cat '" + log.string() + "'");
  ASSERT_TRUE(pages_loaded(probe));
  // Both hotkeys are the program's on a display of its own: the bar rests muted, with no
  // standing hotkey failure to show instead.
  for (const char* line : {"[tindrelow] Show hotkey Ctrl+Shift+H registered OK\n",
                           "[tindrelow] Mute hotkey Ctrl+H registered OK\n"}) {
    ASSERT_NE(file_text(log).find(line), std::string::npos) << file_text(log);
  }
  std::string main_id, bar_id;
  ASSERT_TRUE(d.wait_for([&] {
    main_id = d.window_by_role("main");
    return !main_id.empty() && d.map_state(main_id) == "IsViewable";
  }));
  bar_id = d.window_by_role("bar");
  ASSERT_FALSE(bar_id.empty());
  EXPECT_EQ(d.map_state(bar_id), "IsUnMapped");

  // Another application has the keyboard focus, as when the user is about to dictate into it.
  d.spawn({"xmessage", "-geometry", "+40+40", "the application in front"});
  std::string editor;
  ASSERT_TRUE(d.wait_for([&] { return !(editor = d.sh("xdotool search --class '^Xmessage$' | head -1")).empty(); }));
  d.sh("xdotool windowactivate --sync " + editor);
  ASSERT_TRUE(d.wait_for([&] { return d.active_window() == std::stol(editor); }));

  // Shown as the show/hide hotkey shows it: bottom right of the screen, focus left where it was.
  EXPECT_EQ(probe.ask("show_bar"), "ok");
  ASSERT_TRUE(d.wait_for([&] { return d.map_state(bar_id) == "IsViewable"; }));
  std::optional<Rect> at;
  const int want_x = kScreenW - kBarW - 28, want_y = kScreenH - kBarH - 70;
  EXPECT_TRUE(d.wait_for([&] {
    at = d.geometry(bar_id);
    return at && at->x == want_x && at->y == want_y;
  })) << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "no geometry");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->w, kBarW);
  EXPECT_EQ(at->h, kBarH);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.active_window(), std::stol(editor)) << "showing the bar took the focus";
  const std::string wm_state = d.sh("xprop -id " + bar_id + " _NET_WM_STATE");
  EXPECT_NE(wm_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << wm_state;
  EXPECT_NE(wm_state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << wm_state;

  EXPECT_EQ(probe.eval("bar", "return document.body.classList.contains('muted')"), "true");

  // A recording as the native side reports it, then a take that could not start.
  EXPECT_EQ(probe.ask("mode\tlistening"), "ok");
  EXPECT_EQ(probe.ask("partial\tdictating into the application in front"), "ok");
  EXPECT_EQ(probe.ask("haslast"), "ok");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(probe.ask("level\t0.6"), "ok");
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(d.wait_for([&] {
    return probe.eval("bar", kCaption) == R"(["dictating into the application in front",true,false,true])";
  })) << probe.eval("bar", kCaption);
  EXPECT_EQ(probe.eval("bar", "return !document.getElementById('insert').classList.contains('hidden')"), "true");
  // What the screen shows, not only what the page holds: the line glows orange while listening.
  const fs::path listening_png = fs::path(TINDRELOW_BINARY_DIR) / "tests/bar_display/bar_listening.png";
  const int card_left = at->x + (kBarW - 340) / 2;
  const int row_mid = at->y + kBarH - 14 - 8 - 12;
  const int wave_mid = card_left + 16 + 15 + 11 + 60;
  // The line rests again once levels stop coming, so they keep coming while the screen is read.
  EXPECT_EQ(probe.ask("level_stream\t0.6\t12000"), "ok");
  auto glow = shot_until(probe, listening_png, wave_mid, row_mid - 4, [](Rgb p) { return p.r - p.b > 60; });
  ASSERT_TRUE(glow);
  EXPECT_GT(glow->r - glow->b, 60) << glow->r << "," << glow->g << "," << glow->b;

  EXPECT_EQ(probe.ask("mode\tmuted"), "ok");
  EXPECT_EQ(probe.ask("state\terror\tno model loaded — download it in the Tindrelow window"), "ok");
  EXPECT_TRUE(d.wait_for([&] {
    return probe.eval("bar", kCaption) ==
           R"(["no model loaded — download it in the Tindrelow window",true,false,false])";
  })) << probe.eval("bar", kCaption);
  // The pill is drawn where the window is: the line grey without glow again, the mark in the
  // accent colour and the pill's dark face beside it.
  const fs::path state_png = fs::path(TINDRELOW_BINARY_DIR) / "tests/bar_display/bar_state.png";
  auto calm = shot_until(probe, state_png, wave_mid, row_mid - 4, [](Rgb p) { return std::abs(p.r - p.b) < 20; });
  ASSERT_TRUE(calm);
  EXPECT_LT(std::abs(calm->r - calm->b), 20) << calm->r << "," << calm->g << "," << calm->b;
  // The caption fades in (0.18 s): shots are taken until the mark has its colour, so the last one,
  // kept in the build folder, shows the fade done.
  auto mark = shot_until(probe, state_png, card_left + 16 + 1, row_mid,
                         [](Rgb p) { return near(p, {0xff, 0x7a, 0x18}, 40); });
  auto face = pixel(state_png, card_left + 6, row_mid);
  ASSERT_TRUE(mark && face);
  EXPECT_TRUE(near(*mark, {0xff, 0x7a, 0x18}, 40)) << mark->r << "," << mark->g << "," << mark->b;
  EXPECT_TRUE(near(*face, {0x13, 0x13, 0x18}, 16)) << face->r << "," << face->g << "," << face->b;

  // A click on the pill hides the visible settings window; the focus stays in front.
  const int pill_x = card_left + 60, pill_y = at->y + kBarH - 14 - 66 + 9 + 9;
  d.sh("xdotool mousemove " + std::to_string(pill_x) + " " + std::to_string(pill_y) + " click 1");
  EXPECT_TRUE(d.wait_for([&] { return d.map_state(main_id) == "IsUnMapped"; })) << "the click did not toggle";
  EXPECT_EQ(d.active_window(), std::stol(editor)) << "a click on the bar took the focus";

  // A press that moves drags the bar, and the settings window stays hidden.
  d.sh("xdotool mousemove " + std::to_string(pill_x) + " " + std::to_string(pill_y) + " mousedown 1");
  for (int step = 1; step <= 10; ++step) {
    d.sh("xdotool mousemove " + std::to_string(pill_x - 20 * step) + " " + std::to_string(pill_y - 15 * step));
    std::this_thread::sleep_for(30ms);
  }
  d.sh("xdotool mouseup 1");
  // The drag begins a step or two into the move, wherever the pointer is when the page asks.
  std::optional<Rect> moved;
  EXPECT_TRUE(d.wait_for([&] {
    moved = d.geometry(bar_id);
    return moved && moved->x <= at->x - 160 && moved->x >= at->x - 200 && moved->y <= at->y - 120 &&
           moved->y >= at->y - 150;
  })) << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : "no geometry");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.map_state(main_id), "IsUnMapped") << "the drag's release toggled the settings window";

  EXPECT_EQ(probe.ask("quit"), "ok");
}

}  // namespace
