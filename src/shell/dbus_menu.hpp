#pragma once
// A menu exported over the dbusmenu protocol (com.canonical.dbusmenu), the way tray hosts read and
// click the menus of StatusNotifierItems: a root (id 0) holding one item per entry (ids 1, 2, ...)
// with its label and enabled state. A click reaches the program once the host has its answer.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/ports.hpp"

namespace shell {

class DbusMenu {
 public:
  virtual ~DbusMenu() = default;
};

// Exports the menu at the path; it stays there while the object lives. on_click gets the entry's
// own id ("settings"), on the main thread.
tindrelow::Result<std::unique_ptr<DbusMenu>> export_dbus_menu(GDBusConnection* bus, const char* path,
                                                              std::vector<lib::TrayMenuItem> items,
                                                              std::function<void(const std::string& id)> on_click);

// Exports the first interface of the XML description at the path, served by the vtable with self.
tindrelow::Status export_interface(GDBusConnection* bus, const char* xml, const char* path,
                                   const GDBusInterfaceVTable* vtable, void* self, guint* id);

}  // namespace shell
