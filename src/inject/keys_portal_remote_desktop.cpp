// The paste keystroke through the desktop portal's RemoteDesktop interface (GNOME, KDE), asking
// for the keyboard alone. The desktop asks the user once; the portal's restore token, kept in a
// file of the program's own, lets later starts go ahead without asking again. The session is set
// up on a thread of its own, so that the desktop's dialog never holds up the program; until it is
// allowed, or when it was refused, nothing can type and pastes leave their text on the clipboard.
#include <gio/gio.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "inject/inject_portal.hpp"
#include "portal/request.hpp"

namespace inject {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr auto kStepPatience = 10s;
// Start is where the desktop asks the user.
constexpr auto kStartPatience = 300s;

GVariant* options_with(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&b);
}

class RemoteDesktopKeys final : public KeySynth {
 public:
  // Restore tokens came with version 2 of the interface; an older portal asks at every start.
  RemoteDesktopKeys(GDBusConnection* bus, uint32_t version, std::filesystem::path token_file)
      : bus_(bus), persists_(version >= 2), token_file_(std::move(token_file)) {}

  ~RemoteDesktopKeys() override { g_object_unref(bus_); }

  void start() {
    set_waiting("waiting for the desktop to allow typing");
    std::thread([self = this] { self->negotiate(); }).detach();
  }

  std::optional<std::string> cannot_type() const override {
    std::lock_guard lock(mu_);
    if (ready_) return std::nullopt;
    return why_;
  }

  tindrelow::Status synth_paste_keys(const PasteChord& paste) override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      if (!ready_) return tindrelow::err(why_);
      session = session_;
    }
    std::vector<uint32_t> modifiers;
    for (PasteModifier m : paste.modifiers) {
      modifiers.push_back(m == PasteModifier::Ctrl ? XKB_KEY_Control_L : XKB_KEY_Shift_L);
    }
    return chord(session, modifiers, paste.key == PasteKey::V ? XKB_KEY_v : XKB_KEY_Insert);
  }

 private:
  // The modifiers down in order, a click of the key, the modifiers up in reverse order; every
  // modifier that went down goes up again even after a failed step, so that none sticks.
  tindrelow::Status chord(const std::string& session, const std::vector<uint32_t>& modifiers, uint32_t keysym) {
    tindrelow::Status result;
    size_t down = 0;
    for (uint32_t m : modifiers) {
      result = key(session, m, true);
      if (!result) break;
      ++down;
    }
    if (result) result = key(session, keysym, true);
    if (result) result = key(session, keysym, false);
    for (size_t i = down; i-- > 0;) {
      if (auto up = key(session, modifiers[i], false); !up && result) result = up;
    }
    return result;
  }

  tindrelow::Status key(const std::string& session, uint32_t keysym, bool pressed) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, portal::kBusName, portal::kObjectPath, kInterface, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session.c_str(), &none, static_cast<gint32>(keysym), pressed ? 1u : 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply)
      return tindrelow::err("the desktop did not take the keystroke: " + portal::take_message(e, "no answer"));
    g_variant_unref(reply);
    return {};
  }

  void set_waiting(std::string why) {
    std::lock_guard lock(mu_);
    why_ = std::move(why);
  }

  void refuse(const std::string& why) {
    tindrelow::log_line("paste: " + why);
    set_waiting(why);
  }

  // A session that cannot type is given back to the desktop, which would otherwise keep it (and,
  // on some desktops, its indicator) for as long as the program runs.
  void refuse_and_close(const std::string& session, const std::string& why) {
    g_dbus_connection_call(bus_, portal::kBusName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    refuse(why);
  }

  // On this thread's own main context: the requests, then the session's end.
  void negotiate() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    run_requests();
    // The desktop may end the session later (the user revokes it).
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_;
    }
    if (!session.empty()) {
      g_dbus_connection_signal_subscribe(
          bus_, portal::kBusName, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
            auto* me = static_cast<RemoteDesktopKeys*>(self);
            {
              std::lock_guard lock(me->mu_);
              me->ready_ = false;
            }
            me->refuse("the desktop ended the typing session");
          },
          this, nullptr);
      for (;;) g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
  }

  void run_requests() {
    auto created = portal::create_session(bus_, kInterface, kStepPatience);
    if (!created) return refuse("typing through the desktop failed: " + created.error());
    const std::string session = *created;

    auto saved = tindrelow::read_file(token_file_);
    const std::string restore = saved ? *saved : "";
    auto selected = portal::call_with_response(
        bus_, kInterface, "SelectDevices",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboard));
          if (persists_) {
            g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
            if (!restore.empty())
              g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
          }
          return g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&b));
        },
        kStepPatience);
    if (!selected) return refuse_and_close(session, "typing through the desktop failed: " + selected.error());
    if (selected->code != portal::kSuccess) return refuse_and_close(session, "the desktop refused the keyboard");

    auto started = portal::call_with_response(
        bus_, kInterface, "Start",
        [&](const std::string& token) { return g_variant_new("(os@a{sv})", session.c_str(), "", options_with(token)); },
        kStartPatience);
    if (!started) return refuse_and_close(session, "typing through the desktop failed: " + started.error());
    if (started->code == portal::kCancelled)
      return refuse_and_close(session, "typing was declined in the desktop's dialog");
    if (started->code != portal::kSuccess) return refuse_and_close(session, "the desktop refused typing");
    guint32 devices = 0;
    g_variant_lookup(started->results.get(), "devices", "u", &devices);
    if (!(devices & kKeyboard)) return refuse_and_close(session, "the desktop allowed no keyboard");
    const gchar* token = nullptr;
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &token) && token && *token) {
      std::error_code ec;
      std::filesystem::create_directories(token_file_.parent_path(), ec);
      if (auto st = tindrelow::write_file(token_file_, token); !st)
        tindrelow::log_line("paste: cannot keep the desktop's permission: " + st.error());
    }
    {
      std::lock_guard lock(mu_);
      session_ = session;
      ready_ = true;
    }
    tindrelow::log_line("paste: the desktop allows typing");
  }

  GDBusConnection* bus_;
  const bool persists_;
  const std::filesystem::path token_file_;
  mutable std::mutex mu_;
  bool ready_ = false;
  std::string why_;
  std::string session_;
};

}  // namespace

tindrelow::Result<std::shared_ptr<KeySynth>> make_remote_desktop_key_synth(const std::filesystem::path& token_file) {
  auto bus = portal::session_bus();
  if (!bus) return tindrelow::err(bus.error());
  auto version = portal::interface_version(*bus, kInterface);
  if (!version) {
    g_object_unref(*bus);
    return tindrelow::err(version.error());
  }
  // Lives for the rest of the program: its thread keeps serving the session.
  auto* keys = new RemoteDesktopKeys(*bus, *version, token_file);
  keys->start();
  return std::shared_ptr<KeySynth>(keys, [](KeySynth*) {});
}

const tindrelow::Backend<KeySynth> kRemoteDesktopKeys{
    "portal", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<KeySynth>> {
      if (!session.wayland) return tindrelow::err("an X11 session");
      if (session.data_dir.empty()) return tindrelow::err("no data folder to keep the permission in");
      return make_remote_desktop_key_synth(session.data_dir / "remote-desktop.token");
    }};

}  // namespace inject
