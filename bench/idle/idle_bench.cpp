// Idle CPU of the desktop program: its processes (the program and its page processes) over a
// stretch of time with the settings window shown (its page asks for the microphone list every
// 2 s), then with the window closed into the tray (two stretches one after the other), and a bare
// WebKitGTK window over the same time in the same run as the yardstick. The program records from
// a PulseAudio daemon of the benchmark's own, so its microphone stream is open. Goal: under 0.5 %
// of a core with the window hidden.
//
//   idle_bench [--seconds N] [--program PATH]   (default 60 s and the build's tindrelow; needs
//                                               DISPLAY and, for the hidden phase, a tray: it
//                                               starts trayer when none runs)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cpu.hpp"
#include "support/processes.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_windows.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing_support::spawn_with_env;
using testing_support::stop;

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto stop = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > stop) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// CPU used by the process tree over `seconds`, as a share of one core in per cent.
double idle_share(pid_t pid, int seconds, double* ms) {
  const long before = bench_support::tree_cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  *ms = bench_support::ticks_to_ms(bench_support::tree_cpu_ticks(pid) - before);
  return *ms / (10.0 * seconds);
}

void close_window(xcb_connection_t* c, xcb_window_t w) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = bench_support::atom(c, "WM_PROTOCOLS");
  ev.data.data32[0] = bench_support::atom(c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!std::getenv("DISPLAY") || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "idle_bench: needs an X display (DISPLAY)\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t role = bench_support::atom(c, "WM_WINDOW_ROLE");

  testing_support::TempDir dir;
  testing_support::SoundServer sound(dir.path() / "pulse");
  if (!sound.ready()) {
    std::fprintf(stderr, "idle_bench: PulseAudio did not start:\n%s", sound.log().c_str());
    return 2;
  }

  // A tray to close the settings window into; without one, closing it ends the program.
  pid_t tray = -1;
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, bench_support::atom(c, "_NET_SYSTEM_TRAY_S0")), nullptr);
  const bool have_tray = owner && owner->owner != XCB_NONE;
  std::free(owner);
  if (!have_tray && std::system("command -v trayer >/dev/null 2>&1") == 0) {
    tray = spawn_with_env({}, {"trayer", "--edge", "bottom", "--widthtype", "pixel", "--width", "200"});
    std::this_thread::sleep_for(1s);
  }

  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  // No session bus: the program's tray is the X11 one that trayer shows.
  const pid_t app = spawn_with_env({{"HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", (home / "run").string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                                    {"XDG_DATA_HOME", (home / ".local/share").string()},
                                    {"PULSE_SERVER", sound.address()},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                                    {"MESA_SHADER_CACHE_DISABLE", "true"}},
                                   {program});
  xcb_window_t main_window = 0;
  if (!wait_until([&] { return bench_support::viewable(c, main_window = bench_support::find_role(c, root, role, "main")); },
                  30s)) {
    std::fprintf(stderr, "idle_bench: the settings window did not appear within 30 s\n");
    stop(app);
    stop(tray);
    return 1;
  }
  std::this_thread::sleep_for(5s);  // the pages settle
  double open_ms = 0, hidden_ms = 0, bare_ms = 0;
  const double open = idle_share(app, seconds, &open_ms);
  std::printf("program idle, settings window shown:  %7.0f ms of CPU in %d s = %.3f %% of a core\n", open_ms, seconds, open);
  std::fflush(stdout);

  close_window(c, main_window);
  if (wait_until([&] { return !bench_support::viewable(c, main_window) && ::kill(app, 0) == 0 && ::waitpid(app, nullptr, WNOHANG) == 0; },
                 10s)) {
    std::this_thread::sleep_for(3s);
    // The first stretch after closing also holds what the pages tidy up once their window went
    // (collecting what the shown settings page left, releasing its drawing); the second is the
    // program sitting in the tray.
    const double hidden = idle_share(app, seconds, &hidden_ms);
    std::printf("program idle, settings window hidden: %7.0f ms of CPU in %d s = %.3f %% of a core (goal: under 0.5 %%)\n",
                hidden_ms, seconds, hidden);
    std::fflush(stdout);
    const double later = idle_share(app, seconds, &hidden_ms);
    std::printf("  and the %d s after that:            %7.0f ms of CPU in %d s = %.3f %% of a core (goal: under 0.5 %%)\n",
                seconds, hidden_ms, seconds, later);
  } else {
    std::printf("program idle, settings window hidden: not measured (no tray to close the window into)\n");
  }
  std::fflush(stdout);
  stop(app);
  stop(tray);

  const pid_t bare = spawn_with_env({{"MESA_SHADER_CACHE_DISABLE", "true"}}, {BARE_WEBVIEW});
  if (!wait_until([&] { return bench_support::viewable(c, bench_support::find_role(c, root, role, "bare")); }, 30s)) {
    std::fprintf(stderr, "idle_bench: the bare WebKitGTK window did not appear within 30 s\n");
    stop(bare);
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const double bare_share = idle_share(bare, seconds, &bare_ms);
  std::printf("bare WebKitGTK window:                %7.0f ms of CPU in %d s = %.3f %% of a core\n", bare_ms, seconds,
              bare_share);
  stop(bare);
  xcb_disconnect(c);
  return 0;
}
