// The tray icon as most desktops show it today: a StatusNotifierItem on the session bus, spoken
// directly over GDBus, with its menu over dbusmenu (dbus_menu.cpp). The application-indicator
// library cannot give the icon what it needs here: it has no tooltip and no primary activation
// (the click that shows the settings window), and it shows themed icon names or files where the
// item here carries the compiled-in image itself.
//
// The item registers with the StatusNotifierWatcher, and again whenever a watcher (re)appears,
// for example when the desktop's panel restarts. Hosts call Activate on the primary click (taken
// as a left click) and show the menu themselves on the secondary one.
#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "portal/request.hpp"
#include "shell/dbus_menu.hpp"
#include "shell/tray.hpp"

namespace shell {

namespace {

using tindrelow::err;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 2000;

// GDBus checks incoming calls and property reads against this description. A property added here
// also needs a branch in on_item_get.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";


// A call to the bus or the watcher; never starts a service that is not running.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type, std::string* why) {
  // The call consumes a floating args, and the caller must unref the reply. With a reply_type
  // given, an answer of another type counts as a failure, so callers can unpack the reply without
  // checking its outer type.
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  if (!r && why) *why = portal::take_message(e, "no answer");
  if (!r && !why && e) g_error_free(e);
  return r;
}

bool watcher_runs(GDBusConnection* bus, std::string* why) {
  // The question goes to the bus itself, which can answer even when no watcher exists.
  GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", kWatcherName), "(b)", why);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  if (!owned && why) *why = "no StatusNotifierWatcher on the session bus";
  return owned;
}

bool host_registered(GDBusConnection* bus, std::string* why) {
  // A watcher only keeps the list of items; a host is what draws them. Without one a registered
  // item would stay invisible.
  GVariant* r = call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), "(v)", why);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // The reply type "(v)" says nothing about what the variant holds, so its type is checked before
  // it is read as a boolean.
  const bool yes = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  if (!yes && why) *why = "no StatusNotifier host is registered with the watcher";
  return yes;
}

// One item on the bus. Its state moves with the watcher: register_item() sets registered_ and
// host_, a vanished watcher clears both, and the host signals refresh host_ in between. GDBus
// callbacks get a raw pointer to this object, so it must stay at one address until the destructor
// has removed them.
class StatusNotifierTray final : public lib::Tray {
 public:
  explicit StatusNotifierTray(GDBusConnection* bus) : bus_(bus) {}

  ~StatusNotifierTray() override {
    // The watch, the subscriptions and the exported object call back into this object, so they go
    // first. The menu is dropped while the connection is still held.
    if (watch_) g_bus_unwatch_name(watch_);
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    menu_.reset();
    g_object_unref(bus_);
  }

