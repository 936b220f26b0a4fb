#pragma once
// A StatusNotifierWatcher of a test's own, as a desktop's panel runs it: on a session bus given by
// address, it takes the watcher's name, says that a host shows the items, records the item that
// registers, and reads and clicks the item and its menu the way a host does (the item's
// properties, the dbusmenu layout and its "clicked" events, the primary activation). It serves
// on the thread-default main context of the thread that made it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)";

// The watcher as a desktop's panel runs it, on this thread's main context.
class Watcher {
 public:
  explicit Watcher(const std::string& address) {
    GError* e = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus_) {
      ADD_FAILURE() << (e ? e->message : "no bus");
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // A watcher that came before may still hold the name for a moment after it went (the bus
    // handles its disconnection in its own time): ask until the name is this one's (reply 1).
    for (int i = 0; i < 200; ++i) {
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      if (reply == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the watcher's name stayed taken";
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // The name and the object go before the connection, so that a later watcher can take the name
  // at once and no call reaches this one any more.
  ~Watcher() {
    if (!bus_) return;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Serves the bus for a moment.
  static void serve() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The registered item's bus name (its sender) and object path.
  std::string item_name, item_path;

  GVariant* item_property(const char* name) {
    GVariant* r = call(item_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string item_string(const char* name) {
    GVariant* v = item_property(name);
    std::string out = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "?";
    if (v) g_variant_unref(v);
    return out;
  }

  // A call to the program while this thread's main context stays served.
  GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const char* reply_type) {
    struct Wait {
      GVariant* reply = nullptr;
      bool done = false;
    } wait;
    g_dbus_connection_call(
        bus_, name.c_str(), path.c_str(), interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* e = nullptr;
          w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          if (e) {
            ADD_FAILURE() << e->message;
            g_error_free(e);
          }
          w->done = true;
        },
        &wait);
    while (!wait.done) serve();
    return wait.reply;
  }

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      // A name means the item sits at the usual path; a path means it sits at the sender.
      w->item_name = service[0] == '/' ? sender : service;
      w->item_path = service[0] == '/' ? service : "/StatusNotifierItem";
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const gchar* items[] = {w->item_name.c_str(), nullptr};
    return g_variant_new_strv(items, w->item_name.empty() ? 0 : 1);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
};

// The menu's items below the root: their ids and labels, in order.
inline std::vector<std::pair<int, std::string>> menu_items(Watcher& w, const std::string& menu_path) {
  std::vector<std::pair<int, std::string>> out;
  GVariant* r = w.call(w.item_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

inline void click(Watcher& w, const std::string& menu_path, int id) {
  GVariant* r = w.call(w.item_name, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
}

// The menu's object path, from the item.
inline std::string menu_path(Watcher& w) {
  GVariant* menu = w.item_property("Menu");
  std::string out = menu && g_variant_is_of_type(menu, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(menu, nullptr) : "";
  if (menu) g_variant_unref(menu);
  return out;
}

// Clicks the menu item with that label; false when the menu has none.
inline bool click_item(Watcher& w, const std::string& label) {
  const std::string path = menu_path(w);
  for (const auto& [id, text] : menu_items(w, path)) {
    if (text != label) continue;
    click(w, path, id);
    return true;
  }
  return false;
}

}  // namespace testing_support
