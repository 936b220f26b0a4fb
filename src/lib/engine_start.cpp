/*
 * Builds engines and puts them into the single slot in AppState. A load copies its settings and
 * takes a number in plan_load, builds with neither the settings nor the slot locked, then offers
 * the result to swap_in. engine_requests hands out the numbers and engine_settled holds the
 * highest one that has decided the slot, which is how overlapping loads are put in order.
 * reroute_engine runs after a settings change and chooses between keeping, loading and emptying.
 */
#include "lib/engine_start.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/engine_choice.hpp"
#include "speech_model/onnx/runtime.hpp"

namespace lib {

namespace fs = std::filesystem;
using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Result;
using tindrelow::Status;

void point_ort_at_bundled_dylib(App& app) {
  if (std::getenv("ORT_DYLIB_PATH") != nullptr) return;
  if (!app.ports().paths) return;
  auto dir = app.ports().paths->resource_dir();
  if (!dir) return;
  const fs::path lib = *dir / kBundledOrtLibrary;
  std::error_code ec;
  if (!fs::exists(lib, ec)) return;
  speech_model::onnx::use_shipped_library(lib.string());
  log_line("ORT_DYLIB_PATH -> " + lib.string());
}

// --- the loader --------------------------------------------------------------------

namespace {

class RealLoader final : public EngineLoader {
 public:
  Result<engine::Engine> whisper(const fs::path& model_file) override { return engine::Engine::load_whisper(model_file); }
  Result<engine::Engine> parakeet(const fs::path& model_dir) override { return engine::Engine::load_parakeet(model_dir); }
  Result<engine::Engine> groq(const std::string& key, const std::string& base_url, const std::string& model) override {
    return engine::Engine::load_groq(key, base_url, model);
  }
};

std::mutex g_loader_mu;
std::shared_ptr<EngineLoader> g_loader;

// Hands out shared ownership, so a loader replaced during a long load lives until that load ends.
// The mutex covers only the pointer, and an empty pointer is filled with the real loader on the
// next call.
std::shared_ptr<EngineLoader> current_loader() {
  std::lock_guard lock(g_loader_mu);
  if (!g_loader) g_loader = std::make_shared<RealLoader>();
  return g_loader;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Raises the number of the newest request that settled the slot to `ticket`, never lowering it.
void settle(AppState& st, uint64_t ticket) {
  // A failed exchange refreshes `seen`, so the loop ends once the stored number has reached the
  // ticket. With 3 stored and ticket 5 it writes 5; if another thread stores 7 first, 7 stays.
  uint64_t seen = st.engine_settled.load();
  while (seen < ticket && !st.engine_settled.compare_exchange_weak(seen, ticket)) {
  }
}

// Puts `next` (an engine, or nothing to empty the slot) into the slot unless a newer request
// settled it already. The engine taken out is released after the lock, so a decode waiting for
// the slot does not also wait for a model to be freed.
bool swap_in(AppState& st, uint64_t ticket, std::optional<engine::Engine> next) {
  std::optional<engine::Engine> previous;
  {
    auto slot = st.engine.lock();
    // Tested under the slot lock so that the check and the swap are one step; otherwise an older
    // load could pass the test and then overwrite a newer engine. With 4 settled, ticket 3 is
    // refused.
    if (st.engine_settled.load() > ticket) return false;
    previous = std::move(*slot);
    *slot = std::move(next);
    settle(st, ticket);
  }
  return true;
}

// Everything one load needs, copied in one hold of the settings lock, so that the choice, the
// file and the request number all belong to the same settings.
struct LoadPlan {
  uint64_t ticket = 0;
  std::string effective;
  std::string language;
  bool fast = false;
  bool accurate = false;
  // Filled only when the effective engine is "groq"; empty for the local models.
  std::string key, base_url, model;
  std::string routing_line;
};

LoadPlan plan_load(AppState& st) {
  // One reading serves both the engine choice and the fast flag, so the file loaded is the one the
  // choice was based on.
  const MachineInfo machine = current_machine();
  LoadPlan p;
  auto s = st.settings.lock();
  p.effective = effective_engine(*s, st.data_dir, machine);
  // Drawn while the settings lock is held, so number order matches the order in which settings
  // were read. fetch_add returns the old value: a counter at 4 gives ticket 5.
  p.ticket = st.engine_requests.fetch_add(1) + 1;
  if (s->engine == "auto") {
    p.routing_line = "engine 'auto' (lang '" + s->language + "') resolved to '" + p.effective + "'";
  } else if (p.effective != s->engine) {
    p.routing_line = "engine '" + s->engine + "' can't transcribe '" + s->language + "' — routing to '" + p.effective + "'";
  }
  p.language = s->language;
  p.fast = effective_whisper_fast(*s, machine);
  p.accurate = s->whisper_accuracy;
  if (p.effective == "groq") {
    p.key = s->groq_api_key;
    p.base_url = s->cloud_base_url;
    p.model = s->cloud_model;
  }
  return p;
}

// `parakeet` is moved from only when the Parakeet branch is reached and its folder exists;
// otherwise the caller's model is left untouched.
Result<engine::Engine> build(const AppState& st, const LoadPlan& p, std::optional<engine::Engine>& parakeet) {
  auto loader = current_loader();
  try {
    if (p.effective == "groq") return loader->groq(p.key, p.base_url, p.model);
    if (p.effective == "whisper") {
      const fs::path file = whisper_path(st.data_dir, p.language, p.fast, p.accurate);
      if (!path_exists(file)) return err("whisper model missing: " + file.string());
      return loader->whisper(file);
    }
    const fs::path dir = parakeet_dir(st.data_dir);
    if (!path_exists(dir)) return err("parakeet model missing: " + dir.string());
    if (parakeet) return std::move(*parakeet);
    return loader->parakeet(dir);
  } catch (const std::exception& e) {
    // Turning the exception into an error lets load_into still settle the ticket.
    return err("load " + p.effective + ": " + e.what());
  }
}

Status load_into(AppState& st, std::optional<engine::Engine> parakeet = std::nullopt) {
  LoadPlan p = plan_load(st);
  if (!p.routing_line.empty()) log_line(p.routing_line);
  auto built = build(st, p, parakeet);
  if (!built) {
    // A newer request that failed still outranks older loads: what it replaced stays.
    settle(st, p.ticket);
    return err(built.error());
  }
  if (!swap_in(st, p.ticket, std::move(*built))) {
    log_line("engine '" + p.effective + "' loaded after a newer choice took effect — dropped");
    // Losing to a newer request is reported as success, because the slot already reflects a later
    // choice.
    return {};
  }
  log_line("engine '" + p.effective + "' loaded");
  return {};
}

}  // namespace

void set_engine_loader(std::shared_ptr<EngineLoader> loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader = std::move(loader);
}

// --- the slot ----------------------------------------------------------------------

bool engine_ready(AppState& st, std::string_view engine) {
  const MachineInfo machine = current_machine();
  std::string language;
  bool fast = false, accurate = false;
  {
    auto s = st.settings.lock();
    // Needs no file test, so it answers under the lock; for the other engines the values are
    // copied and the disk is read after release.
    if (engine == "groq") return cloud_key_set(*s);
    language = s->language;
    fast = effective_whisper_fast(*s, machine);
    accurate = s->whisper_accuracy;
  }
  return model_present(st.data_dir, engine, language, fast, accurate);
}

Status load_active_engine(App& app, std::optional<engine::Engine> parakeet) {
  auto state = app.state();
  if (!state) return err("no engine can be loaded before the application state is registered");
  return load_into(*state, std::move(parakeet));
}

Result<engine::Engine> load_parakeet_engine(const fs::path& model_dir) {
  try {
    // Touches neither the slot nor the request numbers; the caller owns the model and may pass it
    // to load_active_engine.
    return current_loader()->parakeet(model_dir);
  } catch (const std::exception& e) {
    return err(std::string("load parakeet: ") + e.what());
  }
}

Result<bool> reroute_engine(App& app, const std::string& previous) {
  auto state = app.state();
  if (!state) return err("no engine can be loaded before the application state is registered");
  AppState& st = *state;

  std::string now;
  uint64_t ticket = 0;
  {
    const MachineInfo machine = current_machine();
    auto s = st.settings.lock();
    now = effective_engine(*s, st.data_dir, machine);
    ticket = st.engine_requests.fetch_add(1) + 1;
  }
  // engine_ready takes the settings lock itself, so it is called after the block above has
  // released it.
  const bool ready = engine_ready(st, now);

  // The Parakeet folder does not depend on language, so going from "de" to "fr" needs no reload.
  // An empty slot falls through to a normal load.
  if (now == "parakeet" && previous == "parakeet") {
    auto slot = st.engine.lock();
    if (slot->has_value()) {
      // Keeping the model settles the slot too: an older load still running must not replace it.
      settle(st, ticket);
      return ready;
    }
  }
  if (ready) {
    // load_into reads the settings again and draws a higher ticket of its own, so the one taken
    // above serves only the keeping and emptying paths.
    if (auto loaded = load_into(st); !loaded) return err(loaded.error());
    return true;
  }
  // Emptying follows the same ordering: if a newer request has settled the slot, its engine stays.
  // The answer is false either way, since it concerns the choice read here.
  swap_in(st, ticket, std::nullopt);
  return false;
}

}  // namespace lib
