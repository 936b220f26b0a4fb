/*
 * Puts a tray icon through a backend chosen elsewhere, or waits for one to turn up. create()
 * checks the icon and keeps the handlers, then either creates the backend's icon or stores the
 * spec and starts a timer whose callback, probe_again(), repeats the search. It succeeds even with
 * no backend, so shown() is what tells whether an icon is there.
 */
#include "shell/tray.hpp"

#include <glib.h>

#include "common/log.hpp"

namespace shell {

using tindrelow::err;

namespace {

constexpr unsigned kProbeEverySeconds = 2;
constexpr int kLateProbes = 30;

}  // namespace

ShellTray::~ShellTray() {
  if (timer_) g_source_remove(timer_);
}

tindrelow::Status ShellTray::create(lib::TraySpec spec) {
  if (created_) return err("tray: the tray icon exists already");
  if (!spec.icon || spec.icon->width == 0 ||
      spec.icon->rgba.size() != size_t{spec.icon->width} * spec.icon->height * 4) {
    return err("tray: no icon image");
  }
  on_menu_ = spec.on_menu;
  on_event_ = spec.on_event;
  if (backend_) {
    if (auto made = backend_->create(std::move(spec)); !made) return made;
  } else if (!table_.empty()) {
    spec_ = std::move(spec);
    probes_left_ = kLateProbes;
    timer_ = g_timeout_add_seconds(kProbeEverySeconds, &ShellTray::probe_again, this);
  }
  created_ = true;
  return {};
}

int ShellTray::probe_again(void* self) {
  auto* s = static_cast<ShellTray*>(self);
  auto probed = tindrelow::probe(s->table_, s->session_);
  if (probed.service) {
    // The spec is passed as a copy, since a failed attempt needs it again on the next tick.
    if (auto made = probed.service->create(s->spec_); made) {
      s->backend_ = std::move(probed.service);
      tindrelow::log_line("tray: " + probed.name + " (found after start)");
    } else {
      tindrelow::log_line(made.error());
    }
  }
  if (!s->backend_ && --s->probes_left_ > 0) return G_SOURCE_CONTINUE;
  // The source ends with this return, so the destructor must not find its id.
  s->timer_ = 0;
  return G_SOURCE_REMOVE;
}

void ShellTray::activate_item(const std::string& id) {
  if (on_menu_) on_menu_(id);
}

void ShellTray::event(const lib::TrayEvent& e) {
  if (on_event_) on_event_(e);
}

}  // namespace shell
