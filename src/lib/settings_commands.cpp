#include "lib/settings_commands.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "common/unicode.hpp"
#include "history/history.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/command_groups.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::Json;
using tindrelow::Status;

// --- checks and filters ---------------------------------------------------------------------

bool is_blank(std::string_view text) { return tindrelow::unicode::trim(text).empty(); }

float auto_stop_value(float secs) {
  // Negative values, negative zero and NaN all fail "greater than 0".
  if (!(secs > 0.0f) || !std::isfinite(secs)) return 0.0f;
  return secs;
}

std::string ollama_model_value(std::string_view model) {
  std::string_view trimmed = tindrelow::unicode::trim(model);
  if (trimmed.empty()) return config::Settings{}.ollama_model;
  return std::string(trimmed);
}

namespace {

bool is_style_name(std::string_view text) {
  return std::find(std::begin(kStyleNames), std::end(kStyleNames), text) != std::end(kStyleNames);
}

bool keeps(const std::pair<std::string, std::string>& pair, PairRule rule) {
  switch (rule) {
    case PairRule::FirstNotBlank:
      return !is_blank(pair.first);
    case PairRule::AppStyle:
      return !is_blank(pair.first) && is_style_name(tindrelow::unicode::trim(pair.second));
    case PairRule::CustomStyle:
      return !is_blank(pair.first) && !is_blank(pair.second);
  }
  return false;
}

}  // namespace

config::PairList filter_pairs(const config::PairList& pairs, PairRule rule) {
  config::PairList kept;
  for (const auto& pair : pairs) {
    if (keeps(pair, rule)) kept.push_back(pair);
  }
  return kept;
}

// --- the setter pattern ---------------------------------------------------------------------

Status update_settings(AppState& state, const std::function<void(config::Settings&)>& write) {
  auto settings = state.settings.lock();
  write(*settings);
  return settings->save(state.data_dir);
}

config::Settings get_settings(AppState& state) { return state.settings.snapshot(); }

Status set_cleanup(AppState& state, bool enabled) {
  return update_settings(state, [&](config::Settings& s) { s.cleanup = enabled; });
}

Status set_ai_format(AppState& state, bool enabled) {
  return update_settings(state, [&](config::Settings& s) { s.ai_format = enabled; });
}

Status set_auto_stop(AppState& state, float secs) {
  const float value = auto_stop_value(secs);
  return update_settings(state, [&](config::Settings& s) { s.auto_stop_silence_secs = value; });
}

Status save_bar_pos(AppState& state, int32_t x, int32_t y) {
  return update_settings(state, [&](config::Settings& s) {
    s.bar_x = x;
    s.bar_y = y;
  });
}

Status set_dictation_mode(AppState& state, const std::string& mode) {
  if (mode != "toggle" && mode != "continuous" && mode != "push_to_talk") {
    return err("unknown dictation mode: " + mode);
  }
  return update_settings(state, [&](config::Settings& s) { s.dictation_mode = mode; });
}

Status set_ai_provider(AppState& state, const std::string& provider) {
  if (provider != "groq" && provider != "ollama") return err("unknown provider: " + provider);
  return update_settings(state, [&](config::Settings& s) { s.ai_provider = provider; });
}

Status set_ollama_model(AppState& state, const std::string& model) {
  std::string value = ollama_model_value(model);
  return update_settings(state, [&](config::Settings& s) { s.ollama_model = std::move(value); });
}

Status set_dictionary(AppState& state, const config::PairList& pairs) {
  auto kept = filter_pairs(pairs, PairRule::FirstNotBlank);
  return update_settings(state, [&](config::Settings& s) { s.dictionary = std::move(kept); });
}

Status set_snippets(AppState& state, const config::PairList& pairs) {
  auto kept = filter_pairs(pairs, PairRule::FirstNotBlank);
  return update_settings(state, [&](config::Settings& s) { s.snippets = std::move(kept); });
}

Status set_app_styles(AppState& state, const config::PairList& pairs) {
  auto kept = filter_pairs(pairs, PairRule::AppStyle);
  return update_settings(state, [&](config::Settings& s) { s.app_styles = std::move(kept); });
}

Status set_custom_styles(AppState& state, const config::PairList& pairs) {
  auto kept = filter_pairs(pairs, PairRule::CustomStyle);
  return update_settings(state, [&](config::Settings& s) { s.custom_styles = std::move(kept); });
}

Status set_input_device(AppState& state, std::optional<std::string> name) {
  if (auto saved = update_settings(state, [&](config::Settings& s) { s.input_device = name; }); !saved) {
    // The audio thread keeps the stream it has; the record holds the new name.
    return saved;
  }
  // After the lock is released; a closed channel means the audio thread is gone, which is fine.
  (void)state.audio_tx.send(audio::SetDevice{std::move(name)});
  return {};
}