  tindrelow::Status create(lib::TraySpec spec) override {
    // Stored before anything is exported, because the property getters and the menu callback read
    // spec_ through this object.
    spec_ = std::move(spec);
    static const GDBusInterfaceVTable item_vtable{&StatusNotifierTray::on_item_call, &StatusNotifierTray::on_item_get,
                                                  nullptr, {}};
    // The item and its menu are exported before registration: a host may read the properties and
    // the menu as soon as it hears of the item.
    if (auto st = export_interface(bus_, kItemXml, kItemPath, &item_vtable, this, &item_id_); !st) return st;
    auto menu = export_dbus_menu(bus_, kMenuPath, spec_.menu, [this](const std::string& id) {
      if (spec_.on_menu) spec_.on_menu(id);
    });
    if (!menu) return tindrelow::err(menu.error());
    menu_ = std::move(*menu);

    // The conventional name, so hosts that look items up by name find it; the unique name serves
    // where it cannot be had.
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // A failure to get the name is not fatal, so why is not reported; answer stays 0 and the
    // unique name is used.
    std::string why;
    GVariant* r = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", service_.c_str(), 4u /* DO_NOT_QUEUE */), "(u)", &why);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    // For process 4321 the name asked for is org.kde.StatusNotifierItem-4321-1. Any answer but 1
    // means this connection does not own it, and announcing it would send hosts to the wrong place
    // or to nobody.
    if (answer != 1 /* PRIMARY_OWNER */) service_ = g_dbus_connection_get_unique_name(bus_);

    if (auto st = register_item(); !st) return st;
    subscribe("StatusNotifierHostRegistered");
    subscribe("StatusNotifierHostUnregistered");
    // A watcher that comes (back) later gets the item again.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierTray::on_watcher_appeared,
                                            &StatusNotifierTray::on_watcher_vanished, this, nullptr);
    return {};
  }

  // Both are needed: the watcher may know the item while no host is there to draw it.
  bool shown() override { return registered_ && host_; }

 private:
  tindrelow::Status register_item() {
    std::string why;
    GVariant* r = call(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                       g_variant_new("(s)", service_.c_str()), nullptr, &why);
    if (!r) {
      // host_ may keep an old value here, which does no harm as shown() asks for both flags.
      registered_ = false;
      return err("tray: the StatusNotifierWatcher refused the item: " + why);
    }
    g_variant_unref(r);
    registered_ = true;
    // Asked anew with each registration, because a new watcher starts with its own set of hosts. A
    // failed question counts as no host.
    host_ = host_registered(bus_, nullptr);
    return {};
  }

  void subscribe(const char* signal) {
    // The handler asks the watcher again and does not infer the state from the signal's name: when
    // one of two hosts unregisters, the other still shows the icon. The ids are kept for the
    // destructor.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherInterface, signal, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<StatusNotifierTray*>(self)->host_ = host_registered(bus, nullptr);
        },
        this, nullptr));
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* s = static_cast<StatusNotifierTray*>(self);
    // The first report is the watcher the item just registered with.
    if (s->watcher_owner_.empty() && s->registered_) {
      s->watcher_owner_ = owner;
      return;
    }
    // A change of owner that arrives without a vanish in between gets past this test, as the names
    // differ.
    if (s->watcher_owner_ == owner && s->registered_) return;
    s->watcher_owner_ = owner;
    if (auto st = s->register_item(); !st) tindrelow::log_line(st.error());
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* s = static_cast<StatusNotifierTray*>(self);
    // Clearing registered_ matters as much as clearing the name: with the name empty and the flag
    // still true, the next watcher would be taken for the one already registered with.
    s->registered_ = false;
    s->host_ = false;
    s->watcher_owner_.clear();
  }

  // --- the item ----------------------------------------------------------------------------

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (const app_config::Icon* icon = spec_.icon) {
      // ARGB32 in network byte order, from RGBA.
      std::vector<guint8> argb(icon->rgba.size());
      // Alpha moves from the last place to the first: the RGBA bytes 10 20 30 FF become FF 10 20
      // 30. The bound i + 3 keeps an incomplete last pixel from being read past the end.
      for (size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
        argb[i] = icon->rgba[i + 3];
        argb[i + 1] = icon->rgba[i];
        argb[i + 2] = icon->rgba[i + 1];
        argb[i + 3] = icon->rgba[i + 2];
      }
      // The array copies the bytes, so argb may go out of scope. The new variant is floating, and
      // "@ay" hands it to the builder, so no unref follows.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
                            bytes);
    }
    return g_variant_builder_end(&list);
  }

  // An empty array has no child to take its type from, so the element type is given.
  static GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self) {
    auto* s = static_cast<StatusNotifierTray*>(self);
    const std::string p = name;
    // The values returned here are floating and GDBus takes them over. Those from spec_ are read
    // at each request, not cached.
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(s->spec_.id.c_str());
    if (p == "Title") return g_variant_new_string(s->spec_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return s->pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      // The four parts are icon name, icon images, title and text. The tooltip goes in as the
      // title, and "@" takes the ready-made empty image list.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), s->spec_.tooltip.c_str(), "");
    }
    // FALSE tells the host that the item has a primary action, so that a primary click calls
    // Activate and does not just open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<StatusNotifierTray*>(self);
    const std::string m = method;
    // Answered before the handler runs, so that the host does not wait for whatever the handler
    // does. No method of the interface returns a value, so an empty answer fits them all,
    // including those ignored below.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    lib::TrayEvent e;
    if (m == "Activate") {
      e.button = lib::TrayEvent::Button::Left;
    } else if (m == "SecondaryActivate") {
      e.button = lib::TrayEvent::Button::Middle;
    } else {
      return;  // the host shows the menu itself; scrolling means nothing here
    }
    if (s->spec_.on_event) s->spec_.on_event(e);
  }

  // An owned reference: the constructor takes over the one open() got, and the destructor drops
  // it.
  GDBusConnection* bus_;
  lib::TraySpec spec_;
  std::string service_;
  // The unique bus name of the watcher last seen, empty before the first report and after a
  // vanish.
  std::string watcher_owner_;
  // 0 means not made yet, so the destructor can follow a create() that stopped early.
  guint item_id_ = 0, watch_ = 0;
  std::unique_ptr<DbusMenu> menu_;
  std::vector<guint> subscriptions_;
  bool registered_ = false;
  bool host_ = false;
};

tindrelow::Result<std::shared_ptr<lib::Tray>> open(const tindrelow::Session&) {
  auto connected = portal::session_bus();
  if (!connected) return err(connected.error());
  GDBusConnection* bus = *connected;
  std::string why;
  // The host is asked for as well as the watcher. A watcher alone is reported as a failure, which
  // leaves the choice to another backend. On success the tray keeps the bus reference; on failure
  // it is dropped here.
  if (!watcher_runs(bus, &why) || !host_registered(bus, &why)) {
    g_object_unref(bus);
    return err(why);
  }
  return std::shared_ptr<lib::Tray>(std::make_shared<StatusNotifierTray>(bus));
}

}  // namespace

const tindrelow::Backend<lib::Tray> kStatusNotifierTray{"status-notifier", &open};

}  // namespace shell
