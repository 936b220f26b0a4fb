#pragma once
// The application handle: the shell's ports, the compiled configuration and the managed
// application state. Every command, event handler and worker reaches the state through it.
#include <memory>
#include <mutex>

#include "app_config/app_config.hpp"
#include "lib/ports.hpp"

namespace inject {
class Paster;
}

namespace lib {

struct AppState;

class App {
 public:
  App(Ports ports, app_config::Context context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Ports& ports() const { return ports_; }
  WindowHost& windows() const { return *ports_.windows; }
  EventSink& events() const { return *ports_.events; }
  const app_config::Context& context() const { return context_; }

  // Registers the state once; a second registration is refused (the first state stays).
  bool manage(std::shared_ptr<AppState> state);
  // The registered state, or nullptr before setup registered it. Any thread.
  std::shared_ptr<AppState> state() const;

  // Ends the process with the status, through the shell.
  void exit(int code) const;

  // The application's one paster over the clipboard and key synthesizer ports, so that all its
  // pastes take turns (lib/paste.hpp); nullptr when either port is missing.
  inject::Paster* paster() const { return paster_.get(); }

 private:
  Ports ports_;
  app_config::Context context_;
  mutable std::mutex state_mu_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<inject::Paster> paster_;
};

}  // namespace lib
