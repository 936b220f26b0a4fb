#pragma once
// The pages' web views on WebKitGTK: one web context and one web process for every window, the
// program's own scheme serving the embedded asset table, the page bridge injected at document
// start (command calls with replies), the navigation rules, events handed to a page's bridge, and
// page scripts run for tests. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_config/app_config.hpp"
#include "common/result.hpp"
#include "lib/dispatch.hpp"
#include "shell/main_queue.hpp"

namespace shell {

class WebViews {
 public:
  struct Handlers {
    // A command call from the page of the window named in call.window, answered through its
    // responder (from any thread).
    std::function<void(lib::Call call)> call;
    // A new document was committed in the window.
    std::function<void(const std::string& label)> page_loaded;
    // Opens an address with the system; the scope of the grant table was checked already.
    std::function<tindrelow::Status(const std::string& url)> open_url;
  };

  WebViews(const app_config::Context& context, std::optional<std::string> dev_url, bool devtools,
           std::shared_ptr<MainQueue> queue, Handlers handlers);
  ~WebViews();
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // A view of the window's page, already loading it; floating, for its window to take.
  GtkWidget* create(const app_config::WindowConfig& cfg);
  // Hands an event to the page's bridge. Texts that are not UTF-8 are dropped.
  void deliver(GtkWidget* view, const std::string& event, const std::string& payload);
  // Runs a function body in the page (it may await) and hands its result as JSON text, or its
  // error, to done.
  void evaluate(GtkWidget* view, const std::string& body, std::function<void(tindrelow::Result<std::string>)> done);

  const std::optional<std::string>& dev_url() const { return dev_url_; }

 private:
  struct View;
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);

  const app_config::Context& context_;
  std::optional<std::string> dev_url_;
  bool devtools_ = false;
  std::shared_ptr<MainQueue> queue_;
  Handlers handlers_;
  WebKitWebContext* web_context_ = nullptr;
  // A living view that the next one is related to, so that every page of the program runs in one
  // web process: each process costs its own memory and its own idle wake-ups. Cleared by GObject
  // when that view goes.
  WebKitWebView* related_ = nullptr;
};

}  // namespace shell
