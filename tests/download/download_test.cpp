#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "download/fixtures.hpp"
#include "lib/downloads.hpp"
#include "lib/engine_choice.hpp"
#include "lib/http_body.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using download_fixtures::dir;
using download_fixtures::file;
using download_fixtures::listing;
using download_fixtures::LoopbackServer;
using download_fixtures::make_tar_gz;
using download_fixtures::TarEntry;
using testing_support::TempDir;

namespace {

constexpr const char* kModel = "parakeet-tdt-0.6b-v3-int8";

// Every event the download sent, with what the destination looked like at that moment.
struct Recorder {
  struct Event {
    std::string name, payload;
    bool part_exists = false, dest_exists = false;
  };
  fs::path part, dest;
  std::mutex mu;
  std::vector<Event> events;

  lib::EmitFn fn() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mu);
      std::error_code ec;
      events.push_back({std::string(name), std::move(payload), !part.empty() && fs::exists(part, ec),
                        !dest.empty() && fs::exists(dest, ec)});
    };
  }
  std::vector<tindrelow::Json> payloads() {
    std::lock_guard lock(mu);
    std::vector<tindrelow::Json> out;
    for (const auto& e : events) out.push_back(*tindrelow::parse_strict(e.payload));
    return out;
  }
};

// A whisper model as far as the download can tell: the GGML magic and then noise.
std::string fake_ggml(size_t size, unsigned seed = 7) {
  std::string s = "lmgg";
  std::mt19937 rng(seed);
  while (s.size() < size) s.push_back(static_cast<char>(rng() & 0xff));
  return s;
}

std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

lib::ExpectedFile whisper_file(std::optional<std::string> sha1 = std::nullopt) {
  lib::ExpectedFile e;
  e.magic = "lmgg";
  e.what = "whisper model";
  e.sha1_hex = std::move(sha1);
  return e;
}

lib::TransferOptions quick_transfer() {
  lib::TransferOptions t;
  t.stall_limit = std::chrono::seconds(1);
  t.max_unpacked_bytes = 1 << 20;
  t.ca_file = download_fixtures::ca_file();
  return t;
}


// A reader that hands out scripted chunks, with a clock the test moves.
struct ScriptedReader : lib::ByteReader {
  std::vector<std::optional<size_t>> chunks;  // nullopt: a read error
  size_t next = 0;
  tindrelow::Result<size_t> read(std::span<char> buffer) override {
    if (next >= chunks.size()) return size_t{0};
    auto c = chunks[next++];
    if (!c) return tindrelow::err("connection reset");
    EXPECT_LE(*c, buffer.size());
    return *c;
  }
};

}  // namespace

// --- progress --------------------------------------------------------------------

