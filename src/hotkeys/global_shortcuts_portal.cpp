/*
 * Binds global hotkeys over D-Bus in two chained requests: one makes a portal session, the next
 * binds a single shortcut in it. Each answer comes later as a callback that finds its binding
 * through a weak pointer, and a failure at either step removes the binding. The vector of bindings
 * is the shared state: an entry with its callback still set is pending, one without it is active.
 * Incoming signals are matched to an active binding by session and id, reduced to one press and
 * one release per hold, and passed to the handler.
 */
#include "hotkeys/global_shortcuts_portal.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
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
  // Takes over the caller's reference to the bus, which the destructor releases. The subscriptions
  // carry a bare pointer to this object, so they must be gone before it is.
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    for (const char* member : {"Activated", "Deactivated"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, portal::kBusName, kInterface, member, portal::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &PortalShortcuts::on_signal, this, nullptr));
    }
  }

  // The bus is released last because closing the sessions still sends calls over it.
  ~PortalShortcuts() override {
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    for (const auto& b : bindings_) {
      if (b->step) b->step->withdraw();
      if (!b->session.empty()) close_session(b->session);
    }
    g_object_unref(bus_);
  }

  // A session of its own, then the binding; both answers come through the main loop, so the
  // program goes on serving while the desktop asks its user.
  void register_hotkey(const Hotkey& hotkey, Registered done) override {
    // Pending bindings count too, so a second request for the same hotkey is refused while the
    // first still waits for its answer.
    if (find(hotkey) != bindings_.end()) return done(tindrelow::err("the hotkey is already registered"));
    auto binding = std::make_shared<Binding>(Binding{hotkey, to_string(hotkey), "", std::move(done), nullptr});
    bindings_.push_back(binding);
    // The callback holds only a weak pointer, so an answer that arrives after the binding was
    // dropped finds nothing and never touches this object.
    std::weak_ptr<Binding> weak = binding;
    binding->step = portal::create_session_async(bus_, kInterface, kSessionPatience,
                                                 [this, weak](tindrelow::Result<std::string> created) {
                                                   if (auto b = weak.lock()) on_session(b, std::move(created));
                                                 });
  }

  tindrelow::Status unregister_hotkey(const Hotkey& hotkey) override {
    auto it = find(hotkey);
    if (it == bindings_.end()) return tindrelow::err("the hotkey is not registered");
    // This copy keeps the binding alive after the erase, since its request and session are still
    // needed below.
    std::shared_ptr<Binding> binding = *it;
    bindings_.erase(it);
    // Still waiting for the desktop: the request (and its dialog) is withdrawn.
    if (binding->step) binding->step->withdraw();
    if (!binding->session.empty()) close_session(binding->session);
    // Forgets a hold in progress; no key-up is delivered for it.
    std::erase(down_, binding->session);
    return {};
  }

  // False while the desktop's answer is pending, although register_hotkey already refuses the same
  // hotkey then.
  bool is_registered(const Hotkey& hotkey) const override {
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [&](const auto& b) { return b->hotkey == hotkey && !b->done; });
  }

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

  // A refusal here is the user's or the desktop's answer, not a clash with another program.
  bool refusal_may_be_a_clash() const override { return false; }

 private:
  // Goes through three states: step set and session empty while the session is made, both set
  // while the shortcut is being bound, then step and done both null once it is active.
  struct Binding {
    Hotkey hotkey;
    // The combo text, such as "Ctrl+Shift+KeyH"; the portal sends it back in its signals.
    std::string id;
    std::string session;
    Registered done;                          // set until the desktop answered
    std::shared_ptr<portal::PendingCall> step;  // the request awaiting its answer
  };
  using Bindings = std::vector<std::shared_ptr<Binding>>;

  Bindings::iterator find(const Hotkey& hotkey) {
    return std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b->hotkey == hotkey; });
  }

  void on_session(const std::shared_ptr<Binding>& b, tindrelow::Result<std::string> created) {
    // This request is answered, so unregister_hotkey must no longer find it to withdraw.
    b->step = nullptr;
    if (!created) return fail(b, "the desktop's shortcut service failed: " + created.error());
    b->session = *created;
    const std::string description = "Tindrelow: " + b->id;
    const std::string trigger = xdg_trigger(b->hotkey);
    std::weak_ptr<Binding> weak = b;
    // The first lambda captures locals by reference and so must run before this method returns.
    // The second runs much later and therefore holds its own copies of the trigger and the weak
    // pointer.
    b->step = portal::call_with_response_async(
        bus_, kInterface, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
          g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
          g_variant_builder_add(&shortcuts, "(sa{sv})", b->id.c_str(), &props);
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          // Building the tuple consumes both builders, and props was consumed when it was added
          // above, so none is cleared by hand.
          return g_variant_new("(oa(sa{sv})sa{sv})", b->session.c_str(), &shortcuts, "", &options);
        },
        kBindPatience, [this, weak, trigger](tindrelow::Result<portal::Response> bound) {
          if (auto b = weak.lock()) on_bound(b, trigger, std::move(bound));
        });
  }

  void on_bound(const std::shared_ptr<Binding>& b, const std::string& trigger,
                tindrelow::Result<portal::Response> bound) {
    b->step = nullptr;
    if (!bound) return fail(b, "the desktop's shortcut service failed: " + bound.error());
    if (bound->code != portal::kSuccess) return fail(b, refusal(bound->code, trigger));
    // A success code alone is not enough: the answer must also list this id among the bound
    // shortcuts.
    if (!holds(bound->results.get(), b->id)) return fail(b, "the desktop did not bind " + trigger);
    // done is emptied before it is called, so the binding already counts as registered inside the
    // callback.
    std::exchange(b->done, nullptr)(tindrelow::Status{});
  }

  // Nothing of a refused binding stays.
  void fail(const std::shared_ptr<Binding>& b, const std::string& why) {
    if (!b->session.empty()) close_session(b->session);
    // Erased before the callback runs, so the callback can register the same hotkey again. The
    // caller's own pointer keeps b alive; b must not refer to an element of this vector.
    std::erase(bindings_, b);
    std::exchange(b->done, nullptr)(tindrelow::err(why));
  }

  static std::string refusal(uint32_t code, const std::string& what) {
    if (code == portal::kCancelled) return "declined in the desktop's shortcut dialog";
    return "the desktop refused " + what;
  }

  // Whether the bound shortcuts of the answer include the id.
  static bool holds(GVariant* results, const std::string& id) {
    if (!results) return false;
    // Null when the entry is missing or has another type; otherwise a new reference, released at
    // the end.
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return false;
    bool found = false;
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* got = nullptr;
    GVariant* props = nullptr;
    // The id is borrowed from the list, while props is a new reference on each round. The loop
    // runs to its end without a break, so each one is released.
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
    // Sent without waiting: no callback is given, so a failed close goes unnoticed.
    g_dbus_connection_call(bus_, portal::kBusName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* args, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    // g_variant_get requires a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(args, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    self->deliver(session, id, std::string(member) == "Activated");
  }

  void deliver(const std::string& session, const std::string& id, bool pressed) {
    // A signal for a session that is unknown or still being bound matches nothing and is ignored.
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const auto& b) { return b->session == session && b->id == id && !b->done; });
    if (it == bindings_.end()) return;
    // One key-down and one key-up per hold, whatever the desktop does with auto-repeat.
    const bool held = std::find(down_.begin(), down_.end(), session) != down_.end();
    // Activated, Activated, Deactivated gives one press and one release: the second Activated
    // finds the session already held. A Deactivated without a hold is dropped likewise.
    if (pressed == held) return;
    if (pressed)
      down_.push_back(session);
    else
      std::erase(down_, session);
    // Calls a copy, so the handler may replace itself through set_handler while it runs.
    if (ShortcutHandler handler = handler_) handler((*it)->hotkey, pressed);
  }

  GDBusConnection* bus_;
  std::vector<guint> subscriptions_;
  Bindings bindings_;
  std::vector<std::string> down_;  // sessions whose shortcut is held
  ShortcutHandler handler_;
};

}  // namespace

tindrelow::Result<std::unique_ptr<GlobalShortcuts>> make_portal_global_shortcuts() {
  auto bus = portal::session_bus();
  if (!bus) return tindrelow::err(bus.error());
  // Asking for the version serves as the test that the interface exists. On failure no object has
  // taken the bus reference yet, so it is released here.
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
