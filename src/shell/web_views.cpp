/*
 * Hosts the pages in WebKitGTK views and passes data between them and the program. The constructor
 * sets up one web context and its asset scheme; create builds a view with its own bridge script
 * and message handler, then starts loading. A page's command arrives in on_message and goes out
 * through handlers_.call with a responder, whose answer is brought back to the main thread.
 * deliver and evaluate go the other way, by running script in the page. Each view's signal
 * handlers share one View record that points back to this object, so this object must outlive its
 * views.
 */
#include "shell/web_views.hpp"

#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "portal/request.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge_script.hpp"
#include "shell/grants.hpp"
#include "shell/ipc.hpp"
#include "shell/origin.hpp"
#include "shell/paths.hpp"

namespace shell {

using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Result;

namespace {

// The same name is written out in the signal detail that create connects to, so the two must
// change together.
constexpr const char* kMessageHandler = "tindrelow";
constexpr double kMemoryCheckSeconds = 120.0;
// event and payload are not globals: they are arguments, filled from the dictionary keys that
// deliver builds. A page without the bridge ignores the call.
constexpr const char* kDeliverBody =
    "const b = window.__TINDRELOW_BRIDGE__; if (b) b.deliver(event, payload);";

// An answer still owed to a page. Dropping it unanswered answers with an error, so a page never
// waits forever for a command that lost its responder.
struct PendingReply {
  // A non-null reply means the answer is still owed. Both pointers are owned references, taken in
  // on_message and given up by release.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::shared_ptr<MainQueue> queue;

  // Releasing at the end clears reply, so a second answer does nothing and the destructor has
  // nothing left to send.
  void answer(const lib::Answer& a) {
    if (!reply) return;
    JSCValue* v = jsc_value_new_string(js, answer_envelope(a).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    release();
  }
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
  // Runs when the last copy of the responder goes, on whatever thread that is. WebKit and its
  // script values belong to the main thread, so elsewhere the error answer is posted there.
  ~PendingReply() {
    if (!reply) return;
    if (queue->is_current()) {
      answer(lib::Answer{false, {}, "the command ended without an answer"});
      return;
    }
    // The references move into the posted task, and clearing the members leaves them with one
    // owner. The task's temporary PendingReply answers and releases them, so its own destructor
    // finds nothing to do.
    auto r = reply;
    auto j = js;
    reply = nullptr;
    js = nullptr;
    queue->post([r, j, q = queue] {
      PendingReply again{r, j, q};
      again.answer(lib::Answer{false, {}, "the command ended without an answer"});
    });
  }
};

}  // namespace

// What a view's signal handlers need to know: whose view it is.
// It goes with the view; the content manager, which may outlive the view inside WebKit, is
// kept and stops calling into it then.
struct WebViews::View {
  WebViews* owner = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // The message handler holds this record as its data, so it is disconnected before the record is
  // freed; otherwise a late message would use freed memory. The reference taken in create keeps
  // ucm valid until here.
  ~View() {
    if (!ucm) return;
    g_signal_handlers_disconnect_by_data(ucm, this);
    g_object_unref(ucm);
  }
};

WebViews::WebViews(const app_config::Context& context, std::optional<std::string> dev_url, bool devtools,
                   std::shared_ptr<MainQueue> queue, Handlers handlers)
    : context_(context),
      dev_url_(std::move(dev_url)),
      devtools_(devtools),
      queue_(std::move(queue)),
      handlers_(std::move(handlers)) {
  WebKitWebsiteDataManager* data = nullptr;
  auto data_dir = XdgPaths(context_.identifier).app_data_dir();
  auto cache_dir = app_cache_dir(context_.identifier);
  // Both folders must be known; if either is missing, the ephemeral manager keeps site data in
  // memory only and nothing survives a restart.
  if (data_dir && cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                           "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The web process measures its memory (reading its whole memory map) at every poll of its
  // memory-pressure handler, every 30 s by default: most of what it costs while the windows are
  // hidden. Our three small pages need that check far less often.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &WebViews::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
}

WebViews::~WebViews() {
  // GObject would otherwise write null into this member after it is gone, when the view is
  // destroyed later.
  if (related_) g_object_remove_weak_pointer(G_OBJECT(related_), reinterpret_cast<gpointer*>(&related_));
  if (web_context_) g_object_unref(web_context_);
}

GtkWidget* WebViews::create(const app_config::WindowConfig& cfg) {
  auto* record = new View{this, cfg.label, nullptr, nullptr};

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  record->ucm = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(ucm));
  std::string script = kBridgeScript;
  // Only the last occurrence of the token is replaced. The label goes in quoted, so that it stands
  // as a string literal in the script.
  if (auto at = script.rfind(kBridgeLabelToken); at != std::string::npos) {
    script.replace(at, std::string_view(kBridgeLabelToken).size(), tindrelow::quote(cfg.label));
  }
  // Only the program's own pages get the bridge.
  std::string own = std::string(kOriginPrefix) + "*";
  std::string dev = dev_url_ ? *dev_url_ + "*" : std::string();
  // The list ends at its first null: with no development address it holds one pattern, otherwise
  // two. The array points into own and dev, which must live until the script has been created.
  const char* allow[3] = {own.c_str(), dev_url_ ? dev.c_str() : nullptr, nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(ucm, "script-message-with-reply-received::tindrelow", G_CALLBACK(&WebViews::on_message), record);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // A related view brings its web context along; each view keeps its own content manager (its own
  // bridge label and message handler) and settings.
  GtkWidget* view = related_ ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_,
                                                       "user-content-manager", ucm, "settings", settings, nullptr))
                             : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                       "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  record->view = WEBKIT_WEB_VIEW(view);
  if (!related_) {
    related_ = record->view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&related_));
  }
  g_object_set_data_full(G_OBJECT(view), "tindrelow-view", record, [](gpointer p) { delete static_cast<View*>(p); });
  if (cfg.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(record->view, &clear);
  }
  // Connected before the load starts, so the very first navigation already passes the policy
  // check.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebViews::on_decide_policy), record);
  g_signal_connect(view, "load-changed", G_CALLBACK(&WebViews::on_load_changed), record);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebViews::on_web_process_gone), record);
  webkit_web_view_load_uri(record->view, page_url(cfg.page, dev_url_).c_str());
  return view;
}