TEST(DownloadProgress, ContentLength) {
  struct C {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<uint64_t> total;
  };
  const std::vector<C> cases = {
      {{{"Content-Length", "3145728"}}, 3145728},
      {{{"content-length", "+12"}}, 12},
      {{{"CONTENT-LENGTH", "0"}}, 0},
      {{{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},  // one past 64 bits
      {{{"Content-Length", "12 "}}, std::nullopt},
      {{{"Content-Length", "-12"}}, std::nullopt},
      {{{"Content-Length", "+"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "1\x01"}}, std::nullopt},
      {{{"Content-Length", "12"}, {"Content-Length", "99"}}, 12},  // the first one counts
      {{{"Content-Length", "x"}, {"Content-Length", "99"}}, std::nullopt},
      {{{"Content-Type", "text/html"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::content_length(c.headers), c.total) << c.headers.front().first << ": '" << c.headers.front().second << "'";
  }
}

TEST(DownloadProgress, Payloads) {
  struct C {
    uint64_t read;
    std::optional<uint64_t> total;
    const char* json;
  };
  const std::vector<C> cases = {
      {1572864, 3145728, R"({"done_mb":1.5,"pct":50,"total_mb":3.0})"},
      {104857, std::nullopt, R"({"done_mb":0.1,"pct":null,"total_mb":null})"},  // 0.99999… tenths round to 1
      {0, std::nullopt, R"({"done_mb":0.0,"pct":null,"total_mb":null})"},
      {52428, 1048576, R"({"done_mb":0.0,"pct":4,"total_mb":1.0})"},  // 0.49999… tenths round down
      {52429, 1048576, R"({"done_mb":0.1,"pct":5,"total_mb":1.0})"},
      {5000, 0, R"({"done_mb":0.0,"pct":100,"total_mb":0.0})"},        // an announced 0 is always complete
      {4000, 3000, R"({"done_mb":0.0,"pct":100,"total_mb":0.0})"},     // more than announced stays at 100
      {2999, 3000, R"({"done_mb":0.0,"pct":99,"total_mb":0.0})"},      // floored, never rounded up
      {UINT64_MAX - 1, UINT64_MAX, R"({"done_mb":17592186044416.0,"pct":99,"total_mb":17592186044416.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::progress_payload(c.read, c.total), c.json) << c.read;
}

TEST(DownloadProgress, ReaderEmitsEvery500msAndAtTheEnd) {
  using namespace std::chrono_literals;
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  auto now = t0;
  ScriptedReader inner;
  inner.chunks = {100, 100, std::nullopt, 100, 100, 100, 0};
  std::vector<std::string> events;
  lib::ProgressReader reader(
      inner, 1000, [&](std::string_view name, std::string payload) {
        EXPECT_EQ(name, "tindrelow://download-progress");
        events.push_back(payload);
      },
      [&] { return now; });
  std::vector<char> buf(256);

  now = t0 + 499ms;
  EXPECT_EQ(*reader.read(buf), 100u);  // not yet 500 ms since the response arrived
  EXPECT_TRUE(events.empty());
  now = t0 + 500ms;
  EXPECT_EQ(*reader.read(buf), 100u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"done_mb":0.0,"pct":20,"total_mb":0.0})");
  now = t0 + 2000ms;
  EXPECT_FALSE(reader.read(buf).ok());  // an error counts nothing and sends nothing
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(reader.bytes_read(), 200u);
  now = t0 + 2001ms;
  (void)reader.read(buf);  // first read after 500 ms: an event, and the interval starts again
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"done_mb":0.0,"pct":30,"total_mb":0.0})");
  now = t0 + 2400ms;
  (void)reader.read(buf);
  (void)reader.read(buf);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(*reader.read(buf), 0u);  // the end of the body always reports
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], R"({"done_mb":0.0,"pct":50,"total_mb":0.0})");
}

// --- single files over HTTP ----------------------------------------------------------

struct FileDownload : ::testing::Test {
  LoopbackServer server;
  TempDir dir;
  fs::path dest = dir / "ggml-tiny.en.bin";
  fs::path part = dir / "ggml-tiny.en.part";
  Recorder rec;
  void SetUp() override {
    rec.part = part;
    rec.dest = dest;
  }
  tindrelow::Status fetch(const std::string& path, const lib::ExpectedFile& expected = whisper_file()) {
    return lib::download_file(rec.fn(), server.url(path), dest, expected, quick_transfer());
  }
};

TEST_F(FileDownload, WholeFileIsRenamedIntoPlaceAfterRedirect) {
  const std::string model = fake_ggml(3 * 1024 * 1024);
  server.http().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/model"); });
  server.http().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });

  ASSERT_TRUE(fetch("/old", whisper_file(sha1_hex(model)))) << "digest and magic match";
  EXPECT_EQ(*tindrelow::read_file(dest), model);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(lib::part_path("/m/ggml-base.en.bin"), "/m/ggml-base.en.part");

  ASSERT_GE(rec.events.size(), 2u);
  for (const auto& e : rec.events) {
    EXPECT_TRUE(e.part_exists) << "the bytes go to the .part file first";
    EXPECT_FALSE(e.dest_exists);
  }
  EXPECT_EQ(rec.events.back().payload, R"({"done_mb":3.0,"pct":100,"total_mb":3.0})");
}

