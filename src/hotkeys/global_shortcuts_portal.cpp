#include "hotkeys/global_shortcuts_portal.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "hotkeys/keysyms.hpp"
#include "portal/request.hpp"

namespace hotkeys {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may show a dialog for the binding; the user is given time to answer it.
constexpr auto kBindPatience = 120s;
constexpr auto kSessionPatience = 10s;

class PortalShortcuts final : public GlobalShortcuts {
 public:
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    for (const char* member : {"Activated", "Deactivated"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, portal::kBusName, kInterface, member, portal::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &PortalShortcuts::on_signal, this, nullptr));
    }
  }

  ~PortalShortcuts() override {
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    for (const Binding& b : bindings_) close_session(b.session);
    g_object_unref(bus_);
  }

  tindrelow::Status register_hotkey(const Hotkey& hotkey) override {
    if (is_registered(hotkey)) return tindrelow::err("the hotkey is already registered");
    const std::string id = to_string(hotkey);

    auto created = portal::create_session(bus_, kInterface, kSessionPatience);
    if (!created) return tindrelow::err("the desktop's shortcut service failed: " + created.error());
    const std::string session = *created;

    const std::string description = "Tindrelow: " + id;
    const std::string trigger = xdg_trigger(hotkey);
    auto bound = portal::call_with_response(
        bus_, kInterface, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
          g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
          g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &props);
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
        },
        kBindPatience);
    if (!bound || bound->code != portal::kSuccess || !holds(bound->results.get(), id)) {
      close_session(session);
      if (!bound) return tindrelow::err("the desktop's shortcut service failed: " + bound.error());
      if (bound->code != portal::kSuccess) return tindrelow::err(refusal(bound->code, trigger));
      return tindrelow::err("the desktop did not bind " + trigger);
    }
    bindings_.push_back(Binding{hotkey, id, session});
    return {};
  }

  tindrelow::Status unregister_hotkey(const Hotkey& hotkey) override {
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.hotkey == hotkey; });
    if (it == bindings_.end()) return tindrelow::err("the hotkey is not registered");
    close_session(it->session);
    std::erase(down_, it->session);
    bindings_.erase(it);
    return {};
  }

  bool is_registered(const Hotkey& hotkey) const override {
    return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.hotkey == hotkey; });
  }

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

  // A refusal here is the user's or the desktop's answer, not a clash with another program.
  bool refusal_may_be_a_clash() const override { return false; }

 private:
  struct Binding {
    Hotkey hotkey;
    std::string id;
    std::string session;
  };

  static std::string refusal(uint32_t code, const std::string& what) {
    if (code == portal::kCancelled) return "declined in the desktop's shortcut dialog";
    return "the desktop refused " + what;
  }

  // Whether the bound shortcuts of the answer include the id.
  static bool holds(GVariant* results, const std::string& id) {
    if (!results) return false;
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return false;
    bool found = false;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* got = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &got, &props)) {
      if (id == got) {
        found = true;
        const gchar* described = nullptr;
        if (g_variant_lookup(props, "trigger_description", "&s", &described) && described && *described)
          tindrelow::log_line("the desktop triggers " + id + " with " + described);
      }
      g_variant_unref(props);
    }
    g_variant_unref(list);
    return found;
  }

  void close_session(const std::string& session) {
    g_dbus_connection_call(bus_, portal::kBusName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* args, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(args, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    self->deliver(session, id, std::string(member) == "Activated");
  }

  void deliver(const std::string& session, const std::string& id, bool pressed) {
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const Binding& b) { return b.session == session && b.id == id; });
    if (it == bindings_.end()) return;
    // One key-down and one key-up per hold, whatever the desktop does with auto-repeat.
    const bool held = std::find(down_.begin(), down_.end(), session) != down_.end();
    if (pressed == held) return;
    if (pressed)
      down_.push_back(session);
    else
      std::erase(down_, session);
    if (ShortcutHandler handler = handler_) handler(it->hotkey, pressed);
  }

  GDBusConnection* bus_;
  std::vector<guint> subscriptions_;
  std::vector<Binding> bindings_;
  std::vector<std::string> down_;  // sessions whose shortcut is held
  ShortcutHandler handler_;
};

}  // namespace

tindrelow::Result<std::unique_ptr<GlobalShortcuts>> make_portal_global_shortcuts() {
  auto bus = portal::session_bus();
  if (!bus) return tindrelow::err(bus.error());
  if (auto version = portal::interface_version(*bus, kInterface); !version) {
    g_object_unref(*bus);
    return tindrelow::err(version.error());
  }
  return std::unique_ptr<GlobalShortcuts>(std::make_unique<PortalShortcuts>(*bus));
}

const tindrelow::Backend<GlobalShortcuts> kPortalShortcuts{
    "portal", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<GlobalShortcuts>> {
      if (!session.wayland) return tindrelow::err("an X11 session");
      auto made = make_portal_global_shortcuts();
      if (!made) return tindrelow::err(made.error());
      return std::shared_ptr<GlobalShortcuts>(std::move(*made));
    }};

}  // namespace hotkeys
