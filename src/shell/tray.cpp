#include "shell/tray.hpp"

namespace shell {

using tindrelow::err;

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
  }
  created_ = true;
  return {};
}

void ShellTray::activate_item(const std::string& id) {
  if (on_menu_) on_menu_(id);
}

void ShellTray::event(const lib::TrayEvent& e) {
  if (on_event_) on_event_(e);
}

}  // namespace shell