TEST_F(FileDownload, NotFoundFailsAndLeavesAnOldPartFile) {
  server.http().Get("/model", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Entry not found", "text/plain");
  });
  ASSERT_TRUE(tindrelow::write_file(part, "from an earlier try"));
  auto r = fetch("/model");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "http status: 404");
  EXPECT_EQ(*tindrelow::read_file(part), "from an earlier try");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(FileDownload, BadBodiesNeverBecomeAModel) {
  const std::string model = fake_ggml(200 * 1024);
  server.http().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(model.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // closes the connection half-way
                               sink.write(model.data(), model.size() / 2);
                               return true;
                             });
  });
  server.http().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  server.http().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><html><body>Sign in to continue</body></html>", "text/html");
  });

  auto shortened = fetch("/short");
  ASSERT_FALSE(shortened);
  EXPECT_NE(shortened.error().find("102400"), std::string::npos) << shortened.error();

  auto wrong_digest = fetch("/model", whisper_file(std::string(40, '0')));
  ASSERT_FALSE(wrong_digest);
  EXPECT_EQ(wrong_digest.error(), "download damaged: ggml-tiny.en.bin has SHA-1 " + sha1_hex(model) +
                                      ", expected 0000000000000000000000000000000000000000");

  auto page = fetch("/html");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "download failed: ggml-tiny.en.bin is not a whisper model (the server sent something else)");

  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(FileDownload, WithoutLengthEveryEventHasNullTotals) {
  server.http().Get("/model", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 6 * 128 * 1024) {
        sink.done();
        return true;
      }
      std::string chunk = offset == 0 ? fake_ggml(128 * 1024) : std::string(128 * 1024, 'x');
      sink.write(chunk.data(), chunk.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return true;
    });
  });
  ASSERT_TRUE(fetch("/model"));
  auto payloads = rec.payloads();
  ASSERT_GE(payloads.size(), 3u) << "events while data flows, then at the end";
  double last = -1;
  for (const auto& p : payloads) {
    EXPECT_TRUE(p["pct"].is_null());
    EXPECT_TRUE(p["total_mb"].is_null());
    EXPECT_GE(p["done_mb"].get<double>(), last);
    last = p["done_mb"].get<double>();
  }
  EXPECT_EQ(rec.events.back().payload, R"({"done_mb":0.8,"pct":null,"total_mb":null})");
}

TEST_F(FileDownload, StalledServerFailsWithinTheStallLimit) {
  server.http().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream", [&](size_t, size_t, httplib::DataSink& sink) {
      std::string head = fake_ggml(1000);
      sink.write(head.data(), head.size());
      server.hold(std::chrono::seconds(30));
      return false;
    });
  });
  auto started = std::chrono::steady_clock::now();
  auto r = fetch("/model");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download stalled: no data received for 1 s");
  EXPECT_LT(took, std::chrono::seconds(10)) << "gave up instead of waiting for the server";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FileDownload, TransportFailureGivesTheClientsText) {
  auto r = lib::download_file(rec.fn(), "http://127.0.0.1:1/model", dest, whisper_file(), quick_transfer());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
  auto scheme = lib::download_file(rec.fn(), "file:///etc/passwd", dest, whisper_file(), quick_transfer());
  ASSERT_FALSE(scheme) << "only HTTP and HTTPS are fetched";
  EXPECT_FALSE(fs::exists(dest));
}

// --- the archive --------------------------------------------------------------------

struct ArchiveDownload : ::testing::Test {
  LoopbackServer server;
  TempDir data;
  fs::path models = data / "models";
  fs::path model_dir = models / kModel;
  fs::path sentinel = data / "sentinel.txt";
  std::string body;  // what "/archive.tar.gz" serves
  Recorder rec;

  void SetUp() override {
    ASSERT_TRUE(tindrelow::create_dirs(models));
    ASSERT_TRUE(tindrelow::write_file(sentinel, "keep me"));
    server.http().Get("/archive.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/gzip");
    });
  }
  tindrelow::Status fetch(const std::string& path = "/archive.tar.gz") {
    return lib::download_and_extract_tar_gz(rec.fn(), server.url(path), models, model_dir, quick_transfer());
  }
  // As `tar -C folder .` writes it: the unpack folder itself comes first, as "./".
  static std::vector<TarEntry> honest_model() {
    return {dir("./"), dir(std::string(kModel) + "/"),
            file(std::string(kModel) + "/config.json", R"({"model_type":"nemo-conformer-tdt"})"),
            file(std::string(kModel) + "/vocab.txt", "<blk> 0\n"),
            file(std::string(kModel) + "/encoder-model.int8.onnx", std::string(300 * 1024, 'e')),
            file(std::string("./") + kModel + "/sub/nested.bin", "n")};
  }
};

