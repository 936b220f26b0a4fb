#pragma once
// CPU time of a process together with every process it started, and their children in turn (a
// web view runs its pages in processes of its own).
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

// User + system time in clock ticks of `root` and all its descendants alive now.
inline long tree_cpu_ticks(pid_t root) {
  struct Proc {
    pid_t parent = 0;
    long ticks = 0;
  };
  std::map<pid_t, Proc> procs;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the command: state ppid ... utime(14) stime(15), counted from 1.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      const size_t sp = stat.find(' ', at);
      fields.push_back(stat.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() < 13) continue;
    procs[static_cast<pid_t>(std::atol(name.c_str()))] =
        Proc{static_cast<pid_t>(std::atol(fields[1].c_str())), std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())};
  }
  long total = 0;
  for (const auto& [pid, p] : procs) {
    for (pid_t up = pid; up > 1;) {
      if (up == root) {
        total += p.ticks;
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.parent;
    }
  }
  return total;
}

inline double ticks_to_ms(long ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace bench_support
