#pragma once
// The real application core on fake desktop ports, with a helper that makes one page call and
// waits for its answer.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/channel.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "support/fake_ports.hpp"
#include "ui/web_assets.hpp"

namespace testing_support {

struct AppHarness {
  FakeDesktop desk;
  lib::App app{desk.ports(), *app_config::build_app_context(web_assets::embedded())};
  tindrelow::Receiver<audio::Cmd> audio_rx;

  // Registers a state whose audio commands arrive on audio_rx.
  void register_state(std::filesystem::path data_dir = "/nonexistent", config::Settings settings = {}) {
    auto [tx, rx] = tindrelow::channel<audio::Cmd>();
    audio_rx = std::move(rx);
    app.manage(std::make_shared<lib::AppState>(tx, std::move(data_dir), std::make_shared<std::atomic<float>>(0.0f),
                                               std::move(settings)));
  }
  lib::AppState& state() { return *app.state(); }
};

// Makes the call and waits (up to `wait`) for its answer: the JSON text on success, "ERR:" and
// the message on failure, "<no answer>" when none came, "<not handled>" for an unknown name.
inline std::string call(const lib::Dispatcher& d, lib::App& app, const std::string& name, const std::string& args_json,
                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto [tx, rx] = tindrelow::channel<std::string>();
  lib::Call c;
  c.name = name;
  c.body = *tindrelow::parse_strict(args_json);
  c.window = "main";
  c.responder = lib::Responder([tx = tx](lib::Answer a) { tx.send(a.ok ? a.json : "ERR:" + a.error); });
  if (!d.dispatch(app, std::move(c))) return "<not handled>";
  return rx.recv_timeout(wait).value_or("<no answer>");
}

inline std::string call(lib::App& app, const std::string& name, const std::string& args_json = "{}") {
  return call(lib::command_table(), app, name, args_json);
}

}  // namespace testing_support
