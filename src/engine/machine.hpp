#pragma once
// What the whisper engine reads of the machine to size its worker threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

namespace engine {

struct MachineReadings {
  std::optional<int32_t> performance_cores;  // physical performance cores of a hybrid CPU
  std::optional<int32_t> physical_cores;
  std::optional<size_t> logical_processors;  // available to this process
};

// Linux: the performance cores from the kernel's hybrid-CPU PMU ("devices/cpu_core/cpus"),
// the physical cores from the CPU topology of the online CPUs. Both count only the cores this
// process may run on, so that a process confined to a few CPUs (taskset, a container's cpuset)
// does not start a worker per core of the whole machine; the logical processors are the CPUs
// of its affinity mask.
MachineReadings read_machine();

// The same from a sysfs tree and an affinity mask given by the caller (empty: unknown).
MachineReadings read_machine(const std::filesystem::path& sysfs, const std::set<int>& allowed_cpus);

// Performance cores, else physical cores, else the logical processors (4 when unknown) halved
// when even and at least 4; never fewer than 2.
int whisper_thread_count(const MachineReadings& machine);

}  // namespace engine
