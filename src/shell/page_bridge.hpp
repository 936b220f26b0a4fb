#pragma once
// The pages' side of the shell: command calls from a page go to the built-in commands (behind the
// grant table) or to the program's own; events from the core, sent from any thread, reach the
// pages that listen on the main thread in the order each thread sent them; the event hub keeps
// what a page missed while it loaded.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/startup.hpp"
#include "shell/builtins.hpp"
#include "shell/event_hub.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/main_queue.hpp"
#include "shell/updater_commands.hpp"
#include "shell/web_views.hpp"

namespace shell {

class PageBridge final : public BuiltinHost {
 public:
  struct Services {
    const app_config::Context* context = nullptr;
    GtkWindows* windows = nullptr;
    WebViews* views = nullptr;
    lib::ProcessControl* process = nullptr;
    std::function<tindrelow::Status(const std::string& url)> open_url;
  };

  PageBridge(Services services, std::shared_ptr<MainQueue> queue);

  // The program's commands, answered once the application exists.
  void serve(lib::App* app, lib::CommandHandler commands);
  // Offers the self-updater's commands to the pages.
  void enable_updater(updater::Config config);

  // A command call from a page (main thread).
  void call(lib::Call call);
  // The window's page lifecycle (main thread).
  void add_window(const std::string& label) { hub_.add_window(label); }
  void remove_window(const std::string& label) { hub_.remove_window(label); }
  void page_loaded(const std::string& label) { hub_.page_loaded(label); }
  // An event to every window (no target) or to one, from the main thread.
  void send(const std::optional<std::string>& target, const std::string& event, const std::string& payload);
  // The core's event port: callable from any thread.
  std::shared_ptr<lib::EventSink> event_sink();

  // BuiltinHost
  const app_config::Context& context() override { return *services_.context; }
  ShellWindows& windows() override { return *services_.windows; }
  void listen(const std::string& window, const std::string& event, uint64_t id) override;
  void unlisten(const std::string& window, const std::string& event, uint64_t id) override;
  void emit(const std::optional<std::string>& target, const std::string& event, std::string payload) override;
  tindrelow::Status open_url(const std::string& url) override { return services_.open_url(url); }
  void exit(int code) override { services_.process->exit(code); }
  tindrelow::Status restart() override { return services_.process->restart(); }
  UpdaterCommands* updater_commands() override { return updater_commands_.get(); }

 private:
  void deliver(const EventHub::Delivery& d);

  Services services_;
  std::shared_ptr<MainQueue> queue_;
  EventHub hub_;
  lib::App* app_ = nullptr;
  lib::CommandHandler commands_;
  std::unique_ptr<UpdaterCommands> updater_commands_;
};

}  // namespace shell
