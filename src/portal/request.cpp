/*
 * Turns the portal's two-step answer, a method reply and later a Response signal, into a single
 * result. A Call subscribes to the signal, sends the method and arms a timer; whichever of the
 * signal, a failed reply or the timeout comes first goes through finish, which empties done_ so
 * that later events find nothing left to settle. The blocking form runs the same Call on a private
 * main context until an answer is there. Session creation sits on top of both forms and picks the
 * session's path out of the results.
 */
#include "portal/request.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <unistd.h>

namespace portal {

using tindrelow::err;

namespace {

// The portal names a request after the caller's unique bus name: ":1.42" gives "1_42".
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The path is worked out before the call is sent, which is what lets start() subscribe first.
  // Sender ":1.42" with token "tindrelow77_1" gives
  // "/org/freedesktop/portal/desktop/request/1_42/tindrelow77_1".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kObjectPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::string take_message(GError* e, const char* fallback) {
  // The text is copied before the error is freed; the caller must not touch e afterwards.
  std::string text = e ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

tindrelow::Result<GDBusConnection*> session_bus() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return err("no session bus: " + take_message(e, "cannot connect"));
  return bus;
}

tindrelow::Result<uint32_t> interface_version(GDBusConnection* bus, const char* interface) {
  // Blocks the calling thread for up to 5 seconds while the portal answers.
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!reply)
    return err("the desktop portal offers no " + std::string(interface) + ": " + take_message(e, "no answer"));
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // A version of another type is read as 0 and so reported as a missing interface. Both inner and
  // reply are references of their own and each needs its unref.
  uint32_t version = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  g_variant_unref(reply);
  if (version == 0) return err("the desktop portal offers no " + std::string(interface));
  return version;
}

