#include "lib/app.hpp"

#include "lib/app_state.hpp"

namespace lib {

App::App(Ports ports, app_config::Context context) : ports_(std::move(ports)), context_(std::move(context)) {}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard g(state_mu_);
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
