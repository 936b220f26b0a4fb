// The engine slot: loading the effective engine, rerouting after a setting changed, and two
// loads racing. The loads go through a fake loader that counts them; the files are real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "lib/engine_choice.hpp"
#include "lib/engine_start.hpp"
#include "lib/startup.hpp"
#include "speech_model/onnx/runtime.hpp"
#include "support/app_harness.hpp"
#include "support/fake_engine_loader.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::AppHarness;
using testing_support::FakeLoaderScope;
using testing_support::slot_holds;
using testing_support::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Checks that the app's engine slot ends up with the engine the settings, the model files and the
// machine call for. A test writes settings into the app state and model files into a temporary
// directory, calls load_active_engine or reroute_engine, then reads the slot and the log lines.
// Loading goes to the slot on success and leaves it alone on failure, while rerouting may also
// empty it. The fixture installs a machine probe, a log sink and a fake loader that outlive a
// single call, so they are set before the test body and taken out after it. The state must be
// registered before settings are changed or the effective engine is asked for.
const lib::MachineInfo kFastMachine{8, {}};

// Before any thread exists, so that start-up's own choice of the library can be seen.
const bool kOrtVariableCleared = (::unsetenv("ORT_DYLIB_PATH"), true);

// Stands in for the system keychain during start-up, so that the run does not depend on a key
// stored on the machine.
class NoKeychain final : public config::SecretStore {
 public:
  // A success that wraps an empty optional: the store works and holds no key, which is different
  // from a read error.
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  // Reports success and keeps nothing, so a later read still finds no key.
  tindrelow::Status write(const std::string&) override { return {}; }
};

// Members are destroyed in reverse order: the fake loader goes before the harness, and the harness
// before the directory its state points to.
struct EngineSlot : ::testing::Test {
  TempDir data;
  AppHarness h;
  FakeLoaderScope loader;
  Strings lines;

  void SetUp() override {
    // Eight threads is above the limit of four for a slow machine, so the empty CPU readings do
    // not matter and the choice is the same on whatever machine runs the test.
    lib::set_machine_probe([] { return kFastMachine; });
    // The line is copied into a string because the view need not stay valid after the call.
    tindrelow::set_log_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink captures this fixture, so it has to go before the fixture does; a probe left in place
  // would also decide for later tests.
  void TearDown() override {
    tindrelow::set_log_sink({});
    lib::set_machine_probe({});
  }
  // Registers the state and loads nothing: the slot stays empty until the test calls a load or a
  // reroute.
  void start(const std::string& engine, const std::string& language, const std::string& key = "") {
    config::Settings s;
    s.engine = engine;
    s.language = language;
    s.groq_api_key = key;
    h.register_state(data.path(), s);
  }
  // "parakeet" makes the folder with its config.json, without which the folder does not count as a
  // model; another name becomes a file called exactly that. A failed ASSERT here returns from this
  // helper only, and the calling test goes on.
  void put(const std::string& name) {
    const fs::path models = data / "models";
    ASSERT_TRUE(tindrelow::create_dirs(models));
    if (name == "parakeet") {
      ASSERT_TRUE(tindrelow::create_dirs(models / lib::kParakeetDir));
      ASSERT_TRUE(tindrelow::write_file(models / lib::kParakeetDir / "config.json", "{}"));
    } else {
      ASSERT_TRUE(tindrelow::write_file(models / name, "lmgg"));
    }
  }
  template <class F>
  void change(F f) {
    // The guard ends with this function, so the settings are not locked during the load or reroute
    // that follows.
    auto s = h.state().settings.lock();
    f(*s);
  }
  // Uses the overload without a machine argument, which asks the installed probe. Called before a
  // change, it gives the previous choice that reroute_engine compares with.
  std::string effective() {
    auto s = h.state().settings.lock();
    return lib::effective_engine(*s, data.path());
  }
};

}  // namespace