void WebViews::deliver(GtkWidget* view, const std::string& event, const std::string& payload) {
  if (!view) return;
  // g_variant_new_string needs valid UTF-8. With an explicit length the check also fails on an
  // embedded zero byte, so such a text is dropped rather than cut short there.
  if (!g_utf8_validate(event.c_str(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload.c_str(), static_cast<gssize>(payload.size()), nullptr)) {
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kDeliverBody, -1, g_variant_builder_end(&b),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebViews::evaluate(GtkWidget* view, const std::string& body, std::function<void(Result<std::string>)> done) {
  // The C callback carries a single pointer, so done moves to the heap; the unique_ptr in the
  // callback frees it on the error path as well as on success.
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> f(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (!v) {
          std::string text = portal::take_message(e, "script failed");
          (*f)(err(text));
          return;
        }
        // undefined has no JSON form, so a body that returns nothing gives "null", as does a value
        // that cannot be converted.
        char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(out);
      },
      cb);
}

// --- signal handlers -------------------------------------------------------------------------

void WebViews::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<WebViews*>(self);
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto served = serve_asset(s->context_.assets, path ? path : "/");
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The stream reads these bytes without copying them, so the string sits on the heap and is freed
  // with the stream. WebKit may still be reading after this function has returned.
  auto* body = new std::string(std::move(served->body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "tindrelow-body", body,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(served->status), "OK");
  webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  for (const auto& [k, v] : served->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean WebViews::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* v = static_cast<View*>(data);
  WebViews* s = v->owner;
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending->queue = s->queue_;

  std::weak_ptr<MainQueue> queue = s->queue_;
  // Copies of the responder share one pending reply: the first answer to run on the main thread
  // wins, and dropping the last copy unanswered triggers the destructor's error.
  lib::Responder responder([pending, queue](lib::Answer a) {
    auto q = queue.lock();
    if (!q) return;
    if (q->is_current()) {
      pending->answer(a);
    } else {
      q->post([pending, a = std::move(a)] { pending->answer(a); });
    }
  });

  // Only the program's own pages may call (the development server in development builds).
  const char* uri = webkit_web_view_get_uri(v->view);
  // The test uses the address the view has now and comes before the message is read, so a foreign
  // page's text is never parsed.
  if (!uri || !is_own_page(uri, s->dev_url_)) {
    responder.error("command calls are accepted only from the program's own pages");
    // TRUE tells WebKit that the reply is taken care of, even when the answer comes later.
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.error("malformed command call");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto msg = parse_ipc_message(text ? text : "");
  g_free(text);
  if (!msg) {
    responder.error(msg.error());
    return TRUE;
  }
  lib::Call call;
  call.name = std::move(msg->cmd);
  call.body = std::move(msg->body);
  // The label comes from the view's record, not from the message, so a page cannot pose as another
  // window.
  call.window = v->label;
  call.responder = responder;
  if (s->handlers_.call) {
    s->handlers_.call(std::move(call));
  } else {
    responder.error(lib::not_found_text(call.name));
  }
  return TRUE;
}

gboolean WebViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* v = static_cast<View*>(data);
  WebViews* s = v->owner;
  // Response decisions keep WebKit's default handling. They must leave here because the cast below
  // fits only navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_c = webkit_uri_request_get_uri(request);
  const std::string uri = uri_c ? uri_c : "";
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  // Counts as a link only with a user gesture: a script that changes the location by itself gives
  // false, while a clicked link or a gesture that asks for a new window gives true.
  const bool link = gesture && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                                webkit_navigation_action_get_navigation_type(action) ==
                                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  Navigation verdict = decide_navigation(uri, link, s->dev_url_);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::Allow) {
    verdict = Navigation::Refuse;  // the program opens no windows of its own from a page
  }
  switch (verdict) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::OpenExternally:
      webkit_policy_decision_ignore(decision);
      // The view stays where it is in either case. An address outside the grants is dropped
      // without a log line here; a failed open is logged.
      if (check_open_url(s->context_.grants, uri, std::nullopt) && s->handlers_.open_url) {
        if (auto st = s->handlers_.open_url(uri); !st) log_line("cannot open " + uri + ": " + st.error());
      }
      break;
    case Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      log_line("window " + v->label + ": navigation to " + uri + " refused");
      break;
  }
  return TRUE;
}

void WebViews::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  // Only the commit counts, not the start, redirect or finish of a load; a reload therefore
  // reports the window again.
  if (event == WEBKIT_LOAD_COMMITTED && v->owner->handlers_.page_loaded) v->owner->handlers_.page_loaded(v->label);
}

void WebViews::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* v = static_cast<View*>(data);
  log_line("the page of window " + v->label + " stopped; reloading it");
  webkit_web_view_reload(view);
}

}  // namespace shell
