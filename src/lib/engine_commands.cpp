// The engine's commands: the choice of engine and language, the whisper model sizes, the cloud
// key and endpoint, the model's status, and the model download.
#include <exception>
#include <functional>
#include <future>
#include <string>

#include "common/cloud_defaults.hpp"
#include "common/unicode.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/cloud_endpoint.hpp"
#include "lib/command_groups.hpp"
#include "lib/downloads.hpp"
#include "lib/engine_choice.hpp"
#include "lib/engine_start.hpp"
#include "lib/events.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::Json;
using tindrelow::Result;
using tindrelow::Status;

namespace {

std::string trimmed(const std::string& text) { return std::string(tindrelow::unicode::trim(text)); }

// The setters' common steps: the effective engine before the change, the write and the save under
// one hold of the settings lock, then the reroute with that lock released. A failed save leaves the
// new value in memory (the next successful save writes it) and reroutes nothing.
Result<bool> change_and_reroute(Context& c, const std::function<void(config::Settings&)>& write) {
  auto state = c.app.state();
  if (!state) return err(state_missing_text(c.command));
  std::string previous;
  {
    auto s = state->settings.lock();
    previous = effective_engine(*s, state->data_dir);
    write(*s);
    if (auto saved = s->save(state->data_dir); !saved) return err(saved.error());
  }
  return reroute_engine(c.app, previous);
}

// Keys in ascending byte order.
Json model_status_json(const std::string& engine, const std::string& effective, bool exists, bool loaded) {
  Json j = Json::object();
  j["effective"] = effective;
  j["engine"] = engine;
  j["exists"] = exists;
  j["loaded"] = loaded;
  return j;
}

Json exists_status(bool ready) {
  Json j = Json::object();
  j["exists"] = ready;
  return j;
}

CommandResult exists_answer(const Result<bool>& ready) {
  if (!ready) return err(ready.error());
  return exists_status(*ready);
}

CommandResult model_status(AppState& st) {
  std::string engine, effective;
  {
    auto s = st.settings.lock();
    engine = s->engine;
    effective = effective_engine(*s, st.data_dir);
  }
  const bool exists = engine_ready(st, effective);
  const bool loaded = st.engine.lock()->has_value();
  return model_status_json(engine, effective, exists, loaded);
}

CommandResult set_engine(Context& c, std::string engine) {
  auto ready = change_and_reroute(c, [&](config::Settings& s) { s.engine = engine; });
  if (!ready) return err(ready.error());
  auto state = c.app.state();
  std::string effective;
  {
    auto s = state->settings.lock();
    effective = effective_engine(*s, state->data_dir);
  }
  return model_status_json(engine, effective, *ready, *ready);
}

CommandResult set_cloud_endpoint(Context& c, const std::string& base_url, const std::string& model) {
  const std::string url = trimmed(base_url);
  if (auto allowed = check_cloud_base_url(url); !allowed) return err(allowed.error());
  const std::string name = trimmed(model);
  auto ready = change_and_reroute(c, [&](config::Settings& s) {
    s.cloud_base_url = url;
    s.cloud_model = name;
  });
  if (!ready) return err(ready.error());
  return Json(nullptr);
}

CommandResult cloud_defaults() {
  Json j = Json::object();
  j["baseUrl"] = tindrelow::kCloudBaseUrl;
  j["model"] = tindrelow::kCloudTranscriptionModel;
  return j;
}

// --- the download --------------------------------------------------------------------

// Runs the transfer as a job of its own thread and waits for it; a job that ends by an exception
// (or cannot be started) fails with the runtime's text.
Status run_blocking_job(std::function<Status()> job) {
  try {
    auto done = std::async(std::launch::async, std::move(job));
    return done.get();
  } catch (const std::exception& e) {
    return err(std::string("the download task failed: ") + e.what());
  } catch (...) {
    return err("the download task failed");
  }
}

Result<std::string> download_model(App& app) {
  auto state = app.state();
  if (!state) return err(state_missing_text("download_model"));

  std::string effective, language;
  bool fast = false, accurate = false;
  {
    const MachineInfo machine = current_machine();
    auto s = state->settings.lock();
    effective = effective_engine(*s, state->data_dir, machine);
    language = s->language;
    fast = effective_whisper_fast(*s, machine);
    accurate = s->whisper_accuracy;
  }
  const std::filesystem::path data_dir = state->data_dir;

  if (effective == "groq") return err(kGroqNothingToDownload);
  if (model_present(data_dir, effective, language, fast, accurate)) {
    if (auto loaded = load_active_engine(app); !loaded) return err(loaded.error());
    return std::string("already downloaded");
  }

  // Two transfers must never write the same model files at once.
  auto slot = DownloadSlot::try_acquire();
  if (!slot) return err(kDownloadBusy);

  emit_state(app, "downloading", effective);
  EmitFn emit = [&app](std::string_view event, std::string payload) {
    if (app.ports().events) app.events().emit(event, std::move(payload));
  };
  const ModelSources sources = model_sources();
  // The Parakeet model is put in place only once it loads from its staged files; the model
  // loaded there is the one the slot then takes.
  std::optional<engine::Engine> staged_model;
  CheckModel check = [&staged_model](const std::filesystem::path& staged) -> Status {
    auto loaded = load_parakeet_engine(staged);
    if (!loaded) return err(loaded.error());
    staged_model = std::move(*loaded);
    return {};
  };
  Status fetched = run_blocking_job([&] {
    return download_model_files(*slot, emit, data_dir, effective, language, fast, accurate, sources, check);
  });
  slot.reset();
  if (!fetched) return err(fetched.error());

  if (auto loaded = load_active_engine(app, std::move(staged_model)); !loaded) return err(loaded.error());
  emit_state(app, "idle", "model ready");
  return std::string("downloaded");
}

}  // namespace