TEST_F(ArchiveDownload, CompleteArchiveReplacesAHalfModel) {
  ASSERT_TRUE(tindrelow::create_dirs(model_dir));
  ASSERT_TRUE(tindrelow::write_file(model_dir / "stale.onnx", "from a broken run"));
  body = make_tar_gz(honest_model());

  ASSERT_TRUE(fetch());
  EXPECT_EQ(listing(models), std::vector<std::string>{kModel}) << "no staging folder is left behind";
  EXPECT_EQ(listing(model_dir), (std::vector<std::string>{"config.json", "encoder-model.int8.onnx", "sub", "vocab.txt"}));
  EXPECT_EQ(*tindrelow::read_file(model_dir / "vocab.txt"), "<blk> 0\n");
  EXPECT_EQ(*tindrelow::read_file(model_dir / "sub" / "nested.bin"), "n");
  EXPECT_TRUE(lib::model_present(data.path(), "parakeet", "de", false, false));
  ASSERT_FALSE(rec.events.empty());
  auto last = rec.payloads().back();
  EXPECT_EQ(last["pct"], 100);
}

TEST_F(ArchiveDownload, HostileArchivesAreRefused) {
  const std::string m = kModel;
  const std::string big(2 << 20, '\0');  // compresses to almost nothing; the cap is 1 MiB
  struct C {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;  // what the message must contain
  };
  std::vector<C> cases = {
      {"absolute path", {file(sentinel.string(), "overwritten")}, "absolute path"},
      {"dot-dot", {dir(m + "/"), file(m + "/../../sentinel.txt", "overwritten")}, "path with \"..\""},
      {"symlink out, then a write through it",
       {dir(m + "/"), {m + "/link", TarEntry::Kind::Symlink, "", "../../sentinel.txt"}, file(m + "/link", "overwritten")},
       "symbolic link"},
      {"hard link", {dir(m + "/"), {m + "/hard", TarEntry::Kind::Hardlink, "", sentinel.string()}}, "hard link"},
      {"device", {dir(m + "/"), {m + "/null", TarEntry::Kind::CharDevice, "", ""}}, "device file"},
      {"fifo", {dir(m + "/"), {m + "/pipe", TarEntry::Kind::Fifo, "", ""}}, "named pipe"},
      {"outside the model folder", {file("other-model/config.json", "{}")}, "outside the model folder"},
      {"file beside the model folder", {dir(m + "/"), file("config.json", "{}")}, "outside the model folder"},
      {"model folder as a file", {file(m, "x")}, "not a folder"},
      {"unpack folder as a file", {file("./", "x")}, "refused archive entry"},
      {"dot-dot after the unpack folder", {dir("./"), dir("./../")}, "path with \"..\""},
      {"huge entry", {dir(m + "/"), file(m + "/config.json", "{}"), file(m + "/encoder.onnx", big)}, "exceeds the limit of 1 MiB"},
      {"many entries over the cap",
       {file(m + "/a", std::string(400 * 1024, 'a')), file(m + "/b", std::string(400 * 1024, 'b')),
        file(m + "/c", std::string(400 * 1024, 'c'))},
       "exceeds the limit of 1 MiB"},
      {"no config.json", {dir(m + "/"), file(m + "/vocab.txt", "<blk> 0\n")}, "the archive holds no " + m + "/config.json"},
  };
  for (auto& c : cases) {
    body = make_tar_gz(c.entries);
    auto r = fetch();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("extract: ")) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(*tindrelow::read_file(sentinel), "keep me") << c.name;
    EXPECT_TRUE(listing(models).empty()) << c.name << ": neither the model nor a staging folder stays";
    EXPECT_EQ(listing(data.path()), (std::vector<std::string>{"models", "sentinel.txt"})) << c.name;
  }
}

TEST_F(ArchiveDownload, CorruptOrCutArchiveRemovesTheModelFolder) {
  const std::string whole = make_tar_gz(honest_model(), /*padded=*/false);
  struct C {
    const char* name;
    std::string body;
  };
  const size_t data_end = whole.size();
  std::string flipped = whole;
  for (size_t i = data_end / 3; i < data_end / 3 + 8; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  std::string bad_crc = whole;
  bad_crc[data_end - 8] = static_cast<char>(bad_crc[data_end - 8] ^ 1);  // the member's CRC-32
  const std::vector<C> cases = {
      {"not gzip at all", "<!DOCTYPE html><html>Error</html>" + std::string(2000, ' ')},
      {"damaged deflate stream", flipped},
      {"wrong checksum", bad_crc},
      {"junk after the archive", whole + "junk"},
      {"cut short", whole.substr(0, data_end / 2)},
      {"cut before the checksum", whole.substr(0, data_end - 4)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tindrelow::create_dirs(model_dir));
    ASSERT_TRUE(tindrelow::write_file(model_dir / "config.json", "{}"));  // a half-unpacked earlier try
    body = c.body;
    auto r = fetch();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("extract: ")) << c.name << ": " << r.error();
    EXPECT_GT(r.error().size(), std::string("extract: ").size()) << c.name;
    EXPECT_FALSE(fs::exists(model_dir)) << c.name;
    EXPECT_TRUE(listing(models).empty()) << c.name;
  }
}

