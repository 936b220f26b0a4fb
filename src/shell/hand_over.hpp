#pragma once
// Single instance in the desktop shell: a launch claims the instance before it opens a window, and
// the running instance hears later launches on its main loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/single_instance.hpp"

namespace shell {

struct Claim {
  // This process is the running instance; no lock when single instance is unavailable here (the
  // reason was logged), and the program then runs on its own.
  std::unique_ptr<InstanceLock> lock;
  // The launch went to the running instance: this process ends with status 0.
  bool handed_over = false;
};

// args: the launch's arguments (without the program); default: this process's own.
tindrelow::Result<Claim> claim_instance(std::string_view identifier, std::optional<std::vector<std::string>> args);

// Hands each later launch to on_launch, on the main thread, while it exists.
class InstanceWatch {
 public:
  InstanceWatch(InstanceLock& lock, std::function<void(const HandOver&)> on_launch);
  ~InstanceWatch();
  InstanceWatch(const InstanceWatch&) = delete;
  InstanceWatch& operator=(const InstanceWatch&) = delete;

 private:
  static int on_fd(int fd, unsigned condition, void* self);
  InstanceLock& lock_;
  std::function<void(const HandOver&)> on_launch_;
  unsigned source_ = 0;
};

}  // namespace shell