void add_engine_commands(Dispatcher& t) {
  t.add(command("model_status", Needs::State, {}, [](Context& c) { return model_status(*c.state); }));
  t.add(command<std::string>("set_engine", Needs::App, {"engine"}, set_engine));
  t.add(command<std::string>("set_language", Needs::App, {"language"}, [](Context& c, std::string language) {
    return exists_answer(change_and_reroute(c, [&](config::Settings& s) { s.language = language; }));
  }));
  t.add(command<std::string>("set_groq_key", Needs::App, {"key"}, [](Context& c, std::string key) {
    const std::string k = trimmed(key);
    return exists_answer(change_and_reroute(c, [&](config::Settings& s) { s.groq_api_key = k; }));
  }));
  t.add(command<bool>("set_whisper_fast", Needs::App, {"fast"}, [](Context& c, bool fast) {
    return exists_answer(change_and_reroute(c, [&](config::Settings& s) { s.whisper_fast = fast; }));
  }));
  t.add(command<bool>("set_whisper_accuracy", Needs::App, {"accurate"}, [](Context& c, bool accurate) {
    return exists_answer(change_and_reroute(c, [&](config::Settings& s) { s.whisper_accuracy = accurate; }));
  }));
  t.add(command<std::string, std::string>("set_cloud_endpoint", Needs::App, {"baseUrl", "model"},
                                          [](Context& c, std::string base_url, std::string model) {
                                            return set_cloud_endpoint(c, base_url, model);
                                          }));
  t.add(command("cloud_defaults", Needs::Nothing, {}, [](Context&) { return cloud_defaults(); }));

  // The transfer takes minutes: the whole call moves to a task of its own and is answered when
  // the download ends, while the main thread goes on serving the pages.
  CommandDef download;
  download.name = "download_model";
  download.needs = Needs::App;
  download.detached = true;
  download.run = [](Context& c, const Call&, Responder responder) {
    auto result = download_model(c.app);
    if (result) {
      responder.ok(Json(*result));
    } else {
      responder.error(result.error());
    }
  };
  t.add(std::move(download));
}

}  // namespace lib