TEST_F(EngineSlot, LoadsTheEffectiveEngineAndSaysHowItWasChosen) {
  // `file` is the one model on disk, or none when empty. `holds` is the slot in text form: engine
  // and file name for a local model, engine and key for the cloud.
  struct C {
    std::string engine, language, key, file;
    std::string holds;
    Strings lines;
  };
  // The routing line appears where the setting and the engine loaded differ. For "parakeet" with
  // "ja", Parakeet cannot serve the language and there is no key, so whisper is chosen, and a
  // language other than English takes ggml-base.bin.
  const std::vector<C> cases = {
      {"auto", "en", "", "parakeet", "parakeet:parakeet-tdt-0.6b-v3-int8",
       {"[tindrelow] engine 'auto' (lang 'en') resolved to 'parakeet'", "[tindrelow] engine 'parakeet' loaded"}},
      {"parakeet", "ja", "", "ggml-base.bin", "whisper:ggml-base.bin",
       {"[tindrelow] engine 'parakeet' can't transcribe 'ja' — routing to 'whisper'",
        "[tindrelow] engine 'whisper' loaded"}},
      {"whisper", "de", "", "ggml-base.bin", "whisper:ggml-base.bin", {"[tindrelow] engine 'whisper' loaded"}},
      {"groq", "de", "gsk_k", "", "groq:gsk_k||", {"[tindrelow] engine 'groq' loaded"}},
      // Any other word loads the Parakeet model under its own name.
      {"", "de", "", "parakeet", "parakeet:parakeet-tdt-0.6b-v3-int8", {"[tindrelow] engine '' loaded"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AppHarness app;
    config::Settings s;
    s.engine = c.engine;
    s.language = c.language;
    s.groq_api_key = c.key;
    app.register_state(dir.path(), s);
    if (!c.file.empty()) {
      // This also creates "models" for the whisper cases. The Parakeet folder stays without
      // config.json there, so it does not sway the choice.
      ASSERT_TRUE(tindrelow::create_dirs(dir / "models" / lib::kParakeetDir));
      ASSERT_TRUE(tindrelow::write_file(
          c.file == "parakeet" ? dir / "models" / lib::kParakeetDir / "config.json" : dir / "models" / c.file, "{}"));
    }
    // The whole list is compared below, so lines of earlier cases must go first.
    lines.clear();
    auto loaded = lib::load_active_engine(app.app);
    ASSERT_TRUE(loaded) << c.engine << "/" << c.language << ": " << loaded.error();
    EXPECT_EQ(slot_holds(app.state()), c.holds) << c.engine << "/" << c.language;
    EXPECT_EQ(lines, c.lines) << c.engine << "/" << c.language;
  }
}

TEST_F(EngineSlot, AFailedLoadKeepsTheEngineBefore) {
  start("whisper", "de");
  put("ggml-base.bin");
  ASSERT_TRUE(lib::load_active_engine(h.app));

  // The file went away since the choice was made; the Parakeet folder is not there at all.
  fs::remove(data / "models" / "ggml-base.bin");
  // "whisper" is an explicit choice, so the missing file does not send the load to another engine;
  // the error names the file.
  auto missing = lib::load_active_engine(h.app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "whisper model missing: " + (data / "models" / "ggml-base.bin").string());
  change([](auto& s) { s.engine = "parakeet"; });
  auto no_dir = lib::load_active_engine(h.app);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "parakeet model missing: " + (data / "models" / lib::kParakeetDir).string());

  put("parakeet");
  // The model is now on disk, so this failure comes from the loader, and its text must arrive
  // unchanged.
  loader->fail("parakeet", "load parakeet: inference error: bad model");
  auto broken = lib::load_active_engine(h.app);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "load parakeet: inference error: bad model");
  // Three failures later the slot still has the first engine, although its file is gone from disk.
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin");
}

