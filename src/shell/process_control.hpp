#pragma once
// Process control for the pages and the tray: ending the event loop with an exit status, and
// replacing the process with the (possibly updated) program on a restart.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ports.hpp"
#include "shell/main_queue.hpp"

namespace shell {

// This process's arguments, the program's name first.
std::vector<std::string> own_arguments();

class GtkProcessControl final : public lib::ProcessControl {
 public:
  explicit GtkProcessControl(std::shared_ptr<MainQueue> queue);

  // Runs before the process replaces itself (the single-instance lock lets go).
  void before_restart(std::function<void()> release) { before_restart_ = std::move(release); }

  // Serves the GTK main loop until exit is asked for (not at all when it was asked already) and
  // answers the status.
  int run_loop();

  void exit(int code) override;
  tindrelow::Status restart() override;

 private:
  std::shared_ptr<MainQueue> queue_;
  std::filesystem::path exe_path_;
  std::function<void()> before_restart_;
  std::optional<int> exit_code_;
  bool loop_running_ = false;
};

}  // namespace shell
