#include "lib/app.hpp"

#include "inject/paste.hpp"
#include "lib/app_state.hpp"

namespace lib {

App::App(Ports ports, app_config::Context context) : ports_(std::move(ports)), context_(std::move(context)) {
  // Without a clipboard port paster_ stays empty.
  if (ports_.clipboard) {
    // A runner without a main thread drops the task, which the paste reports as a closed channel.
    inject::MainRunner on_main = [main = ports_.main_thread](std::function<void()> task) {
      if (main) main->post(std::move(task));
    };
    inject::Sleep sleep = ports_.sleep ? inject::Sleep(ports_.sleep) : inject::Sleep(inject::real_sleep);
    inject::FrontClass front = [frontmost = ports_.frontmost]() -> std::string {
      // Queried at each paste, since the window in front changes; no answer gives "".
      auto app = frontmost ? frontmost->query() : std::nullopt;
      return app ? app->name : std::string();
    };
    paster_ = std::make_unique<inject::Paster>(ports_.clipboard, ports_.keys, std::move(on_main), std::move(sleep),
                                               std::move(front));
  }
}

App::~App() = default;

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard g(state_mu_);
  // The first state stays for good: a second or null one returns false.
  if (state_ || !state) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard g(state_mu_);
  return state_;
}

void App::exit(int code) const {
  if (ports_.process) ports_.process->exit(code);
}

}  // namespace lib
