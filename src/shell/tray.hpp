#pragma once
// The tray icon with its menu. Each way a desktop shows tray icons is one backend in a file of its
// own (common/backend.hpp): the StatusNotifierItem over D-Bus with its menu over dbusmenu
// (tray_status_notifier.cpp), the XEmbed icon of older X11 trays (tray_xembed.cpp). The shell
// keeps the first backend whose probe finds its kind of tray running; with none, no icon shows.
#include <memory>
#include <string>

#include "common/backend.hpp"
#include "lib/ports.hpp"

namespace shell {

extern const tindrelow::Backend<lib::Tray> kStatusNotifierTray;
extern const tindrelow::Backend<lib::Tray> kXEmbedTray;

// The core's tray port over the chosen backend, or over none: it checks the icon, and keeps the
// menu and click handlers so tests can act as the user would. Without a backend at start, the
// table is probed again every few seconds for the first minute: at login the desktop's panel
// may start after the program.
class ShellTray final : public lib::Tray {
 public:
  ShellTray(std::shared_ptr<lib::Tray> backend, tindrelow::BackendTable<lib::Tray> table = {},
            tindrelow::Session session = {})
      : backend_(std::move(backend)), table_(table), session_(std::move(session)) {}
  ~ShellTray() override;
  ShellTray(const ShellTray&) = delete;
  ShellTray& operator=(const ShellTray&) = delete;

  tindrelow::Status create(lib::TraySpec spec) override;
  bool shown() override { return created_ && backend_ && backend_->shown(); }

  // As if the user chose the menu item or clicked the icon.
  void activate_item(const std::string& id);
  void event(const lib::TrayEvent& e);

 private:
  static int probe_again(void* self);

  std::shared_ptr<lib::Tray> backend_;
  tindrelow::BackendTable<lib::Tray> table_;
  tindrelow::Session session_;
  lib::TraySpec spec_;  // for a backend found later
  unsigned timer_ = 0;
  int probes_left_ = 0;
  bool created_ = false;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const lib::TrayEvent&)> on_event_;
};

}  // namespace shell
