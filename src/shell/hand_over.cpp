/*
 * Claims the single instance for a launch and, in the process that holds it, feeds later launches
 * from the lock's listening descriptor to a callback on the GLib main loop. claim_instance
 * succeeds in three ways: with a lock, with handed_over set, or with neither when claiming failed
 * and the reason was logged. InstanceWatch keeps only a reference, so the lock must outlive it.
 */
#include "shell/hand_over.hpp"

#include <glib-unix.h>

#include <filesystem>

#include "common/log.hpp"
#include "shell/process_control.hpp"

namespace shell {

namespace {

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

tindrelow::Result<Claim> claim_instance(std::string_view identifier, std::optional<std::vector<std::string>> args) {
  HandOver me;
  if (args) {
    me.args = std::move(*args);
  } else {
    auto all = own_arguments();
    // The first entry is the program itself and is left out.
    if (!all.empty()) me.args.assign(all.begin() + 1, all.end());
  }
  me.cwd = current_dir();
  auto claim = InstanceLock::claim(instance_dir(identifier), me);
  Claim out;
  if (!claim) {
    // The choice rests on the error's wording: this prefix stops the launch, other errors let it
    // run without a lock.
    if (claim.error().rfind("another Tindrelow", 0) == 0) return tindrelow::err(claim.error());
    tindrelow::log_line("single instance unavailable: " + claim.error());
  } else if (std::holds_alternative<InstanceLock::HandedOver>(*claim)) {
    out.handed_over = true;
  } else {
    out.lock = std::move(std::get<std::unique_ptr<InstanceLock>>(*claim));
  }
  return out;
}

InstanceWatch::InstanceWatch(InstanceLock& lock, std::function<void(const HandOver&)> on_launch)
    : lock_(lock), on_launch_(std::move(on_launch)) {
  source_ = g_unix_fd_add(lock_.listen_fd(), G_IO_IN,
                          [](gint fd, GIOCondition c, gpointer self) -> gboolean {
                            return on_fd(fd, static_cast<unsigned>(c), self);
                          },
                          this);
}

InstanceWatch::~InstanceWatch() {
  if (source_) g_source_remove(source_);
}

int InstanceWatch::on_fd(int, unsigned, void* self) {
  auto* s = static_cast<InstanceWatch*>(self);
  if (auto h = s->lock_.accept_one(); h && s->on_launch_) s->on_launch_(*h);
  return G_SOURCE_CONTINUE;
}

}  // namespace shell
