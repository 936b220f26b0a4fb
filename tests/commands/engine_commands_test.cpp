// The engine's setting commands through the dispatcher: exact JSON answers, what is stored (the
// settings file and the keychain), and what happens to the engine slot. Engines come from a
// fake loader that records the loads; model files are real files in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "config/keychain.hpp"
#include "lib/engine_choice.hpp"
#include "support/app_harness.hpp"
#include "support/fake_engine_loader.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::AppHarness;
using testing_support::call;
using testing_support::FakeLoaderScope;
using testing_support::slot_holds;
using testing_support::TempDir;
using Strings = std::vector<std::string>;

namespace {

// Keeps the secret in a string the fixture also holds, so a test can read what the program wrote
// after the store itself has been handed to config. Only the pointer is shared, so the fixture's
// copy sees each write at once.
class MemoryStore final : public config::SecretStore {
 public:
  explicit MemoryStore(std::shared_ptr<std::string> secret) : secret_(std::move(secret)) {}
  // An empty string counts as no entry: the read succeeds and holds nullopt, it is not an error. A
  // key cleared by writing "" therefore looks the same to the reader as a key that was never
  // stored.
  tindrelow::Result<std::optional<std::string>> read() override {
    if (secret_->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{*secret_};
  }
  tindrelow::Status write(const std::string& s) override {
    *secret_ = s;
    return {};
  }

 private:
  std::shared_ptr<std::string> secret_;
};

constexpr const char* kParakeet = "parakeet:parakeet-tdt-0.6b-v3-int8";

// data is declared first and so destroyed last: the folder object outlives the harness that works
// in it.
struct EngineCommands : ::testing::Test {
  TempDir data;
  AppHarness h;
  FakeLoaderScope loader;
  std::shared_ptr<std::string> keychain = std::make_shared<std::string>();

  // Each test gets an empty keychain of its own and a fixed machine description, so the engine
  // choice does not depend on the computer running the tests.
  void SetUp() override {
    config::set_default_store(std::make_unique<MemoryStore>(keychain));
    lib::set_machine_probe([] { return lib::MachineInfo{8, {}}; });
  }
  // The probe is set outside the fixture and would outlast the test, so an empty function takes
  // the place of the fixed answer.
  void TearDown() override { lib::set_machine_probe({}); }

