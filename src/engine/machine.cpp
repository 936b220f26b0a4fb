/*
 * Counts the CPU cores this process may use and turns the count into a number of whisper threads.
 * A kernel CPU list is read from sysfs, expanded to CPU numbers, filtered by the affinity mask and
 * reduced to distinct cores. A reading that fails stays empty instead of raising an error, and
 * whisper_thread_count falls through to the next one.
 */
#include "engine/machine.hpp"

#include <sched.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace engine {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// "0-3,8,10-11" -> {0,1,2,3,8,10,11}; nullopt when malformed.
std::optional<std::vector<int>> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.pop_back();
    if (item.empty()) continue;
    try {
      const size_t dash = item.find('-');
      // Without a dash, substr(0, npos) takes the whole item. A leading dash, as in "-1", leaves
      // an empty string, so stoi throws and the whole list is rejected.
      const int lo = std::stoi(item.substr(0, dash));
      const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
      // The order of the tests keeps hi - lo from overflowing, since both are non-negative by
      // then. The span limit stops a garbled range from filling memory.
      if (lo < 0 || hi < lo || hi - lo > 65536) return std::nullopt;
      for (int c = lo; c <= hi; ++c) cpus.push_back(c);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return cpus;
}

std::optional<int> read_int(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  try {
    return std::stoi(*line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Distinct (package, die, core) among the CPUs that are allowed; nullopt when the topology
// cannot be read.
std::optional<int32_t> count_cores(const fs::path& sysfs, const std::vector<int>& cpus, const std::set<int>& allowed) {
  std::set<std::tuple<int, int, int>> cores;
  for (int cpu : cpus) {
    if (!allowed.empty() && allowed.count(cpu) == 0) continue;
    const fs::path topo = sysfs / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology";
    auto package = read_int(topo / "physical_package_id");
    auto core = read_int(topo / "core_id");
    // One unreadable CPU voids the count, as skipping it could give a total that is too low. Only
    // die_id may be missing, and it then counts as 0.
    if (!package || !core) return std::nullopt;
    // Hardware threads of one core share the triple: CPUs 0 and 1, both (0, 0, 0), count once.
    cores.emplace(*package, read_int(topo / "die_id").value_or(0), *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<int32_t>(cores.size());
}

std::optional<int32_t> cores_of_list(const fs::path& sysfs, const fs::path& list_file, const std::set<int>& allowed) {
  auto line = read_line(list_file);
  if (!line) return std::nullopt;
  auto cpus = parse_cpu_list(*line);
  if (!cpus) return std::nullopt;
  return count_cores(sysfs, *cpus, allowed);
}

std::set<int> affinity() {
  std::set<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the set stays empty, which count_cores takes as no restriction.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
    }
  }
  return cpus;
}

}  // namespace

MachineReadings read_machine() { return read_machine("/sys", affinity()); }

MachineReadings read_machine(const fs::path& sysfs, const std::set<int>& allowed_cpus) {
  MachineReadings m;
  m.performance_cores = cores_of_list(sysfs, sysfs / "devices/cpu_core/cpus", allowed_cpus);
  m.physical_cores = cores_of_list(sysfs, sysfs / "devices/system/cpu/online", allowed_cpus);
  if (!allowed_cpus.empty()) {
    m.logical_processors = allowed_cpus.size();
  } else if (const unsigned hw = std::thread::hardware_concurrency(); hw > 0) {
    m.logical_processors = hw;
  }
  return m;
}

int whisper_thread_count(const MachineReadings& machine) {
  int n = 0;
  if (machine.performance_cores && *machine.performance_cores > 0) {
    n = *machine.performance_cores;
  } else if (machine.physical_cores && *machine.physical_cores > 0) {
    n = *machine.physical_cores;
  } else {
    const size_t logical = machine.logical_processors.value_or(4);
    // Allows for two hardware threads per core: 8 gives 4, while 2 and 5 stay as they are.
    const size_t halved = logical % 2 == 0 && logical >= 4 ? logical / 2 : logical;
    n = halved > 4096 ? 4096 : static_cast<int>(halved);
  }
  return n < 2 ? 2 : n;
}

}  // namespace engine
