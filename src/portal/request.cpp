#include "portal/request.hpp"

#include <atomic>
#include <optional>
#include <unistd.h>

namespace portal {

using tindrelow::err;

namespace {

std::string error_text(GError* e, const char* fallback) {
  std::string text = e ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

// The portal names a request after the caller's unique bus name: ":1.42" gives "1_42".
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kObjectPath) + "/request/" + sender + "/" + token;
}

}  // namespace

tindrelow::Result<GDBusConnection*> session_bus() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return err("no session bus: " + error_text(e, "cannot connect"));
  return bus;
}

tindrelow::Result<uint32_t> interface_version(GDBusConnection* bus, const char* interface) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply) return err("the desktop portal offers no " + std::string(interface) + ": " + error_text(e, "no answer"));
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  uint32_t version = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(reply);
  if (version == 0) return err("the desktop portal offers no " + std::string(interface));
  return version;
}

std::string new_token() {
  static std::atomic<unsigned> counter{0};
  return "tindrelow" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

tindrelow::Result<std::string> create_session(GDBusConnection* bus, const char* interface,
                                              std::chrono::milliseconds limit) {
  auto created = call_with_response(
      bus, interface, "CreateSession",
      [](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
        return g_variant_new("(a{sv})", &options);
      },
      limit);
  if (!created) return err(created.error());
  if (created->code != kSuccess) return err("the desktop refused a session");
  std::string session = path_entry(created->results.get(), "session_handle");
  if (session.empty()) return err("the desktop gave no session");
  return session;
}

std::string path_entry(GVariant* results, const char* key) {
  if (!results) return {};
  GVariant* v = g_variant_lookup_value(results, key, nullptr);
  if (!v) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

tindrelow::Result<Response> call_with_response(GDBusConnection* bus, const char* interface, const char* method,
                                               const std::function<GVariant*(const std::string& token)>& params,
                                               std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Wait {
    std::optional<Response> response;
    bool expired = false;
  } wait;
  const std::string token = new_token();
  // Subscribed before the call, so that a quick answer cannot be missed.
  const guint sub = g_dbus_connection_signal_subscribe(
      bus, kBusName, "org.freedesktop.portal.Request", "Response", request_path(bus, token).c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(ua{sv})"))) return;
        Response r;
        GVariant* results = nullptr;
        g_variant_get(args, "(u@a{sv})", &r.code, &results);
        r.results = own(results);
        w->response = std::move(r);
      },
      &wait, nullptr);

  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, interface, method, params(token),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  tindrelow::Result<Response> out = err(std::string(method) + " failed");
  if (!reply) {
    out = err(std::string(method) + " failed: " + error_text(e, "no answer"));
  } else {
    g_variant_unref(reply);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
          static_cast<Wait*>(data)->expired = true;
          return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(timer, context);
    while (!wait.response && !wait.expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (wait.response) {
      out = std::move(*wait.response);
    } else {
      out = err("the desktop did not answer " + std::string(method) + " within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
  }
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_main_context_pop_thread_default(context);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return out;
}

}  // namespace portal
