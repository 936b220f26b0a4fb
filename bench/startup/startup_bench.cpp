// Start-up time: from launching `tindrelow` to its settings window being shown on the display
// (mapped and viewable), without a model to load. Runs the program several times on $DISPLAY with
// a fresh home each time and prints the figures. Goal: under 1.5 s.
//
//   startup_bench [runs]      (needs DISPLAY; the build's tindrelow next to the benchmark's build)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cpu.hpp"
#include "support/x11_windows.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!std::getenv("DISPLAY") || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "startup_bench: needs an X display (DISPLAY)\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t role = bench_support::atom(c, "WM_WINDOW_ROLE");

  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    char tmpl[] = "/tmp/tindrelow-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
      if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    bool shown = false;
    while (Clock::now() - start < std::chrono::seconds(20)) {
      if ((shown = bench_support::viewable(c, bench_support::find_role(c, root, role, "main")))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (shown && r == runs - 1) {
      // Idle: once the pages have settled, the program should not use the processor at all.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const long before = bench_support::tree_cpu_ticks(pid);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const long used = bench_support::tree_cpu_ticks(pid) - before;
      std::printf("idle for 10 s after start-up: %.0f ms of CPU time (program and its page processes)\n",
                  bench_support::ticks_to_ms(used));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    if (!shown) {
      std::fprintf(stderr, "startup_bench: the settings window did not appear within 20 s\n");
      return 1;
    }
    ms.push_back(took);
    // Let the display settle before the next launch.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start-up to the settings window shown (%d runs): min %.0f ms, median %.0f ms, max %.0f ms "
              "(goal: under 1500 ms)\n",
              runs, ms.front(), ms[ms.size() / 2], ms.back());
  xcb_disconnect(c);
  return 0;
}