std::string new_token() {
  // Shared by all callers and atomic, so threads asking at the same time still get different
  // numbers. In process 4321 the first token is "tindrelow4321_1".
  static std::atomic<unsigned> counter{0};
  return "tindrelow" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string path_entry(GVariant* results, const char* key) {
  if (!results) return {};
  // The lookup accepts a value of any type, so the type is tested before it is read as a string;
  // an entry of another type gives the empty string, just as a missing one does.
  GVariant* v = g_variant_lookup_value(results, key, nullptr);
  if (!v) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

namespace {

tindrelow::Result<std::string> session_of(tindrelow::Result<Response> created) {
  // Three failures are told apart here: the call itself failed, the Response carried a code other
  // than success (a cancelled dialog included), or the results hold no usable handle.
  if (!created) return err(created.error());
  if (created->code != kSuccess) return err("the desktop refused a session");
  std::string session = path_entry(created->results.get(), "session_handle");
  if (session.empty()) return err("the desktop gave no session");
  return session;
}

GVariant* create_session_params(const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The session gets a fresh token of its own; the one passed in must stay the handle_token,
  // because the request path being listened on was built from it.
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(new_token().c_str()));
  return g_variant_new("(a{sv})", &options);
}

// One call in flight. The GLib callbacks each hold a reference, dropped when they are done with
// it, so the call lives until its last callback has run.
class Call final : public PendingCall, public std::enable_shared_from_this<Call> {
 public:
  // The connection is kept as a plain pointer without a reference, so it must outlive the Call.
  Call(GDBusConnection* bus, std::string method, Answered done)
      : bus_(bus), method_(std::move(method)), done_(std::move(done)) {}
  ~Call() override { g_clear_object(&cancellable_); }

  void start(const char* interface, const std::function<GVariant*(const std::string& token)>& params,
             std::chrono::milliseconds limit) {
    // GLib delivers the signal and the reply to the context that is thread-default now, and the
    // timer is attached to the same one, so a caller wanting another context must push it before
    // start(). Null stands for the global default context.
    GMainContext* context = g_main_context_get_thread_default();
    const std::string token = new_token();
    path_ = request_path(bus_, token);
    limit_ = limit;
    // Subscribed before the call, so that a quick answer cannot be missed.
    sub_ = g_dbus_connection_signal_subscribe(bus_, kBusName, "org.freedesktop.portal.Request", "Response",
                                              path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Call::on_response,
                                              keep(), &Call::release);
    cancellable_ = g_cancellable_new();
    // The arguments are built from the same token as path_; with another one the Response would
    // arrive on a path nobody listens to. The 10 seconds bound only the method's reply, while
    // limit bounds the wait for the Response.
    g_dbus_connection_call(bus_, kBusName, kObjectPath, interface, method_.c_str(), params(token),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_, &Call::on_reply,
                           keep());
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer_, &Call::on_timeout, keep(), &Call::release);
    g_source_attach(timer_, context);
  }

  void withdraw() override {
    // Once the call is answered or withdrawn this does nothing, so it may be repeated. Emptying
    // done_ before stopping makes sure that a callback already queued has nobody to tell.
    if (!done_) return;
    done_ = nullptr;
    stop();
    close_request();
  }

 private:
  using Ref = std::shared_ptr<Call>;
  // Each keep() needs exactly one release(): the signal subscription and the timer do it through
  // their destroy notifiers, on_reply does it by hand. The Call must already be owned by a
  // shared_ptr, or shared_from_this throws.
  gpointer keep() { return new Ref(shared_from_this()); }
  static void release(gpointer data) { delete static_cast<Ref*>(data); }
  static Call& of(gpointer data) { return **static_cast<Ref*>(data); }

  // Closing the request closes the dialog the desktop may be showing for it, so that the user is
  // not left with a question nobody waits for any more.
  void close_request() {
    // Sent without a callback, so nobody learns whether the close succeeded.
    g_dbus_connection_call(bus_, kBusName, path_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void stop() {
    // The fields are cleared as they are given up, so a second stop() does not unsubscribe or
    // destroy anything twice. Cancelling makes a reply still in flight end in on_reply as a
    // cancelled error, which frees its reference.
    if (sub_) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(sub_, 0));
    if (timer_) {
      g_source_destroy(timer_);
      g_source_unref(std::exchange(timer_, nullptr));
    }
    g_cancellable_cancel(cancellable_);
  }

  void finish(tindrelow::Result<Response> result) {
    if (!done_) return;
    // The callback is taken out and everything stopped before it runs, so it can call withdraw()
    // or begin another call without being entered again.
    Answered done = std::exchange(done_, nullptr);
    stop();
    done(std::move(result));
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
                          gpointer data) {
    // A signal of the wrong shape is ignored and the wait goes on until a proper one or the
    // timeout.
    if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response r;
    GVariant* results = nullptr;
    g_variant_get(args, "(u@a{sv})", &r.code, &results);
    r.results = own(results);
    // A copy of the reference keeps the Call alive through finish, whose unsubscribing gives up
    // the one behind data.
    Ref self = *static_cast<Ref*>(data);
    self->finish(std::move(r));
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    // An async callback has no destroy notifier, so the reference is freed here, after a copy has
    // been taken for the rest of the function.
    Ref self = *static_cast<Ref*>(data);
    release(data);
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
    if (reply) {
      g_variant_unref(reply);
      return;  // the answer comes as the Response
    }
    // Only stop() cancels, so the call is already settled and there is nothing to report.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(e);
      return;
    }
    self->finish(err(self->method_ + " failed: " + take_message(e, "no answer")));
  }

  static gboolean on_timeout(gpointer data) {
    Call& self = of(data);
    // Forgetting the timer keeps stop() from destroying the source that is being dispatched. The
    // context still holds that source, and with it the reference behind data, until this function
    // returns.
    if (self.timer_) g_source_unref(std::exchange(self.timer_, nullptr));
    if (self.done_) self.close_request();
    // Whole seconds are shown and the rest is cut off: a limit of 2500 ms reads "2 s".
    self.finish(err("the desktop did not answer " + self.method_ + " within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(self.limit_).count()) + " s"));
    return G_SOURCE_REMOVE;
  }

  GDBusConnection* bus_;
  std::string method_;
  Answered done_;
  std::string path_;
  std::chrono::milliseconds limit_{0};
  guint sub_ = 0;
  GSource* timer_ = nullptr;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace

std::shared_ptr<PendingCall> call_with_response_async(GDBusConnection* bus, const char* interface, const char* method,
                                                      const std::function<GVariant*(const std::string& token)>& params,
                                                      std::chrono::milliseconds limit, Answered done) {
  // The caller may drop the returned handle: the callbacks' references keep the Call going, and
  // only withdraw() ends it early.
  auto call = std::make_shared<Call>(bus, method, std::move(done));
  call->start(interface, params, limit);
  return call;
}

std::shared_ptr<PendingCall> create_session_async(GDBusConnection* bus, const char* interface,
                                                  std::chrono::milliseconds limit,
                                                  std::function<void(tindrelow::Result<std::string>)> done) {
  return call_with_response_async(bus, interface, "CreateSession", create_session_params, limit,
                                  [done = std::move(done)](tindrelow::Result<Response> created) {
                                    done(session_of(std::move(created)));
                                  });
}

tindrelow::Result<std::string> create_session(GDBusConnection* bus, const char* interface,
                                              std::chrono::milliseconds limit) {
  return session_of(call_with_response(bus, interface, "CreateSession", create_session_params, limit));
}

tindrelow::Result<Response> call_with_response(GDBusConnection* bus, const char* interface, const char* method,
                                               const std::function<GVariant*(const std::string& token)>& params,
                                               std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  // Pushed before the call starts so that its signal, reply and timer all land on this context.
  // The loop that follows sleeps until one of them is ready, and the timer makes sure it ends.
  g_main_context_push_thread_default(context);
  std::optional<tindrelow::Result<Response>> answer;
  auto call = call_with_response_async(bus, interface, method, params, limit,
                                       [&](tindrelow::Result<Response> r) { answer = std::move(r); });
  while (!answer) g_main_context_iteration(context, TRUE);
  call.reset();
  g_main_context_pop_thread_default(context);
  // The callbacks' last references go with the sources still queued here.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return std::move(*answer);
}

}  // namespace portal
