// The download_model command end to end: the page's call, the transfer from a stand-in for the
// model hub on the loopback interface (or a mirror's archive), the checks, and the real engine
// loading what arrived (the generated fixture models, through the ONNX Runtime copy that ships
// beside the program).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "download/fixtures.hpp"
#include "lib/downloads.hpp"
#include "lib/engine_choice.hpp"
#include "lib/engine_start.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using download_fixtures::HubStandIn;
using download_fixtures::listing;
using download_fixtures::LoopbackServer;
using download_fixtures::make_tar_gz;
using download_fixtures::TarEntry;
using testing_support::AppHarness;
using testing_support::call;
using testing_support::TempDir;

namespace {

// Before any thread exists: the program's own copy of ONNX Runtime is what must load.
const bool kOrtVariableCleared = (::unsetenv("ORT_DYLIB_PATH"), true);

const fs::path kBuild = TINDRELOW_BINARY_DIR;
const fs::path kParakeetFixture = kBuild / "fixtures" / "onnx" / "parakeet";
const fs::path kTinyWhisper = kBuild / "fixtures" / "whisper" / "tiny.bin";
const std::string kParakeetPath = "/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/";


std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    static const char* digits = "0123456789abcdef";
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// The fixture model folder as the model host publishes it, with `vocab` in place of its vocabulary
// when given.
std::string parakeet_archive(const std::string& vocab = "") {
  const std::string root = lib::kParakeetDir;
  std::vector<TarEntry> entries{download_fixtures::dir(root + "/")};
  for (const auto& e : fs::directory_iterator(kParakeetFixture)) {
    const std::string name = e.path().filename().string();
    std::string data = *tindrelow::read_file(e.path());
    if (name == "vocab.txt" && !vocab.empty()) data = vocab;
    entries.push_back(download_fixtures::file(root + "/" + name, data));
  }
  return make_tar_gz(entries);
}

std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.1728f * static_cast<float>(i));
  return s;
}

struct DownloadModel : ::testing::Test {
  LoopbackServer server;  // a mirror with the archive, and the hub's whisper file
  HubStandIn hub;         // the hub's Parakeet files
  TempDir data;
  AppHarness h;
  std::string archive;  // what the mirror serves
  std::string whisper;  // what the model hub serves for ggml-tiny.en.bin
  fs::path models = data / "app" / "models";

  void SetUp() override {
    ASSERT_TRUE(kOrtVariableCleared);
    server.http().Get("/mirror/parakeet-v3-int8.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/gzip");
    });
    server.http().Get("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin",
                      [this](const httplib::Request&, httplib::Response& res) {
                        if (whisper.empty()) {
                          res.status = 404;
                          res.set_content("Entry not found", "text/plain");
                          return;
                        }
                        res.set_content(whisper, "application/octet-stream");
                      });
    for (const auto& e : fs::directory_iterator(kParakeetFixture)) {
      const std::string name = e.path().filename().string();
      hub.publish(kParakeetPath + name, *tindrelow::read_file(e.path()), name.ends_with(".onnx"));
    }
    lib::ModelSources sources = lib::ModelSources::published();
    sources.hub = hub.origin();
    sources.transfer.stall_limit = std::chrono::seconds(2);
    sources.transfer.ca_file = download_fixtures::ca_file();
    whisper = *tindrelow::read_file(kTinyWhisper);
    sources.whisper_sha1[lib::kWhisperTinyEn] = sha1_hex(whisper);
    lib::override_model_sources_for_tests(sources);

    // The shipped copy, where the program's resource folder would hold it.
    h.desk.data_dir = data / "desk";
    const fs::path shipped = h.desk.data_dir / "resources" / lib::kBundledOrtLibrary;
    ASSERT_TRUE(tindrelow::create_dirs(shipped.parent_path()));
    fs::create_symlink(kBuild / lib::kBundledOrtLibrary, shipped);
  }
  void TearDown() override { lib::override_model_sources_for_tests(std::nullopt); }

  void use_sources(const std::function<void(lib::ModelSources&)>& change) {
    lib::ModelSources s = lib::model_sources();
    change(s);
    lib::override_model_sources_for_tests(s);
  }
  // The whisper file from `server` as the hub, the Parakeet model as the mirror's archive.
  void use_server() {
    use_sources([this](lib::ModelSources& s) {
      s.hub = server.url("/");
      s.parakeet_archive_host = server.url("/mirror/");
    });
  }

  void start(const std::string& engine, const std::string& language, bool fast = false) {
    config::Settings s;
    s.engine = engine;
    s.language = language;
    s.whisper_fast = fast;
    h.register_state(data / "app", s);
    lib::point_ort_at_bundled_dylib(h.app);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(h.desk.mu);
    return h.desk.events;
  }
  std::string download() { return call(lib::command_table(), h.app, "download_model", "{}", std::chrono::seconds(60)); }
};

}  // namespace

