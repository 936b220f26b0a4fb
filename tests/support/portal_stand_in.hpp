/*
 * Connects to the given bus, exports the backend objects, takes the backend's name and answers
 * calls from a GLib main loop on its own thread. The constructor starts that thread and waits for
 * its setup; the destructor quits the loop and joins it. Calls from the frontend arrive in
 * on_call, which records them and replies. The test's thread reads and sets plain state under mu_,
 * while signals and delayed replies are handed to the loop's context so that they are sent from
 * the serving thread.
 */
#pragma once
// A desktop-portal backend of the test's own, for Debian's real portal frontend on a private
// session bus: it implements the backend interfaces GlobalShortcuts and RemoteDesktop (and their
// sessions) from the interface descriptions Debian ships, answers as a desktop whose user
// agrees (or declines, when told to; or leaves a binding unanswered until told), records what it
// is asked and the keys it is sent, and fires Activated and Deactivated on the test's command. It
// serves on a thread of its own.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class PortalStandIn {
 public:
  // Used both in the .portal file and when asking the bus for the name; the frontend finds this
  // backend only if the two agree.
  static constexpr const char* kName = "org.freedesktop.impl.portal.desktop.tindrelowtest";
  static constexpr const char* kDesktop = "tindrelowtest";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  // Returns after ten seconds even if setup is not finished, and also when setup ended without a
  // bus connection, so a test checks owns_name() before relying on it.
  explicit PortalStandIn(const std::string& bus_address) : address_(bus_address) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  }
  ~PortalStandIn() {
    // Quitting makes serve() leave its loop and release its GLib objects on the thread that made
    // them; the join waits for that.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }

  // The folder with the .portal file the frontend reads (XDG_DESKTOP_PORTAL_DIR); the frontend
  // picks it for XDG_CURRENT_DESKTOP=kDesktop.
  static void write_portal_file(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tindrelowtest.portal")
        << "[portal]\nDBusName=" << kName
        << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;\n"
        << "UseIn=" << kDesktop << "\n";
  }

  bool owns_name() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // The response codes for the next BindShortcuts and Start: 0 agrees, 1 the user declined.
  void answer_bind(uint32_t code) {
    std::lock_guard lock(mu_);
    // Stays in force for later binds until set again. It is read when a bind arrives, so a held
    // bind keeps the code that was set at that time.
    bind_answer_ = code;
  }
  // While held, BindShortcuts gets no answer, as while the desktop's dialog waits for the user;
  // letting go answers every held one.
  void hold_binds() {
    std::lock_guard lock(mu_);
    hold_binds_ = true;
  }
  void let_binds_go() {
    {
      std::lock_guard lock(mu_);
      // Cleared before the queue is emptied, so a bind arriving from now on is answered directly
      // and not left in the queue.
      hold_binds_ = false;
    }
    // Only schedules the work on the serving thread; the replies may go out after this method has
    // returned.
    g_main_context_invoke(
        context_,
        [](gpointer p) {
          auto* self = static_cast<PortalStandIn*>(p);
          std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held;
          {
            std::lock_guard lock(self->mu_);
            // Takes the whole queue under the lock and replies after releasing it; the queue is
            // left empty, so no call is answered twice.
            held.swap(self->held_binds_);
          }
          // Returning a value uses up the invocation and the floating answer, so neither is freed
          // here.
          for (auto [call, answer] : held) g_dbus_method_invocation_return_value(call, answer);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // Everything asked, in order: "BindShortcuts Ctrl+KeyH CTRL+h", "SelectDevices types=1",
  // "Start", "key 65507 pressed", ...
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Sends Activated (pressed) or Deactivated for the shortcut in the session that bound it;
  // false when no session bound it.
  bool fire(const std::string& shortcut_id, bool pressed) {
    // Copied out under the lock, because the signal is sent later on another thread.
    std::string session;
    {
      std::lock_guard lock(mu_);
      auto it = bound_.find(shortcut_id);
      if (it == bound_.end()) return false;
      session = it->second;
    }
    // Owns copies of the strings, since the caller's may be gone when the callback runs. GLib
    // deletes it through the destroy function given with the callback.
    struct Fire {
      PortalStandIn* self;
      std::string session, id;
      bool pressed;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          auto* f = static_cast<Fire*>(p);
          GVariantBuilder none;
          g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
          // No destination is named, so the signal is broadcast. Its time is the monotonic clock
          // in milliseconds: 5000000 microseconds are sent as 5000.
          g_dbus_connection_emit_signal(f->self->bus_, nullptr, kPath, "org.freedesktop.impl.portal.GlobalShortcuts",
                                        f->pressed ? "Activated" : "Deactivated",
                                        g_variant_new("(osta{sv})", f->session.c_str(), f->id.c_str(),
                                                      static_cast<guint64>(g_get_monotonic_time() / 1000), &none),
                                        nullptr);
          return G_SOURCE_REMOVE;
        },
        new Fire{this, session, shortcut_id, pressed}, [](gpointer p) { delete static_cast<Fire*>(p); });
    // True means the signal is on its way, not that anyone has received it.
    return true;
  }

 private:
  // Takes mu_, so callers must not hold it.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Gives null when the description is absent or does not parse; the caller then leaves that
  // interface out. The result is owned by the caller.
  static GDBusNodeInfo* node(const char* name) {
    const std::string path = std::string("/usr/share/dbus-1/interfaces/") + name + ".xml";
    gchar* xml = nullptr;
    if (!g_file_get_contents(path.c_str(), &xml, nullptr, nullptr)) return nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_free(xml);
    return info;
  }

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this has to come before the objects are registered.
    g_main_context_push_thread_default(context_);
    GError* e = nullptr;
    // Opens a connection of its own to the address instead of using the process's shared session
    // bus, which keeps it on the private bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (bus_) {
      static const GDBusInterfaceVTable vtable = {&PortalStandIn::on_call, &PortalStandIn::on_get, nullptr, {}};
      for (const char* name : {"org.freedesktop.impl.portal.GlobalShortcuts", "org.freedesktop.impl.portal.RemoteDesktop"}) {
        GDBusNodeInfo* info = node(name);
        if (info) {
          g_dbus_connection_register_object(bus_, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
          // Kept so that the descriptions can be released once the loop has ended.
          nodes_.push_back(info);
        }
      }
      session_info_ = node("org.freedesktop.impl.portal.Session");
      // Asked for only after the objects are registered, so a caller that sees the name appear
      // finds them in place. Flag 4 tells the bus not to queue the request if the name is taken.
      GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 answer = 0;
      if (owned) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
      }
      std::lock_guard lock(mu_);
      // Reply 1 means this connection is now the name's primary owner; a failed call leaves 0 and
      // so false.
      owned_ = answer == 1;
    } else if (e) {
      g_error_free(e);
    }
    // Made before started_ is announced, so that the destructor has a loop to quit once the
    // constructor has seen the start.
    loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    // Blocks here for the object's working life; without a connection there is nothing to serve
    // and the cleanup follows at once.
    if (bus_) g_main_loop_run(loop_);
    for (GDBusNodeInfo* n : nodes_) g_dbus_node_info_unref(n);
    if (session_info_) g_dbus_node_info_unref(session_info_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                          GError**, gpointer) {
    if (std::string(property) == "AvailableDeviceTypes") return g_variant_new_uint32(1);  // the keyboard
    (void)interface;
    return g_variant_new_uint32(1);  // version
  }

  // Answers (response, results).
  static void reply(GDBusMethodInvocation* call, uint32_t code, GVariantBuilder* results = nullptr) {
    GVariantBuilder empty;
    if (!results) {
      g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
      results = &empty;
    }
    // Building the tuple consumes the results builder, so a caller must not use it again
    // afterwards.
    g_dbus_method_invocation_return_value(call, g_variant_new("(ua{sv})", code, results));
  }

  // Puts a session object at the path the frontend chose. Its methods get an empty reply and its
  // properties read 1. Without the interface description no object appears, but CreateSession
  // still answers.
  void export_session(const char* path) {
    if (!session_info_) return;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          return g_variant_new_uint32(1);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, path, session_info_->interfaces[0], &vtable, this, nullptr, nullptr);
  }

  // Runs on the serving thread for both interfaces. Each branch either answers the invocation or
  // queues it, since a call left without both would keep the frontend waiting.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<PortalStandIn*>(data);
    const std::string m = method;
    const bool shortcuts = std::string(interface) == "org.freedesktop.impl.portal.GlobalShortcuts";
    if (m == "CreateSession") {
      const gchar* session = nullptr;
      // The string is borrowed from args and lives only as long as they do; what must last is
      // copied.
      g_variant_get_child(args, 1, "&o", &session);
      self->export_session(session);
      self->record(std::string(shortcuts ? "GlobalShortcuts" : "RemoteDesktop") + " CreateSession");
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_id", g_variant_new_string(session));
      return reply(call, 0, &results);
    }
    if (m == "BindShortcuts") {
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      // The null places skip arguments that are not needed. The list comes back as a new reference
      // and is released after the loop.
      g_variant_get(args, "(o&o@a(sa{sv})s@a{sv})", nullptr, &session, &list, nullptr, nullptr);
      uint32_t code;
      {
        std::lock_guard lock(self->mu_);
        // Read once, so that every shortcut in this call is treated alike even if the test changes
        // the code meanwhile.
        code = self->bind_answer_;
      }
      GVariantBuilder bound;
      g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantIter it;
      g_variant_iter_init(&it, list);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        // Stays empty when the shortcut names no preferred trigger; the record then ends with a
        // space after the id.
        const gchar* trigger = "";
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        self->record(std::string("BindShortcuts ") + id + " " + trigger);
        if (code == 0) {
          std::lock_guard lock(self->mu_);
          // A later bind of the same id replaces the session, so fire() addresses the latest one.
          // A declined bind leaves the map as it was.
          self->bound_[id] = session;
        }
        GVariantBuilder p;
        g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string("test"));
        g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(trigger));
        g_variant_builder_add(&bound, "(sa{sv})", id, &p);
        g_variant_unref(props);
      }
      g_variant_unref(list);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
      // Held across both the check and the queueing, so let_binds_go() cannot clear the flag
      // between them.
      std::lock_guard lock(self->mu_);
      if (!self->hold_binds_) return reply(call, code, &results);
      self->held_binds_.emplace_back(call, g_variant_new("(ua{sv})", code, &results));
      return;
    }
    // Answers success with empty results, whatever has been bound.
    if (m == "ListShortcuts") return reply(call, 0);
    if (m == "SelectDevices") {
      GVariant* options = g_variant_get_child_value(args, 3);
      // Remains 0 if the option is missing, which is then recorded as "types=0".
      guint32 types = 0;
      g_variant_lookup(options, "types", "u", &types);
      g_variant_unref(options);
      self->record("SelectDevices types=" + std::to_string(types));
      return reply(call, 0);
    }
    if (m == "Start") {
      self->record("Start");
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
      return reply(call, 0, &results);
    }
    if (m == "NotifyKeyboardKeysym" || m == "NotifyKeyboardKeycode") {
      gint32 key = 0;
      guint32 state = 0;
      // Any state other than 0 counts as pressed: keysym 65507 with state 1 is recorded as "keysym
      // 65507 pressed", and with state 0 as "keysym 65507 released".
      g_variant_get(args, "(oa{sv}iu)", nullptr, nullptr, &key, &state);
      self->record(std::string(m == "NotifyKeyboardKeysym" ? "keysym " : "keycode ") + std::to_string(key) +
                   (state ? " pressed" : " released"));
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    // Recorded as well as refused, so an unplanned method shows in calls() and the frontend gets
    // an error at once.
    self->record("unexpected " + m);
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported", "not in this stand-in");
  }

  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<GDBusNodeInfo*> nodes_;
  GDBusNodeInfo* session_info_ = nullptr;
  // Guards the flags, the bind answer, the held binds, the calls and the bound map, which both
  // threads use.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, owned_ = false;
  uint32_t bind_answer_ = 0;
  bool hold_binds_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, GVariant*>> held_binds_;
  std::vector<std::string> calls_;
  // Entries are not removed when a session closes, so fire() still finds them.
  std::map<std::string, std::string> bound_;  // shortcut id -> session path
};

}  // namespace testing_support
