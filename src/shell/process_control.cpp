/*
 * Reads the process's own arguments, runs the GTK main loop, and ends or replaces the process.
 * exit stores the code that run_loop returns, so an exit before the loop starts makes run_loop
 * return at once.
 */
#include "shell/process_control.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/fs.hpp"

namespace shell {

using tindrelow::err;

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    // Skipping just one NUL keeps empty arguments: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    start = end + 1;
  }
  return args;
}

GtkProcessControl::GtkProcessControl(std::shared_ptr<MainQueue> queue) : queue_(std::move(queue)) {
  // Resolved now: after an update has replaced the installation, this path names the new
  // program while /proc/self/exe still names the old, deleted one.
  std::error_code ec;
  exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

int GtkProcessControl::run_loop() {
  if (!exit_code_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_code_.value_or(0);
}

void GtkProcessControl::exit(int code) {
  if (!queue_->is_current()) {
    queue_->post([this, code] { exit(code); });
    return;
  }
  exit_code_ = code;
  if (loop_running_) gtk_main_quit();
}

tindrelow::Status GtkProcessControl::restart() {
  auto args = own_arguments();
  if (args.empty()) return err("restart: cannot read the program's arguments");
  // A successful execv discards unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  if (before_restart_) before_restart_();
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::error_code ec;
  // If the recorded path no longer names a regular file, the running image is started again.
  const bool fresh = !exe_path_.empty() && std::filesystem::is_regular_file(exe_path_, ec);
  ::execv(fresh ? exe_path_.c_str() : "/proc/self/exe", argv.data());
  // Reached only when execv failed; before_restart_ has already run by then.
  return err("restart: " + tindrelow::os_error_text(errno));
}

}  // namespace shell