TEST_F(EngineSlot, RealCloudLoaderRefusesABlankKey) {
  // Takes the fixture's fake out of the way, so that the refusal comes from the real loader.
  lib::set_engine_loader(nullptr);
  start("groq", "en", " \t ");
  auto r = lib::load_active_engine(h.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the cloud engine needs an API key — enter it in Settings");
  EXPECT_EQ(slot_holds(h.state()), "");
}

TEST_F(EngineSlot, RerouteKeepsParakeetAcrossItsLanguagesAndReloadsTheRest) {
  // With both models on disk, "auto" prefers Parakeet for French.
  start("auto", "fr");
  put("parakeet");
  put("ggml-base.bin");
  ASSERT_TRUE(lib::load_active_engine(h.app));
  ASSERT_EQ(loader->loads().size(), 1u);

  // fr -> de: Parakeet before and after, loaded: nothing is reloaded.
  std::string before = effective();
  change([](auto& s) { s.language = "de"; });
  auto kept = lib::reroute_engine(h.app, before);
  ASSERT_TRUE(kept);
  // The outer result says whether the reroute worked, the inner bool whether the chosen engine can
  // run.
  EXPECT_TRUE(*kept);
  change([](auto& s) { s.whisper_fast = true; });
  ASSERT_TRUE(lib::reroute_engine(h.app, "parakeet"));
  EXPECT_EQ(loader->loads(), Strings{"parakeet:parakeet-tdt-0.6b-v3-int8"});

  // An empty slot is filled even when Parakeet stays.
  h.state().engine.lock()->reset();
  ASSERT_TRUE(lib::reroute_engine(h.app, "parakeet"));
  EXPECT_EQ(loader->loads().size(), 2u);

  // de -> ja: whisper takes over; a ready whisper engine is reloaded on every change.
  change([](auto& s) { s.language = "ja"; });
  ASSERT_TRUE(lib::reroute_engine(h.app, "parakeet"));
  // Accuracy was already off, as the load of ggml-base.bin shows, so nothing differs here and
  // whisper is reloaded all the same.
  change([](auto& s) { s.whisper_accuracy = false; });
  ASSERT_TRUE(lib::reroute_engine(h.app, "whisper"));
  EXPECT_EQ(loader->loads(), (Strings{"parakeet:parakeet-tdt-0.6b-v3-int8", "parakeet:parakeet-tdt-0.6b-v3-int8",
                                      "whisper:ggml-base.bin", "whisper:ggml-base.bin"}));
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin");
}

TEST_F(EngineSlot, RerouteToAChoiceThatCannotRunEmptiesTheSlot) {
  start("whisper", "de");
  put("ggml-base.bin");
  ASSERT_TRUE(lib::load_active_engine(h.app));

  change([](auto& s) { s.engine = "groq"; });  // no key
  // Unlike a failed load, this empties the slot: whisper must not go on serving when the settings
  // say groq. It counts as a success with the answer false.
  auto r = lib::reroute_engine(h.app, "whisper");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slot_holds(h.state()), "");
  EXPECT_FALSE(lib::engine_ready(h.state(), "groq"));

  // A reload that fails after readiness said yes is the reroute's error.
  change([](auto& s) { s.engine = "whisper"; });
  // ggml-base.bin is still on disk, so readiness passes and the failure comes only in the loader.
  loader->fail("whisper", "load model: failed to initialize whisper context");
  auto failed = lib::reroute_engine(h.app, "groq");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "load model: failed to initialize whisper context");
}

