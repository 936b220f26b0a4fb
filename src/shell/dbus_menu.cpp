/*
 * Serves a fixed list of tray entries as a menu object on D-Bus. export_dbus_menu builds the
 * object and registers it through export_interface; from then on GDBus hands reads and method
 * calls to on_menu_get and on_menu_call, with the object itself as user data. Entry i of the
 * vector has menu id i + 1, and id 0 is the root, so known must accept an id before properties or
 * layout looks it up. A click is answered first and only then goes through activate_later to the
 * callback.
 */
#include "shell/dbus_menu.hpp"

#include "portal/request.hpp"

namespace shell {

// On success *id holds the registration, which the caller must unregister before self goes away,
// because GDBus keeps calling the vtable with it. The description must hold at least one
// interface, since the first is taken without a check. If the XML does not parse, *id is left
// untouched.
tindrelow::Status export_interface(GDBusConnection* bus, const char* xml, const char* path,
                                   const GDBusInterfaceVTable* vtable, void* self, guint* id) {
  GError* e = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &e);
  if (!node) return tindrelow::err("tray: " + portal::take_message(e, "bad interface description"));
  *id = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, self, nullptr, &e);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go whether or not the registration succeeded.
  g_dbus_node_info_unref(node);
  if (!*id)
    return tindrelow::err("tray: cannot export " + std::string(path) + ": " + portal::take_message(e, "refused"));
  return {};
}

namespace {

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

class DbusMenuImpl final : public DbusMenu {
 public:
  DbusMenuImpl(GDBusConnection* bus, std::vector<lib::TrayMenuItem> items,
               std::function<void(const std::string&)> on_click)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), items_(std::move(items)), on_click_(std::move(on_click)) {}
  // An id_ of zero means the export failed or never ran, so there is nothing to unregister. The
  // connection is released last because unregistering needs it.
  ~DbusMenuImpl() override {
    if (id_) g_dbus_connection_unregister_object(bus_, id_);
    g_object_unref(bus_);
  }

  // The address of this object is registered as user data, so the object must stay where it is
  // until the destructor unregisters it. The vtable has no setter because every property in the
  // XML is read-only.
  tindrelow::Status export_at(const char* path) {
    static const GDBusInterfaceVTable vtable{&DbusMenuImpl::on_menu_call, &DbusMenuImpl::on_menu_get, nullptr, {}};
    return export_interface(bus_, kMenuXml, path, &vtable, this, &id_);
  }

 private:
  // The root counts as known, hence the <=: with three items, ids 0 to 3 pass and -1 and 4 do not.
  bool known(gint32 id) const { return id >= 0 && static_cast<size_t>(id) <= items_.size(); }