TEST_F(DownloadModel, AMirrorsArchiveUnpacksAndTheParakeetEngineLoads) {
  use_server();
  archive = parakeet_archive();
  start("parakeet", "de");
  EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":false,"loaded":false})");

  EXPECT_EQ(download(), R"("downloaded")");
  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), (std::pair<std::string, std::string>{"tindrelow://state", R"({"detail":"parakeet","state":"downloading"})"}));
  EXPECT_EQ(ev.back(), (std::pair<std::string, std::string>{"tindrelow://state", R"({"detail":"model ready","state":"idle"})"}));
  for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].first, "tindrelow://download-progress");
  auto last = *tindrelow::parse_strict(ev[ev.size() - 2].second);
  EXPECT_EQ(last["pct"], 100);

  EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":true,"loaded":true})");
  {
    auto slot = h.state().engine.lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->kind(), engine::Engine::Kind::Parakeet);
    auto text = (*slot)->transcribe(tone(16000), "de");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello, world. how are you?");
  }

  // Present already: loaded again, no state event, nothing fetched.
  const size_t before = events().size();
  EXPECT_EQ(download(), R"("already downloaded")");
  EXPECT_EQ(events().size(), before);
}

TEST_F(DownloadModel, WhisperFileIsFetchedCheckedAndLoaded) {
  use_server();
  start("whisper", "en", /*fast=*/true);

  const std::string model = whisper;
  whisper.clear();  // the hub answers 404
  EXPECT_EQ(download(), "ERR:http status: 404");
  EXPECT_EQ(events().back().second, R"({"detail":"whisper","state":"downloading"})") << "no success after a failure";
  EXPECT_FALSE(h.state().engine.lock()->has_value());

  whisper = model;
  EXPECT_EQ(download(), R"("downloaded")");
  EXPECT_EQ(*tindrelow::read_file(models / "ggml-tiny.en.bin"), model);
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.part"));
  auto slot = h.state().engine.lock();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->kind(), engine::Engine::Kind::Whisper);
}

TEST_F(DownloadModel, RefusalsAndALoadThatFailsAfterTheTransfer) {
  EXPECT_EQ(download().rfind("ERR:state not managed", 0), 0u);

  start("groq", "en");
  EXPECT_EQ(download(), "ERR:groq has no model to download — enter your API key in Settings");
  EXPECT_FALSE(fs::exists(data / "app" / "models")) << "nothing is created";
  EXPECT_TRUE(events().empty());

  // The mirror's archive arrives whole, but its vocabulary has no blank token: the model stays on
  // disk, as an archive's always did.
  use_server();
  h.state().settings.lock()->engine = "parakeet";
  archive = parakeet_archive("\xE2\x96\x81hello 0\n");
  auto answer = download();
  EXPECT_EQ(answer.rfind("ERR:load parakeet: ", 0), 0u) << answer;
  EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":true,"loaded":false})");
}

TEST_F(DownloadModel, ASecondDownloadWhileOneRunsIsRefused) {
  use_server();
  std::atomic<bool> asked{false};
  server.http().Get("/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [&](size_t, size_t, httplib::DataSink& sink) {
      sink.write("lmgg", 4);
      asked = true;
      server.hold(std::chrono::seconds(30));
      return false;
    });
  });
  start("whisper", "en");
  lib::ModelSources patient = lib::model_sources();
  patient.transfer.stall_limit = std::chrono::seconds(60);  // the held transfer must outlast the second call
  lib::override_model_sources_for_tests(patient);

  auto [tx, rx] = tindrelow::channel<std::string>();
  lib::Call first;
  first.name = "download_model";
  first.window = "main";
  first.responder = lib::Responder([tx = tx](lib::Answer a) { tx.send(a.ok ? a.json : "ERR:" + a.error); });
  ASSERT_TRUE(lib::command_table().dispatch(h.app, std::move(first)));
  for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);

  // The dispatcher does not wait: this call is served while the first one is still running.
  EXPECT_EQ(download(), "ERR:a model download is already running — wait for it to finish");
  server.release();
  auto ended = rx.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->rfind("ERR:", 0), 0u) << "the connection closed half-way: " << *ended;
  EXPECT_FALSE(fs::exists(data / "app" / "models" / "ggml-base.en.bin"));
}