TEST_F(ArchiveDownload, RequestFailuresAndStallsRemoveTheModelFolder) {
  server.http().Get("/missing.tar.gz", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.http().Get("/stall.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/gzip", [this](size_t, size_t, httplib::DataSink& sink) {
      std::string head = make_tar_gz(honest_model()).substr(0, 100);
      sink.write(head.data(), head.size());
      server.hold(std::chrono::seconds(30));
      return false;
    });
  });
  ASSERT_TRUE(tindrelow::create_dirs(model_dir));
  auto missing = fetch("/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "http status: 404");
  EXPECT_FALSE(fs::exists(model_dir));

  auto stalled = fetch("/stall.tar.gz");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "extract: download stalled: no data received for 1 s");
  EXPECT_TRUE(listing(models).empty());
}

// --- the model of the effective engine, from the model hub ----------------------------

namespace {

using Fault = download_fixtures::HubStandIn::Fault;

const std::string kWhisperPath = "/ggerganov/whisper.cpp/resolve/main/";
const std::string kParakeetPath = "/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/";

// The hub's files: fake whisper models, and Parakeet files whose large ones sit in its file store.
struct Hub : download_fixtures::HubStandIn {
  std::map<std::string, std::string> whisper, parakeet;
  Hub() {
    unsigned seed = 1;
    for (const char* name : {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-base.bin", "ggml-small-q5_1.bin"}) {
      whisper[name] = fake_ggml(48 * 1024 + seed, seed);
      ++seed;
      publish(kWhisperPath + name, whisper[name], /*large=*/true);
    }
    for (const char* name : lib::kParakeetFiles) {
      const std::string n = name;
      parakeet[n] = n == "encoder-model.int8.onnx" ? std::string(700 * 1024, 'e') : "contents of " + n;
      publish(kParakeetPath + n, parakeet[n], /*large=*/n.ends_with(".onnx"));
    }
  }
  // The published sources with the hub moved to this stand-in, and digests of its fake files.
  lib::ModelSources sources() {
    lib::ModelSources s = lib::ModelSources::published();
    s.hub = origin();
    s.transfer = quick_transfer();
    for (const auto& [name, data] : whisper) s.whisper_sha1[name] = sha1_hex(data);
    return s;
  }
};

}  // namespace

TEST(ModelHub, PublishedAddresses) {
  const lib::ModelSources p = lib::ModelSources::published();
  for (const char* name : {"ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-base.bin", "ggml-small-q5_1.bin"})
    EXPECT_EQ(p.whisper_url(name), std::string("https://huggingface.co/ggerganov/whisper.cpp/resolve/main/") + name);
  for (const char* name : lib::kParakeetFiles)
    EXPECT_EQ(p.parakeet_file_url(name),
              std::string("https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/"
                          "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/") + name);
  EXPECT_EQ(std::vector<std::string>(lib::kParakeetFiles.begin(), lib::kParakeetFiles.end()),
            (std::vector<std::string>{"config.json", "nemo128.onnx", "encoder-model.int8.onnx",
                                      "decoder_joint-model.int8.onnx", "vocab.txt"}));
  EXPECT_FALSE(p.parakeet_archive_host) << "the hub's files, not an archive";
  EXPECT_EQ(p.whisper_sha1.size(), 4u) << "every whisper file has its published digest";
}

TEST(ModelHub, EveryModelIsFetchedFromItsAddressThroughTheFileStore) {
  Hub hub;
  const lib::ModelSources sources = hub.sources();
  auto slot = lib::DownloadSlot::try_acquire();
  ASSERT_TRUE(slot);
  TempDir data;
  const fs::path models = data / "models";

  struct C {
    const char* language;
    bool fast, accurate;
    const char* file;
  };
  for (const C& c : std::vector<C>{{"en", true, false, "ggml-tiny.en.bin"},
                                   {"en", false, true, "ggml-base.en.bin"},
                                   {"de", true, false, "ggml-base.bin"},
                                   {"auto", false, true, "ggml-small-q5_1.bin"}}) {
    Recorder rec;
    ASSERT_TRUE(lib::download_model_files(*slot, rec.fn(), data.path(), "whisper", c.language, c.fast, c.accurate, sources))
        << c.file;
    EXPECT_EQ(hub.hub_requests(), std::vector<std::string>{"GET " + kWhisperPath + c.file});
    EXPECT_EQ(hub.store_requests().size(), 1u) << "followed to the file store on another host";
    EXPECT_EQ(*tindrelow::read_file(models / c.file), hub.whisper[c.file]);
  }

  Recorder rec;
  ASSERT_TRUE(lib::download_model_files(*slot, rec.fn(), data.path(), "parakeet", "de", false, false, sources));
  std::vector<std::string> expected;
  for (const char* method : {"HEAD ", "GET "})
    for (const char* name : lib::kParakeetFiles) expected.push_back(method + kParakeetPath + name);
  EXPECT_EQ(hub.hub_requests(), expected) << "the sizes first, then the files";
  EXPECT_EQ(hub.store_requests().size(), 3u) << "the three ONNX files come from the file store, with GET only";
  for (const auto& [name, bytes] : hub.parakeet) EXPECT_EQ(*tindrelow::read_file(models / kModel / name), bytes) << name;
  EXPECT_EQ(listing(models), (std::vector<std::string>{"ggml-base.bin", "ggml-base.en.bin", "ggml-small-q5_1.bin",
                                                       "ggml-tiny.en.bin", kModel}))
      << "no staging folder or .part file is left";

  // The progress covers the whole model: one total, growing to all of it.
  uint64_t total = 0;
  for (const auto& [name, bytes] : hub.parakeet) total += bytes.size();
  auto payloads = rec.payloads();
  ASSERT_GE(payloads.size(), 5u) << "at least the end of every file";
  double last = -1;
  for (const auto& p : payloads) {
    EXPECT_EQ(p["total_mb"], std::round(static_cast<double>(total) * 0x1p-20 * 10.0) / 10.0);
    EXPECT_GE(p["done_mb"].get<double>(), last);
    last = p["done_mb"].get<double>();
  }
  EXPECT_EQ(rec.events.back().payload, lib::progress_payload(total, total));

  // The published digests apply: these fake files are not the published models.
  ASSERT_TRUE(fs::remove(models / "ggml-base.bin"));
  lib::ModelSources checked = sources;
  checked.whisper_sha1 = lib::ModelSources::published().whisper_sha1;
  auto wrong = lib::download_model_files(*slot, rec.fn(), data.path(), "whisper", "de", false, false, checked);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected 465707469ff3a37a2b9b8d8f89f2f99de7299dac"), std::string::npos) << wrong.error();
  EXPECT_FALSE(fs::exists(models / "ggml-base.bin"));
}

TEST(ModelHub, RedirectsAreFollowedOverHttpsOnlyAndFew) {
  Hub hub;
  lib::ModelSources sources = hub.sources();
  auto slot = lib::DownloadSlot::try_acquire();
  ASSERT_TRUE(slot);
  TempDir data;

  hub.fault(kWhisperPath + "ggml-tiny.en.bin", Fault::PlainHttpRedirect);
  Recorder rec;
  auto plain = lib::download_model_files(*slot, rec.fn(), data.path(), "whisper", "en", true, false, sources);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "refused a redirect to " + hub.plain.url("/xet-bridge/0") +
                               ": only HTTPS addresses are followed");
  EXPECT_TRUE(hub.plain_requests().empty()) << "nothing is asked over plain HTTP";
  EXPECT_TRUE(listing(data / "models").empty());