  // Fills only the record in memory; the key does not pass through the keychain. A test that needs
  // an engine in the slot beforehand calls load_active_engine itself, after put.
  void start(const std::string& engine, const std::string& language, const std::string& key = "") {
    config::Settings s;
    s.engine = engine;
    s.language = language;
    s.groq_api_key = key;
    h.register_state(data.path(), s);
  }
  // "parakeet" is short for config.json in the parakeet folder; another name is a file directly
  // under models. The content can be a bare "{}" because the fake loader stands in for the real
  // engines.
  void put(const std::string& name) {
    const fs::path models = data / "models";
    ASSERT_TRUE(tindrelow::create_dirs(models / lib::kParakeetDir));
    ASSERT_TRUE(tindrelow::write_file(
        name == "parakeet" ? models / lib::kParakeetDir / "config.json" : models / name, "{}"));
  }
  std::string run(const std::string& name, const std::string& args = "{}") { return call(h.app, name, args); }
  config::Settings settings() { return h.state().settings.snapshot(); }
  // The settings file as it was last written.
  tindrelow::Json file() { return *tindrelow::parse_strict(*tindrelow::read_file(data / "settings.json")); }
};

}  // namespace

TEST_F(EngineCommands, StatusAndDefaults) {
  EXPECT_EQ(run("model_status").rfind("ERR:state not managed", 0), 0u);
  EXPECT_EQ(run("set_engine", R"({"engine":"whisper"})").rfind("ERR:state not managed", 0), 0u);
  start("auto", "en");
  // "effective" follows from engine and language even with no model on disk: "auto" with "en"
  // gives parakeet, and "exists" then speaks of that engine's model.
  EXPECT_EQ(run("model_status"), R"({"effective":"parakeet","engine":"auto","exists":false,"loaded":false})");
  EXPECT_EQ(run("cloud_defaults", R"({"ignored":1})"),
            R"({"baseUrl":"https://api.groq.com/openai/v1","model":"whisper-large-v3"})");

  // "loaded" says only that some engine is in the slot.
  put("parakeet");
  ASSERT_TRUE(lib::load_active_engine(h.app));
  // The language is changed in the record directly, not through set_language, so nothing is
  // rerouted: parakeet stays in the slot while "ja" already makes whisper the effective engine,
  // whose file is missing.
  h.state().settings.lock()->language = "ja";
  EXPECT_EQ(run("model_status"), R"({"effective":"whisper","engine":"auto","exists":false,"loaded":true})");
}

// The stored engine and the effective one may differ: "parakeet" is kept as chosen, while "ja" is
// served by whisper. The same call is repeated with the model file absent, present and failing to
// load. The last call shows that names are compared by case: "Whisper" is not "whisper", so
// "exists" is false although ggml-base.bin is there, and the slot is emptied.
TEST_F(EngineCommands, SetEngineParakeetForALanguageItDoesNotServe) {
  start("auto", "ja");
  // No whisper file for "ja": the record changes, nothing can run.
  EXPECT_EQ(run("set_engine", R"({"engine":"parakeet"})"),
            R"({"effective":"whisper","engine":"parakeet","exists":false,"loaded":false})");
  EXPECT_EQ(settings().engine, "parakeet");
  EXPECT_EQ(file()["engine"], "parakeet");
  EXPECT_EQ(slot_holds(h.state()), "");

  // Choosing the engine already stored is not skipped: the repeated call finds the new file and
  // loads it.
  put("ggml-base.bin");
  EXPECT_EQ(run("set_engine", R"({"engine":"parakeet"})"),
            R"({"effective":"whisper","engine":"parakeet","exists":true,"loaded":true})");
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin");

  // The expected error also shows that set_engine loads again although the same whisper file is
  // already in the slot. The old engine may be let go only once the new one has loaded.
  loader->fail("whisper", "load model: failed to initialize whisper context");
  EXPECT_EQ(run("set_engine", R"({"engine":"parakeet"})"), "ERR:load model: failed to initialize whisper context");
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin") << "the engine before keeps serving";

  // Any text is stored and decides by itself.
  EXPECT_EQ(run("set_engine", R"({"engine":"Whisper"})"),
            R"({"effective":"Whisper","engine":"Whisper","exists":false,"loaded":false})");
}

// While parakeet is effective, "exists" is about its model, so the whisper setters answer true
// with no whisper file in the folder. Their values are still stored, for when whisper takes over.
TEST_F(EngineCommands, ParakeetStaysLoadedAcrossItsLanguagesAndWhisperSizes) {
  start("auto", "fr");
  put("parakeet");
  ASSERT_TRUE(lib::load_active_engine(h.app));
  EXPECT_EQ(run("set_language", R"({"language":"de"})"), R"({"exists":true})");
  EXPECT_EQ(run("set_whisper_fast", R"({"fast":true})"), R"({"exists":true})");
  EXPECT_EQ(run("set_whisper_accuracy", R"({"accurate":true})"), R"({"exists":true})");
  // The single entry is the explicit load above; the three setters add none.
  EXPECT_EQ(loader->loads(), Strings{kParakeet}) << "no reload";
  auto s = settings();
  EXPECT_EQ(s.language, "de");
  EXPECT_TRUE(s.whisper_fast);
  EXPECT_TRUE(s.whisper_accuracy);
  EXPECT_EQ(file()["language"], "de");
  EXPECT_EQ(file()["whisper_fast"], true);
}

// The accuracy setting changes which whisper file is wanted. With true it is no longer
// ggml-base.bin, and since the wanted file is missing the slot is emptied; a load that fails, by
// contrast, leaves the old engine in place. Going back to false loads ggml-base.bin again.
TEST_F(EngineCommands, AMissingWhisperFileEmptiesTheSlot) {
  start("whisper", "de");
  put("ggml-base.bin");
  ASSERT_TRUE(lib::load_active_engine(h.app));
  EXPECT_EQ(run("set_whisper_accuracy", R"({"accurate":true})"), R"({"exists":false})");
  EXPECT_EQ(run("model_status"), R"({"effective":"whisper","engine":"whisper","exists":false,"loaded":false})");
  EXPECT_EQ(run("set_whisper_accuracy", R"({"accurate":false})"), R"({"exists":true})");
  EXPECT_EQ(slot_holds(h.state()), "whisper:ggml-base.bin");
}

TEST_F(EngineCommands, CloudKeyIsTrimmedAndKeptInTheKeychain) {
  start("groq", "en");
  EXPECT_EQ(run("set_groq_key", R"({"key":"  gsk_abc\n"})"), R"({"exists":true})");
  EXPECT_EQ(settings().groq_api_key, "gsk_abc");
  EXPECT_EQ(*keychain, "gsk_abc");
  // The result is dereferenced, so the command must also have written the settings file, just
  // without the key.
  EXPECT_EQ(tindrelow::read_file(data / "settings.json")->find("gsk_abc"), std::string::npos)
      << "the key never reaches the settings file";
  // The loader's text for the cloud engine is key, base URL and model, parted by "|"; the last two
  // are empty here.
  EXPECT_EQ(slot_holds(h.state()), "groq:gsk_abc||");

  EXPECT_EQ(run("set_groq_key", R"({"key":" \u2003\t"})"), R"({"exists":false})");
  EXPECT_EQ(settings().groq_api_key, "");
  EXPECT_EQ(*keychain, "");
  EXPECT_EQ(slot_holds(h.state()), "");
}

TEST_F(EngineCommands, CloudEndpointIsTrimmedAndTakesEffectAtOnce) {
  start("groq", "en", "gsk_abc");
  EXPECT_EQ(run("set_cloud_endpoint", R"({"baseUrl":"  https://cloud.example/openai/v1 \n","model":"  "})"), "null");
  EXPECT_EQ(settings().cloud_base_url, "https://cloud.example/openai/v1");
  EXPECT_EQ(settings().cloud_model, "");
  EXPECT_EQ(file()["cloud_base_url"], "https://cloud.example/openai/v1");
  EXPECT_EQ(slot_holds(h.state()), "groq:gsk_abc|https://cloud.example/openai/v1|");

  // Plain HTTP only to this computer.
  for (const char* ok : {"http://127.0.0.1:8080/v1", "http://localhost:11434/v1", "http://[::1]/v1",
                         "HTTPS://Cloud.Example/v1", ""}) {
    // An accepted URL is stored as typed, capitals included. The empty one comes last on purpose:
    // the checks below expect the record to end with base URL "" and model "m".
    EXPECT_EQ(run("set_cloud_endpoint", tindrelow::to_compact(tindrelow::Json{{"baseUrl", ok}, {"model", "m"}})),
              "null")
        << ok;
    EXPECT_EQ(settings().cloud_base_url, ok);
  }
  EXPECT_EQ(loader->loads().back(), "groq:gsk_abc||m");

  const size_t loads = loader->loads().size();
  struct Refused {
    const char* url;
    const char* says;
  };
  const Refused refused[] = {
      {"http://cloud.example/v1", "would send the API key unencrypted"},
      {"http://127.0.0.1@cloud.example/v1", "would send the API key unencrypted"},  // the host is cloud.example
      {"http://127.0.0.1.cloud.example/v1", "would send the API key unencrypted"},
      {"ftp://cloud.example/v1", "must start with https://"},
      {"cloud.example/v1", "must start with https://"},
      {"https://cloud example/v1", "is not a valid URL"},
  };
  for (const auto& r : refused) {
    // Each refused URL comes with model "x", which must not be stored either: the two values are
    // taken together or not at all.
    auto answer = run("set_cloud_endpoint", tindrelow::to_compact(tindrelow::Json{{"baseUrl", r.url}, {"model", "x"}}));
    EXPECT_EQ(answer.rfind("ERR:the cloud base URL \"", 0), 0u) << r.url << ": " << answer;
    EXPECT_NE(answer.find(r.says), std::string::npos) << r.url << ": " << answer;
    EXPECT_EQ(settings().cloud_base_url, "") << r.url << ": nothing is stored";
    EXPECT_EQ(settings().cloud_model, "m") << r.url;
  }
  EXPECT_EQ(loader->loads().size(), loads);
}

// A settings folder that cannot take the file: every setter fails with the save error, the new
// value is held in memory (model_status shows it) and nothing is rerouted.
TEST_F(EngineCommands, AFailedSaveKeepsTheNewValueInMemory) {
  // Parakeet is loaded for "de", so a reroute after "ja" or "groq" would show up as a change in
  // the loads or in the slot.
  start("auto", "de");
  put("parakeet");
  ASSERT_TRUE(lib::load_active_engine(h.app));
  ASSERT_TRUE(tindrelow::create_dirs(data / "settings.json.tmp"));  // the temporary file cannot be made

  struct C {
    const char* command;
    const char* args;
    std::function<bool(const config::Settings&)> stored;
  };
  // The cases share one state and their values pile up. set_engine has to stay last and
  // set_groq_key before it, because the final model_status expects groq as the engine with a key
  // in memory.
  const std::vector<C> cases = {
      {"set_language", R"({"language":"ja"})", [](auto& s) { return s.language == "ja"; }},
      {"set_whisper_fast", R"({"fast":true})", [](auto& s) { return s.whisper_fast; }},
      {"set_whisper_accuracy", R"({"accurate":true})", [](auto& s) { return s.whisper_accuracy; }},
      {"set_groq_key", R"({"key":"gsk_new"})", [](auto& s) { return s.groq_api_key == "gsk_new"; }},
      {"set_cloud_endpoint", R"({"baseUrl":"https://x.example","model":"m"})",
       [](auto& s) { return s.cloud_base_url == "https://x.example" && s.cloud_model == "m"; }},
      {"set_engine", R"({"engine":"groq"})", [](auto& s) { return s.engine == "groq"; }},
  };
  for (const auto& c : cases) {
    auto answer = run(c.command, c.args);
    EXPECT_EQ(answer.rfind("ERR:", 0), 0u) << c.command << ": " << answer;
    EXPECT_NE(answer.find("(os error 21)"), std::string::npos) << c.command << ": " << answer;
    EXPECT_TRUE(c.stored(settings())) << c.command;
  }
  // "exists" is true because of the unsaved key, and "loaded" because parakeet is still in the
  // slot.
  EXPECT_EQ(run("model_status"), R"({"effective":"groq","engine":"groq","exists":true,"loaded":true})");
  EXPECT_EQ(loader->loads(), Strings{kParakeet}) << "nothing was rerouted";
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}