// A slow load of an older choice ends after a newer request settled the slot: the newer one
// stays, whatever it did (swapped an engine in, emptied the slot, or failed and kept the engine).
TEST_F(EngineSlot, ANewerRequestWinsOverASlowerOlderLoad) {
  struct C {
    const char* newer;
    std::string holds;
  };
  const std::vector<C> cases = {
      {"loads the cloud engine", "groq:gsk_k||"},
      {"reroutes to a choice that cannot run", ""},
      {"fails to load", "parakeet:parakeet-tdt-0.6b-v3-int8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AppHarness app;
    FakeLoaderScope fake;
    config::Settings s;
    s.engine = "parakeet";
    s.language = "de";
    app.register_state(dir.path(), s);
    ASSERT_TRUE(tindrelow::create_dirs(dir / "models" / lib::kParakeetDir));
    ASSERT_TRUE(tindrelow::write_file(dir / "models" / lib::kParakeetDir / "config.json", "{}"));
    ASSERT_TRUE(tindrelow::write_file(dir / "models" / "ggml-base.bin", "lmgg"));
    // Gives the slot an engine to fall back on, which the "fails to load" case expects to find at
    // the end.
    ASSERT_TRUE(lib::load_active_engine(app.app));  // what was there before both

    app.state().settings.lock()->engine = "whisper";
    // Set before the thread starts, or the older load could run through without stopping.
    fake->gate("whisper");
    tindrelow::Status older;
    std::thread slow([&] { older = lib::load_active_engine(app.app); });
    // Without this wait the newer request could start first and the order under test would be
    // reversed.
    fake->wait_at_gate();

    const std::string newer = c.newer;
    if (newer == "loads the cloud engine") {
      {
        // The inner block drops the lock before the load below.
        auto st = app.state().settings.lock();
        st->engine = "groq";
        st->groq_api_key = "gsk_k";
      }
      ASSERT_TRUE(lib::load_active_engine(app.app));
    } else if (newer == "reroutes to a choice that cannot run") {
      app.state().settings.lock()->engine = "groq";
      auto r = lib::reroute_engine(app.app, "whisper");
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      app.state().settings.lock()->engine = "parakeet";
      fake->fail("parakeet", "load parakeet: inference error: broken");
      EXPECT_FALSE(lib::load_active_engine(app.app));
    }
    // The slow thread is held at the gate, so it cannot be adding a line at this moment.
    lines.clear();
    fake->open();
    // `older` and `lines` have no lock of their own; the join makes the other thread's writes
    // visible here.
    slow.join();
    // A dropped load is not an error to its caller; only the log tells that its engine was not
    // used.
    EXPECT_TRUE(older) << c.newer << ": the older load itself worked";
    EXPECT_EQ(slot_holds(app.state()), c.holds) << c.newer;
    EXPECT_EQ(lines, Strings{"[tindrelow] engine 'whisper' loaded after a newer choice took effect — dropped"})
        << c.newer;
  }
}

// Start-up names the shipped ONNX Runtime to the loader before it loads the engine of the
// settings file, and that engine is in the slot when setup ends.
TEST_F(EngineSlot, StartUpLoadsTheEffectiveEngineAfterPointingAtTheShippedRuntime) {
  ASSERT_TRUE(kOrtVariableCleared);
  // Must be in place before setup_app runs.
  config::set_default_store(std::make_unique<NoKeychain>());
  h.desk.data_dir = data.path();
  const fs::path shipped = data / "resources" / lib::kBundledOrtLibrary;
  ASSERT_TRUE(tindrelow::create_dirs(shipped.parent_path()));
  ASSERT_TRUE(tindrelow::write_file(shipped, ""));
  // start() is not used here: the engine and language have to come from the settings file by way
  // of setup_app.
  ASSERT_TRUE(tindrelow::write_file(data / "settings.json", R"({"engine":"whisper","language":"de"})"));
  put("ggml-base.bin");

  ASSERT_TRUE(lib::setup_app(h.app));
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin");
  EXPECT_EQ(speech_model::onnx::runtime_library_path(), shipped.string());
  const Strings expected{"[tindrelow] ORT_DYLIB_PATH -> " + shipped.string(), "[tindrelow] engine 'whisper' loaded"};
  // Start-up may log other lines before and after, so the test looks for the first expected line
  // and wants the second right behind it.
  auto first = std::find(lines.begin(), lines.end(), expected[0]);
  ASSERT_NE(first, lines.end());
  ASSERT_NE(first + 1, lines.end());
  EXPECT_EQ(*(first + 1), expected[1]);
  speech_model::onnx::use_shipped_library("");
}