  // A chain of redirects one longer than the limit.
  const size_t limit = lib::HttpBody::kMaxRedirects;
  LoopbackServer hops;
  hops.http().Get("/hop/" + std::to_string(limit + 1), [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(fake_ggml(1024), "application/octet-stream");
  });
  hops.http().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(hops.url("/hop/" + std::to_string(std::stoul(req.matches[1]) + 1)));
  });
  auto endless = lib::download_file(rec.fn(), hops.url("/hop/0"), data / "models" / "m.bin", whisper_file(),
                                    sources.transfer);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().find("edirect"), std::string::npos) << endless.error();
  ASSERT_TRUE(lib::download_file(rec.fn(), hops.url("/hop/1"), data / "models" / "m.bin", whisper_file(),
                                 sources.transfer))
      << "as many as the limit are followed";
}

TEST(ModelHub, AParakeetDownloadThatFailsLeavesNothing) {
  struct C {
    const char* name;
    const char* file;
    Fault fault;
    std::string error;  // the start of the message
  };
  const std::vector<C> cases = {
      {"404 on one file", "vocab.txt", Fault::NotFound, "vocab.txt: http status: 404"},
      {"file cut short in the file store", "encoder-model.int8.onnx", Fault::CutShort, "encoder-model.int8.onnx: "},
      {"file cut short by the hub", "config.json", Fault::CutShort, "config.json: "},
      {"stalled transfer", "decoder_joint-model.int8.onnx", Fault::Hold, "decoder_joint-model.int8.onnx: download stalled"},
  };
  for (const auto& c : cases) {
    Hub hub;
    hub.fault(kParakeetPath + c.file, c.fault);
    auto slot = lib::DownloadSlot::try_acquire();
    ASSERT_TRUE(slot);
    TempDir data;
    Recorder rec;
    auto r = lib::download_model_files(*slot, rec.fn(), data.path(), "parakeet", "de", false, false, hub.sources());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_TRUE(listing(data / "models").empty()) << c.name << ": neither the model nor a staging folder stays";
  }

  // A model that its check refuses (the program loads it) is not put in place either.
  Hub hub;
  auto slot = lib::DownloadSlot::try_acquire();
  TempDir data;
  Recorder rec;
  fs::path checked;
  auto refused = lib::download_model_files(*slot, rec.fn(), data.path(), "parakeet", "de", false, false, hub.sources(),
                                           [&](const fs::path& staged) -> tindrelow::Status {
                                             checked = staged;
                                             EXPECT_EQ(listing(staged).size(), 5u) << "every file is there";
                                             return tindrelow::err("load parakeet: inference error: bad model");
                                           });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "load parakeet: inference error: bad model");
  EXPECT_EQ(checked.parent_path(), data / "models");
  EXPECT_TRUE(listing(data / "models").empty());
}

