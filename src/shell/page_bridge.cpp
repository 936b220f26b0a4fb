/*
 * Routes command calls from pages and events towards them. Built-in names go to handle_builtin,
 * others to the handler given to serve; events pass through the hub, whose deliveries go to the
 * window's web view. The hub is used here without a lock, so events from other threads are first
 * posted to the main thread. The event sink and the updater's callback hold a plain pointer to the
 * bridge, which must outlive the tasks they post.
 */
#include "shell/page_bridge.hpp"

namespace shell {

namespace {

class Events final : public lib::EventSink {
 public:
  Events(PageBridge* bridge, std::shared_ptr<MainQueue> queue) : bridge_(bridge), queue_(std::move(queue)) {}
  void emit(std::string_view event, std::string payload_json) override {
    send(std::nullopt, std::string(event), std::move(payload_json));
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    send(std::string(label), std::string(event), std::move(payload_json));
  }

 private:
  void send(std::optional<std::string> target, std::string event, std::string payload) {
    if (queue_->is_current()) {
      // On the main thread the event goes out at once, ahead of events still queued by other
      // threads.
      bridge_->send(target, event, payload);
      return;
    }
    PageBridge* bridge = bridge_;
    queue_->post([bridge, target = std::move(target), event = std::move(event), payload = std::move(payload)] {
      bridge->send(target, event, payload);
    });
  }
  PageBridge* bridge_;
  std::shared_ptr<MainQueue> queue_;
};

}  // namespace

PageBridge::PageBridge(Services services, std::shared_ptr<MainQueue> queue)
    : services_(std::move(services)), queue_(std::move(queue)) {}

void PageBridge::serve(lib::App* app, lib::CommandHandler commands) {
  app_ = app;
  commands_ = std::move(commands);
}

void PageBridge::enable_updater(updater::Config config) {
  auto q = queue_;
  updater_commands_ = std::make_unique<UpdaterCommands>(
      std::make_shared<updater::Updater>(std::move(config)),
      [this, q](const std::string& window, const std::string& event, std::string payload) {
        // Posted even from the main thread, so the event goes out from a later turn of the loop.
        q->post([this, window, event, payload = std::move(payload)] { send(window, event, payload); });
      });
}

void PageBridge::call(lib::Call call) {
  if (is_builtin(call.name)) {
    handle_builtin(*this, call, app_config::ExecutionContext::Local);
    return;
  }
  // The call is moved into the handler below, so what the not-found answer needs is copied first.
  const std::string name = call.name;
  lib::Responder responder = call.responder;
  // A false return means the handler doesn't know the name; before serve has run, program commands
  // get the same answer.
  if (!app_ || !commands_ || !commands_(*app_, std::move(call))) responder.error(lib::not_found_text(name));
}

void PageBridge::send(const std::optional<std::string>& target, const std::string& event, const std::string& payload) {
  for (auto& d : hub_.emit(target, event, payload)) deliver(d);
}

std::shared_ptr<lib::EventSink> PageBridge::event_sink() { return std::make_shared<Events>(this, queue_); }

void PageBridge::listen(const std::string& window, const std::string& event, uint64_t id) {
  for (auto& d : hub_.listen(window, event, id)) deliver(d);
}

void PageBridge::unlisten(const std::string& window, const std::string& event, uint64_t id) {
  hub_.unlisten(window, event, id);
}

void PageBridge::emit(const std::optional<std::string>& target, const std::string& event, std::string payload) {
  send(target, event, payload);
}

void PageBridge::deliver(const EventHub::Delivery& d) {
  // An event for a window without a view is dropped.
  if (GtkWidget* view = services_.windows->view(d.window)) services_.views->deliver(view, d.event, d.payload);
}

}  // namespace shell
