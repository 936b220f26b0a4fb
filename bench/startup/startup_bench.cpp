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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool main_window_shown(xcb_connection_t* c, xcb_window_t root, xcb_atom_t role) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return false;
  bool found = false;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], role, XCB_ATOM_STRING, 0, 16), nullptr);
    if (p) {
      std::string v(static_cast<const char*>(xcb_get_property_value(p)),
                    static_cast<size_t>(xcb_get_property_value_length(p)));
      if (v == "main") {
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        found = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
      }
      std::free(p);
    }
  }
  std::free(tree);
  return found;
}

// CPU time (user + system, in clock ticks) of the process and of its direct children.
long cpu_ticks(pid_t pid) {
  long total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the command: state ppid ... utime(14) stime(15), counted from 1.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      size_t sp = stat.find(' ', at);
      fields.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() < 13) continue;
    const long self = std::atol(name.c_str()), ppid = std::atol(fields[1].c_str());
    if (self == pid || ppid == pid) total += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string program = std::string(TINDRELOW_BINARY_DIR) + "/tindrelow";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!std::getenv("DISPLAY") || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "startup_bench: needs an X display (DISPLAY)\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* ar = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 14, "WM_WINDOW_ROLE"), nullptr);
  const xcb_atom_t role = ar->atom;
  std::free(ar);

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
      if ((shown = main_window_shown(c, root, role))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (shown && r == runs - 1) {
      // Idle: once the pages have settled, the program should not use the processor at all.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const long before = cpu_ticks(pid);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const long used = cpu_ticks(pid) - before;
      std::printf("idle for 10 s after start-up: %.0f ms of CPU time (program and its page processes)\n",
                  1000.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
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