TEST_F(DownloadModel, ParakeetFromTheHubLoadsAndNothingElseStays) {
  start("parakeet", "de");
  EXPECT_EQ(download(), R"("downloaded")");
  EXPECT_EQ(listing(models), std::vector<std::string>{lib::kParakeetDir}) << "no staging folder stays";
  EXPECT_EQ(listing(models / lib::kParakeetDir),
            (std::vector<std::string>{"config.json", "decoder_joint-model.int8.onnx", "encoder-model.int8.onnx",
                                      "nemo128.onnx", "vocab.txt"}));
  EXPECT_EQ(hub.hub_requests().size(), 10u) << "a size request and a download for each of the five files";

  auto ev = events();
  ASSERT_GE(ev.size(), 7u) << "downloading, the end of each of the five files, model ready";
  EXPECT_EQ(ev.front().second, R"({"detail":"parakeet","state":"downloading"})");
  EXPECT_EQ(ev.back().second, R"({"detail":"model ready","state":"idle"})");
  EXPECT_EQ((*tindrelow::parse_strict(ev[ev.size() - 2].second))["pct"], 100);

  EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":true,"loaded":true})");
  auto slot = h.state().engine.lock();
  ASSERT_TRUE(slot->has_value());
  auto text = (*slot)->transcribe(tone(16000), "de");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Hello, world. how are you?");
}

TEST_F(DownloadModel, AParakeetModelThatIsNotWholeOrDoesNotLoadIsNeverPutInPlace) {
  using Fault = HubStandIn::Fault;
  struct C {
    const char* name;
    const char* file;
    Fault fault;
    std::string vocab;   // replaces the published vocabulary when set
    std::string answer;  // the start of the command's error
  };
  const std::vector<C> cases = {
      {"a file cut short", "encoder-model.int8.onnx", Fault::CutShort, "", "ERR:encoder-model.int8.onnx: "},
      {"404 on one file", "decoder_joint-model.int8.onnx", Fault::NotFound, "", "ERR:decoder_joint-model.int8.onnx: http status: 404"},
      {"a model that fails to load", "vocab.txt", Fault::None, "\xE2\x96\x81hello 0\n",
       "ERR:load parakeet: Missing <blk> token in vocabulary"},
  };
  start("parakeet", "de");
  for (const auto& c : cases) {
    const std::string published = *tindrelow::read_file(kParakeetFixture / c.file);
    hub.fault(kParakeetPath + c.file, c.fault);
    if (!c.vocab.empty()) hub.publish(kParakeetPath + c.file, c.vocab, false);
    auto answer = download();
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.name << ": " << answer;
    EXPECT_TRUE(listing(models).empty()) << c.name << ": no model folder and no staging folder";
    EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":false,"loaded":false})")
        << c.name;
    hub.publish(kParakeetPath + c.file, published, std::string(c.file).ends_with(".onnx"));
  }
  EXPECT_EQ(download(), R"("downloaded")") << "the same folder once the hub serves the model whole";
}

TEST_F(DownloadModel, AKillInTheMiddleLeavesNoModelAndTheNextDownloadClearsUp) {
  start("parakeet", "de");
  hub.fault(kParakeetPath + "encoder-model.int8.onnx", HubStandIn::Fault::Hold);
  lib::ModelSources patient = lib::model_sources();
  patient.transfer.stall_limit = std::chrono::seconds(120);  // only the kill ends the child's download
  const fs::path app_dir = data / "app";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto slot = lib::DownloadSlot::try_acquire();
    auto r = lib::download_model_files(*slot, {}, app_dir, "parakeet", "de", false, false, patient);
    ::_exit(r ? 0 : 1);
  }
  // Wait until half of the encoder sits in the child's staging folder, then kill it.
  auto staging_dirs = [&] {
    std::vector<fs::path> out;
    for (const auto& name : listing(models))
      if (name.starts_with(std::string(".") + lib::kParakeetDir + ".staging-")) out.push_back(models / name);
    return out;
  };
  bool half_way = false;
  for (int i = 0; i < 6000 && !half_way; ++i) {
    for (const auto& d : staging_dirs()) {
      std::error_code ec;
      if (hub.holding() && fs::file_size(d / "encoder-model.int8.onnx", ec) > 0 && !ec) half_way = true;
    }
    if (!half_way) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(half_way) << "the child never got half-way";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(models / lib::kParakeetDir)) << "a killed download leaves no model";
  EXPECT_EQ(staging_dirs().size(), 1u) << "but its staging folder";

  hub.fault(kParakeetPath + "encoder-model.int8.onnx", HubStandIn::Fault::None);
  hub.store.release();
  EXPECT_EQ(download(), R"("downloaded")");
  EXPECT_EQ(listing(models), std::vector<std::string>{lib::kParakeetDir}) << "the next download cleared it";
  EXPECT_EQ(call(h.app, "model_status"), R"({"effective":"parakeet","engine":"parakeet","exists":true,"loaded":true})");
}