Status set_autostart(App& app, AppState& state, bool enabled) {
  const auto& service = app.ports().autostart;
  if (!service) return err("launch at login is not available on this system");
  if (auto switched = enabled ? service->enable() : service->disable(); !switched) return switched;
  return update_settings(state, [&](config::Settings& s) { s.autostart = enabled; });
}

Json history_list(const AppState& state, std::string_view query) {
  Json out = Json::array();
  for (const auto& entry : history::search(history::load(state.data_dir), query)) {
    out.push_back(history::entry_json(entry));
  }
  return out;
}

// --- the command group ----------------------------------------------------------------------

namespace {

CommandResult done(const Status& status) {
  if (!status) return err(status.error());
  return Json(nullptr);
}

// A state command: f(AppState&, A...) -> Status, answered null on success.
template <class... A, class F>
CommandDef setter(std::string name, std::array<const char*, sizeof...(A)> keys, F f) {
  return command<A...>(std::move(name), Needs::State, keys,
                       [f = std::move(f)](Context& c, A... a) { return done(f(*c.state, std::move(a)...)); });
}

}  // namespace

void add_settings_commands(Dispatcher& t) {
  t.add(command("get_settings", Needs::State, {},
                [](Context& c) -> CommandResult { return config::settings_json(get_settings(*c.state)); }));
  // Told once: a second call (a reloaded page) answers null.
  t.add(command("settings_notice", Needs::State, {}, [](Context& c) -> CommandResult {
    std::optional<std::string> notice = std::exchange(*c.state->settings_notice.lock(), std::nullopt);
    return notice ? Json(*notice) : Json(nullptr);
  }));
  t.add(setter<std::string>("set_dictation_mode", {"mode"}, set_dictation_mode));
  t.add(setter<float>("set_auto_stop", {"secs"}, set_auto_stop));
  // Reaches the state through the application handle; before setup registered it, the call is
  // refused like every state command, before launch at login is touched.
  t.add(command<bool>("set_autostart", Needs::App, {"enabled"}, [](Context& c, bool enabled) -> CommandResult {
    auto state = c.app.state();
    if (!state) return err(state_missing_text(c.command));
    return done(set_autostart(c.app, *state, enabled));
  }));
  t.add(setter<bool>("set_cleanup", {"enabled"}, set_cleanup));
  t.add(setter<bool>("set_ai_format", {"enabled"}, set_ai_format));
  t.add(setter<std::string>("set_ai_provider", {"provider"}, set_ai_provider));
  t.add(setter<std::string>("set_ollama_model", {"model"}, set_ollama_model));
  t.add(setter<PairList>("set_dictionary", {"pairs"}, set_dictionary));
  t.add(setter<PairList>("set_snippets", {"pairs"}, set_snippets));
  t.add(setter<PairList>("set_app_styles", {"pairs"}, set_app_styles));
  t.add(setter<PairList>("set_custom_styles", {"pairs"}, set_custom_styles));
  t.add(setter<OptionalString>("set_input_device", {"name"}, set_input_device));
  t.add(setter<int32_t, int32_t>("save_bar_pos", {"x", "y"}, save_bar_pos));
  t.add(command("get_default_app_styles", Needs::Nothing, {},
                [](Context&) -> CommandResult { return config::pairs_json(config::default_app_styles()); }));
  t.add(command<std::string>("history_list", Needs::State, {"query"}, [](Context& c, std::string query) -> CommandResult {
    return history_list(*c.state, query);
  }));
  t.add(command("history_clear", Needs::State, {},
                [](Context& c) { return done(history::clear(c.state->data_dir)); }));
  // Listing restarts the capture library and can wait behind a device being opened by the
  // audio thread, so it runs off the main thread (the settings window polls it). Calls that
  // arrive while a listing runs share its answer, so a stuck device costs one thread, not one
  // per poll. The listing thread holds the waiting list too: one still running when the program
  // quits must not reach a list that static destruction has freed.
  t.add(async_command("list_audio_devices", Needs::Nothing, {}, [](Context&, Responder responder) {
    struct Waiting {
      std::mutex mu;
      std::vector<Responder> responders;
    };
    static const auto waiting = std::make_shared<Waiting>();
    {
      std::lock_guard lock(waiting->mu);
      waiting->responders.push_back(std::move(responder));
      if (waiting->responders.size() > 1) return;
    }
    std::thread([w = waiting] {
      Json names = Json::array();
      for (auto& name : audio::list_input_devices()) names.push_back(std::move(name));
      std::vector<Responder> answered;
      {
        std::lock_guard lock(w->mu);
        answered.swap(w->responders);
      }
      for (const auto& r : answered) r.ok(names);
    }).detach();
  }));
}

}  // namespace lib