  // Builds the a{sv} dictionary of one entry; null or empty names means all properties. The id
  // must be known already, as it indexes items_ unchecked. The result is a floating reference,
  // which the caller has to hand to another variant or sink.
  GVariant* properties(gint32 id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    auto wanted = [names](const char* p) {
      if (!names || g_variant_n_children(names) == 0) return true;
      for (gsize i = 0, n = g_variant_n_children(names); i < n; ++i) {
        const gchar* w = nullptr;
        // The & borrows the string from names, so there is nothing to free.
        g_variant_get_child(names, i, "&s", &w);
        if (g_strcmp0(w, p) == 0) return true;
      }
      return false;
    };
    if (id == 0) {
      // This property tells the host that the root has children to show.
      if (wanted("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const lib::TrayMenuItem& item = items_[static_cast<size_t>(id - 1)];
      if (wanted("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.text.c_str()));
      if (wanted("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
      if (wanted("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) tuple, again floating. Only the root has children, so
  // the recursion ends after one level even for a depth of -1, which means no limit: items then
  // get -2 and ignore it. With two items, depth -1 gives the root with children 1 and 2, while
  // depth 0 gives the root alone.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (size_t i = 1; i <= items_.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
  }

  // Runs the chosen item once the host has its answer, so a quit never leaves it waiting.
  void activate_later(gint32 id) {
    // The root cannot be chosen, so ids start at 1 here, although known accepts 0.
    if (id < 1 || !known(id) || !on_click_) return;
    // The menu may be gone by then (the tray made a new one for a restarted panel).
    struct Job {
      std::weak_ptr<int> alive;
      DbusMenuImpl* menu;
      std::string item;
    };
    // The job carries a copy of the entry's own id and a weak reference, so the callback can tell
    // whether the menu is still there before it touches the pointer. The callback owns the job and
    // frees it on either path.
    auto* job = new Job{alive_, this, items_[static_cast<size_t>(id - 1)].id};
    // The flush finishes asynchronously, after the reply queued just before has been written out,
    // and its callback then runs from the main loop. The flush result is not looked at, so a
    // failed flush still delivers the click.
    g_dbus_connection_flush(
        bus_, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<Job> j(static_cast<Job*>(data));
          if (j->alive.lock()) j->menu->on_click_(j->item);
        },
        job);
  }

  // The values are the same for every menu. A null return with the error set is how GDBus learns
  // that it must send an error reply.
  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer) {
    const std::string p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // GDBus has checked the arguments against the XML, so the format strings here must match the
  // signatures there. Each path answers the invocation exactly once. Answering gives the
  // invocation away, so neither it nor strings borrowed from args may be used afterwards.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<DbusMenuImpl*>(self);
    const std::string m = method;
    auto unknown = [invocation](gint32 id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    };
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      // The @ form returns a new reference to names, which both paths below have to drop.
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      if (!s->known(parent)) {
        g_variant_unref(names);
        return unknown(parent);
      }
      GVariant* tree = s->layout(parent, depth, names);
      g_variant_unref(names);
      // The revision can stay 1 because items_ does not change after construction; a changed menu
      // needs a new object.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, tree));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0, n = g_variant_n_children(ids); i < n; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Unknown ids are left out of the answer instead of failing the whole group.
        if (s->known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, s->properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      if (!s->known(id)) return unknown(id);
      GVariant* all = s->properties(id, nullptr);
      GVariant* v = g_variant_lookup_value(all, name, nullptr);
      // The lookup returned a reference of its own, so v outlives the dictionary. The dictionary
      // is still floating and has to be sunk before the unref can free it.
      g_variant_unref(g_variant_ref_sink(all));
      if (!v) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s", name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
      // The reply took its own reference to v, so the one from the lookup is dropped here.
      g_variant_unref(v);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!s->known(id)) return unknown(id);
      // The event name points into args, so it is compared before the answer gives the invocation
      // away.
      const bool clicked = g_strcmp0(event, "clicked") == 0;
      // Null is the empty reply of a method without results. It must be queued before
      // activate_later, whose flush is what sends it ahead of the click.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) s->activate_later(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are collected and run only after the answer. With three items, a click on 1, a
      // click on 9 and another event on 2 give the error list [9] and one activation, of item 1.
      std::vector<gint32> clicked;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 time = 0;
      // The loop form frees data on each round, so leaving it early would leak the current value.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &time)) {
        if (!s->known(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          clicked.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (gint32 c : clicked) s->activate_later(c);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(args, "(i)", &id);
      if (!s->known(id)) return unknown(id);
      // The entries are fixed, so the layout the host already has still holds.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(args, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gsize i = 0, n = g_variant_n_children(ids); i < n; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        if (!s->known(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      // No id ever needs an update, so the first array is empty; it needs an explicit element type
      // because there is no child to take it from.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  GDBusConnection* bus_;
  // The order gives the menu ids, so it must not change while the menu is exported.
  std::vector<lib::TrayMenuItem> items_;
  std::function<void(const std::string&)> on_click_;
  guint id_ = 0;
  // Gone with the menu, so that a click handed on later knows whether the menu still exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace

// If the export fails, the half-made menu is destroyed on return and the caller gets only the
// error. An empty on_click is allowed: clicks are then answered and go no further.
tindrelow::Result<std::unique_ptr<DbusMenu>> export_dbus_menu(GDBusConnection* bus, const char* path,
                                                              std::vector<lib::TrayMenuItem> items,
                                                              std::function<void(const std::string& id)> on_click) {
  auto menu = std::make_unique<DbusMenuImpl>(bus, std::move(items), std::move(on_click));
  if (auto st = menu->export_at(path); !st) return tindrelow::err(st.error());
  return std::unique_ptr<DbusMenu>(std::move(menu));
}

}  // namespace shell