TEST(ModelFiles, LeftoversGoAndAMirrorServesTheArchive) {
  LoopbackServer mirror;
  const std::string archive = make_tar_gz({dir("./"), file(std::string(kModel) + "/config.json", "{}")});
  mirror.http().Get("/mirror/parakeet-v3-int8.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  lib::ModelSources sources = lib::ModelSources::published();
  sources.hub = "https://127.0.0.1:1/";  // nothing is asked of the hub
  sources.parakeet_archive_host = mirror.url("/mirror/");
  sources.transfer = quick_transfer();

  auto slot = lib::DownloadSlot::try_acquire();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(lib::DownloadSlot::try_acquire()) << "one download at a time";

  // What a killed download leaves, beside what must stay.
  TempDir data;
  const fs::path models = data / "models";
  ASSERT_TRUE(tindrelow::create_dirs(models / (std::string(".") + kModel + ".staging-a1B2c3") / "sub"));
  ASSERT_TRUE(tindrelow::write_file(models / (std::string(".") + kModel + ".staging-a1B2c3") / "sub" / "x", "x"));
  ASSERT_TRUE(tindrelow::write_file(models / "ggml-small-q5_1.part", "half a model"));
  ASSERT_TRUE(tindrelow::write_file(models / "ggml-base.bin", "a model"));
  ASSERT_TRUE(tindrelow::write_file(models / "notes.txt", "the user's"));

  Recorder rec;
  ASSERT_TRUE(lib::download_model_files(*slot, rec.fn(), data.path(), "", "en", false, false, sources));
  EXPECT_TRUE(lib::model_present(data.path(), "parakeet", "en", false, false));
  EXPECT_EQ(listing(models), (std::vector<std::string>{"ggml-base.bin", "notes.txt", kModel}));

  TempDir untouched;
  auto groq = lib::download_model_files(*slot, rec.fn(), untouched.path(), "groq", "en", false, false, sources);
  ASSERT_FALSE(groq);
  EXPECT_EQ(groq.error(), "groq has no model to download — enter your API key in Settings");
  EXPECT_TRUE(listing(untouched.path()).empty());

  slot.reset();
  EXPECT_TRUE(lib::DownloadSlot::try_acquire()) << "the slot is free again";
}
