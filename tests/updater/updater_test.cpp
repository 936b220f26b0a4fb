// The self-updater against a real HTTPS server on 127.0.0.1 (a test CA made with openssl), with
// packages made by tar and signed by Debian's minisign with keys made here.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/channel.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "shell/updater_commands.hpp"
#include "support/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using tindrelow::Json;

namespace {

// Hands back the raw status of std::system, which is 0 when the whole command line exited with 0;
// callers compare with 0 only.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file that cannot be read comes back as an empty string, so in a comparison it looks the same
// as an empty file.
std::string slurp(const fs::path& p) {
  auto r = tindrelow::read_file(p);
  return r ? *r : std::string();
}

// Test certificates, two minisign key pairs and the packages, made once.
class Fixtures {
 public:
  // Runs one long shell command whose steps are joined with &&, so ok_ is true only when each step
  // worked. Tool output is discarded, so a failure shows up only through ok(), which tests must
  // check before they use a file from here.
  Fixtures() {
    const std::string d = dir_.path().string();
    // The temporary stream is closed at the end of this statement, so ext.cnf is complete on disk
    // before openssl reads it below. Clients connect by IP address, which is why the certificate
    // needs the IP entry and not just a common name.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
    // tampered.tar.gz is good.tar.gz with one byte appended, so a signature of the good package no
    // longer fits it. nomark lacks the tindrelow.install marker, escape holds an entry named
    // ../evil and link holds a symbolic link. These three are signed with the release key on
    // purpose: they get past the signature check, so a refusal must come from looking at the
    // package's contents. The -W keys have no password, so signing does not stop to ask for one.
    ok_ = sh("cd '" + d +
             "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
             "-out ca.pem -days 2 -subj '/CN=Tindrelow Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
             "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null"
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
             "-out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
             "-days 2 -extfile ext.cnf 2>/dev/null"
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
             "-out other.pem -days 2 -subj '/CN=other' 2>/dev/null"
             " && minisign -G -W -f -p release.pub -s release.key >/dev/null 2>&1"
             " && minisign -G -W -f -p stranger.pub -s stranger.key >/dev/null 2>&1"
             // The new version's installation folder as a package, and a hostile one.
             " && mkdir -p pkg/share && printf 'new program\\n' > pkg/tindrelow && chmod 755 pkg/tindrelow"
             " && printf '0.1.28\\n' > pkg/tindrelow.install && printf 'notes\\n' > pkg/share/readme.txt"
             " && tar -czf good.tar.gz -C pkg . && cp good.tar.gz tampered.tar.gz && printf 'x' >> tampered.tar.gz"
             " && mkdir -p nomark && printf 'x' > nomark/tindrelow && tar -czf nomark.tar.gz -C nomark ."
             " && /usr/bin/python3 -c \"import tarfile,io\n"
             "with tarfile.open('escape.tar.gz','w:gz') as t:\n"
             "  i=tarfile.TarInfo('tindrelow.install'); d=b'x'; i.size=1; t.addfile(i, io.BytesIO(d))\n"
             "  i=tarfile.TarInfo('../evil'); i.size=1; t.addfile(i, io.BytesIO(d))\n"
             "with tarfile.open('link.tar.gz','w:gz') as t:\n"
             "  i=tarfile.TarInfo('tindrelow.install'); i.size=1; t.addfile(i, io.BytesIO(b'x'))\n"
             "  i=tarfile.TarInfo('lib'); i.type=tarfile.SYMTYPE; i.linkname='/etc'; t.addfile(i)\n\""
             " && for f in good nomark escape link; do minisign -S -s release.key -m $f.tar.gz -x $f.sig "
             "-t \"Tindrelow $f\" </dev/null >/dev/null 2>&1 || exit 1; done"
             " && minisign -S -l -s release.key -m good.tar.gz -x good-legacy.sig </dev/null >/dev/null 2>&1"
             " && minisign -S -s stranger.key -m good.tar.gz -x stranger.sig </dev/null >/dev/null 2>&1") == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string read(const std::string& name) const { return slurp(dir_.path() / name); }
  // The signature as update manifests carry it: the base64 of the signature file.
  std::string manifest_sig(const std::string& name) const { return base64(read(name)); }
  // Encodes the whole .pub file, comment line included, not just the key line. Pass "stranger.pub"
  // for a well-formed key that did not sign the release packages.
  std::string pubkey(const char* which = "release.pub") const { return base64(read(which)); }

  // Standard base64 with padding. Three bytes become four characters: "0.1" is 0x302E31, which
  // splits into the six-bit values 12, 2, 56 and 49 and gives "MC4x". An empty input skips the
  // loop and both tails and gives an empty string.
  static std::string base64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
      // The uint8_t casts matter for binary data: where char is signed, a byte of 0x80 or more
      // would otherwise be sign-extended and overwrite the bits of its neighbours.
      const uint32_t n = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += t[(n >> k) & 63];
    }
    // One byte left over: its eight bits fill one character and a quarter of the next, and "=="
    // makes up the group of four. "x" (0x78) gives 30 and 0, so "eA==".
    if (i + 1 == s.size()) {
      const uint32_t n = uint32_t(uint8_t(s[i])) << 16;
      out += t[(n >> 18) & 63];
      out += t[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == s.size()) {
      // Two bytes left over give three characters and one "=". "hi" (0x68 0x69) gives 26, 6 and
      // 36, so "aGk=".
      const uint32_t n = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8);
      out += t[(n >> 18) & 63];
      out += t[(n >> 12) & 63];
      out += t[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

 private:
  testing_support::TempDir dir_;
  bool ok_ = false;
};

// Built at the first call and kept until the process ends, because making keys and certificates
// for each test would be slow. The keys are new in each run, so no test may expect fixed key or
// signature text.
const Fixtures& fx() {
  static Fixtures f;
  return f;
}

// The release host: a manifest and the packages over HTTPS.
class Host {
 public:
  // Binding happens here, before the thread starts, so url() has the real port as soon as the
  // constructor returns. The system picks a free port, which lets several hosts exist at once.
  // Pass "other.pem" and "other.key" for a server that the test CA did not sign.
  explicit Host(const char* cert = "server.pem", const char* key = "server.key")
      : svr_(fx().path(cert).c_str(), fx().path(key).c_str()) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks for as long as the server runs, so it needs a thread of its own.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits up to one second (500 times 2 ms) for the accept loop, so that neither a request nor
    // the destructor's stop() comes before the server is running.
    for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes listen_after_bind return, and only then can join() finish. The join must come
  // before the members go, since the thread uses svr_ and destroying a joinable std::thread ends
  // the program.
  ~Host() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The handler keeps its own copy of the body, but of `type` only the pointer, so pass a string
  // literal or something that outlives the host. Add a path before the updater asks for it.
  void serve(const std::string& path, int status, std::string body, const char* type = "application/json") {
    svr_.Get(path, [status, body = std::move(body), type](const httplib::Request&, httplib::Response& rs) {
      rs.status = status;
      rs.set_content(body, type);
    });
  }
  // The package without a Content-Length (chunked).
  void serve_chunked(const std::string& path, std::string body) {
    svr_.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& rs) {
      // The provider runs after the handler has returned, hence its own copy of body. It is called
      // again and again with the number of bytes sent so far: a body of 20000 bytes goes out as
      // 8192, 8192 and 3616, and the next call ends the stream with done(). Returning true keeps
      // the transfer going.
      rs.set_chunked_content_provider("application/gzip", [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<size_t>(8192, body.size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    });
  }
  // A manifest offering `version` for `target` with the package at `pkg` and signature `sig`.
  void manifest(const std::string& version, const std::string& pkg, const std::string& sig,
                const std::string& target = "linux-x86_64", const std::string& notes = "Faster start.\nFixes.") {
    // The target is the key under "platforms", so a foreign target makes a valid manifest with
    // nothing for this machine. An empty `sig` still writes the "signature" key, with an empty
    // value. The path /latest.json has to match the endpoint in UpdaterTest::config().
    Json platforms = Json::object();
    platforms[target] = Json{{"signature", sig}, {"url", url(pkg)}};
    Json m = Json{{"version", version}, {"notes", notes}, {"pub_date", "2026-08-09T10:00:00Z"}, {"platforms", platforms}};
    serve("/latest.json", 200, m.dump());
  }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
};

// GoogleTest makes a new object for each test, so each starts with its own installation of 0.1.27,
// while the certificates, keys and packages from fx() are shared and must not be changed.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests built on this class need
    // not check the fixtures again.
    ASSERT_TRUE(fx().ok()) << "openssl, tar or minisign could not make the fixtures";
    // A client that honours these variables would send the requests to a proxy instead of the
    // local host. They stay unset for the rest of the process.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(var);
    // An installed 0.1.27: the folder with its marker and program.
    install_ = dir_ / "opt" / "tindrelow";
    fs::create_directories(install_);
    std::ofstream(install_ / "tindrelow.install") << "0.1.27\n";
    std::ofstream(install_ / "tindrelow") << "old program\n";
    // The new package has no such file, so its absence after an update shows that the folder was
    // replaced and not merely written over.
    std::ofstream(install_ / "old-only.txt") << "gone after the update\n";
  }
  // An empty `pubkey` stands for the release key. The CA file makes server.pem acceptable and
  // leaves other.pem untrusted. The host must outlive the updater's requests, since only its
  // address is kept here.
  updater::Config config(const Host& host, std::string pubkey = "") const {
    updater::Config c;
    c.endpoints = {host.url("/latest.json")};
    c.pubkey = pubkey.empty() ? fx().pubkey() : pubkey;
    c.current_version = "0.1.27";
    c.install_dir = install_;
    c.ca_file = fx().path("ca.pem");
    return c;
  }
  // The folder's files and their contents.
  std::map<std::string, std::string> installed() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install_)) {
      // Keys are paths relative to the installation, such as "share/readme.txt"; folders
      // themselves are not listed.
      if (e.is_regular_file()) files[fs::relative(e.path(), install_).string()] = slurp(e.path());
    }
    return files;
  }
  // Lists the parent folder, so a staging or backup folder left next to the installation shows up
  // as an extra name. The order is unspecified, which does not matter while callers expect a
  // single name.
  std::vector<std::string> beside_install() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }
  // Must stay equal to what SetUp writes; tests compare the whole map to show that a refused
  // update changed nothing.
  const std::map<std::string, std::string> kOld{{"old-only.txt", "gone after the update\n"},
                                                {"tindrelow", "old program\n"},
                                                {"tindrelow.install", "0.1.27\n"}};
  testing_support::TempDir dir_;
  fs::path install_;
};

}  // namespace

TEST(UpdaterVersions, ParseAndOrder) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // The rows follow the precedence rules of semantic versioning: numbers compare as numbers (10 is
  // above 9), a pre-release comes before its release, a longer pre-release list comes after its
  // own prefix, and a numeric identifier comes before a word. A leading "v" and build metadata do
  // not count.
  for (const Row& r : std::vector<Row>{{"0.1.27", "0.1.28", -1},
                                       {"v0.1.28", "0.1.28", 0},
                                       {"0.1.28+build.5", "0.1.28", 0},
                                       {"0.2.0", "0.1.99", 1},
                                       {"0.1.10", "0.1.9", 1},
                                       {"1.0.0-rc.1", "1.0.0", -1},
                                       {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                       {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                                       {"1.0.0-1", "1.0.0-alpha", -1},
                                       {"1.0.0-beta", "1.0.0-alpha", 1}}) {
    auto a = updater::parse_version(r.a);
    auto b = updater::parse_version(r.b);
    ASSERT_TRUE(a.ok() && b.ok()) << r.a << " " << r.b;
    // compare() must give exactly -1, 0 or 1, not just the right sign, and the swapped call must
    // give the opposite.
    EXPECT_EQ(updater::compare(*a, *b), r.order) << r.a << " vs " << r.b;
    EXPECT_EQ(updater::compare(*b, *a), -r.order) << r.b << " vs " << r.a;
  }
  // Exactly three numbers are required, without leading zeros or signs, and a "-" must be followed
  // by a pre-release.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1..3", "-1.2.3"}) {
    EXPECT_FALSE(updater::parse_version(bad).ok()) << bad;
  }
}

TEST(UpdaterSignature, MinisignFilesVerifyAndTamperingIsRefused) {
  ASSERT_TRUE(fx().ok());
  auto key = updater::parse_public_key(fx().pubkey());
  ASSERT_TRUE(key.ok()) << key.error();
  // The key also as the file's text and as its key line alone.
  EXPECT_TRUE(updater::parse_public_key(fx().read("release.pub")).ok());
  const std::string pub = fx().read("release.pub");
  // Cutting after the first newline drops the comment line and leaves the key line.
  EXPECT_TRUE(updater::parse_public_key(pub.substr(pub.find('\n') + 1)).ok());
  EXPECT_FALSE(updater::parse_public_key("not a key").ok());

  const std::string pkg = fx().read("good.tar.gz");
  EXPECT_TRUE(updater::verify_signature(*key, fx().manifest_sig("good.sig"), pkg).ok());
  EXPECT_TRUE(updater::verify_signature(*key, fx().read("good.sig"), pkg).ok());
  // The legacy signature covers the package itself, while minisign's default one covers a hash of
  // it, so the verifier has to handle both kinds.
  EXPECT_TRUE(updater::verify_signature(*key, fx().manifest_sig("good-legacy.sig"), pkg).ok());

  std::string forged = fx().read("good.sig");
  // The new text has the same 31 characters in length, and the package's own signature stays
  // untouched. What breaks is minisign's second signature, which covers the first one together
  // with the trusted comment, so this row fails only if that one is checked too.
  forged.replace(forged.find("trusted comment: Tindrelow good"), 31, "trusted comment: Tindrelow evil");
  struct Row {
    std::string sig, data, says;
  };
  for (const Row& r : std::vector<Row>{
           {fx().manifest_sig("good.sig"), fx().read("tampered.tar.gz"), "does not match its signature"},
           {fx().manifest_sig("stranger.sig"), pkg, "signed with a different key"},
           {"", pkg, "has no signature"},
           {"   ", pkg, "has no signature"},
           {"dW50cnVzdGVk", pkg, "not a minisign signature"},
           {forged, pkg, "forged trusted comment"}}) {
    auto st = updater::verify_signature(*key, r.sig, r.data);
    ASSERT_FALSE(st.ok()) << r.says;
    EXPECT_NE(st.error().find(r.says), std::string::npos) << st.error();
    // Whatever the cause, the message must also tell the user that the update was refused.
    EXPECT_NE(st.error().find("refused"), std::string::npos) << st.error();
  }
}

TEST_F(UpdaterTest, ChecksTheManifest) {
  // This host has no paths yet; it serves the broken manifest after the table, while each row of
  // the table gets a host of its own.
  Host host;
  updater::Updater up(config(host));
  struct Row {
    std::string version, target;
    int status;
    std::string expect;  // "none", a version, or a piece of the error
  };
  // The row with 0.1.26 for a foreign target expects "none", and the one with 0.1.28 expects an
  // error: a missing platform matters only when the offered version is newer. Status 204 means
  // that there is no update, and a "v" prefix is gone from the reported version.
  for (const Row& r : std::vector<Row>{{"0.1.28", "linux-x86_64", 200, "0.1.28"},
                                       {"v0.2.0", "linux-x86_64", 200, "0.2.0"},
                                       {"0.1.27", "linux-x86_64", 200, "none"},
                                       {"0.1.26", "darwin-aarch64", 200, "none"},
                                       {"0.1.28", "darwin-aarch64", 200, "fallback platforms"},
                                       {"0.1.28", "linux-x86_64", 204, "none"},
                                       {"0.1.28", "linux-x86_64", 500, "update check failed: HTTP status 500"},
                                       {"not.a.version", "linux-x86_64", 200, "version is invalid"}}) {
    Host h;
    if (r.status == 200) h.manifest(r.version, "/pkg.tar.gz", fx().manifest_sig("good.sig"), r.target);
    else h.serve("/latest.json", r.status, r.status == 204 ? "" : "oops", "text/plain");
    updater::Updater u(config(h));
    auto got = u.check(std::chrono::milliseconds(5000));
    if (r.expect == "none") {
      ASSERT_TRUE(got.ok()) << got.error();
      // Success has two forms: an empty optional for no update, or the update itself. Only a
      // failed check is an error.
      EXPECT_FALSE(got->has_value()) << r.version;
    } else if (r.expect[0] >= '0' && r.expect[0] <= '9') {
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->version, r.expect);
      EXPECT_EQ((*got)->current_version, "0.1.27");
      EXPECT_EQ((*got)->body.value_or(""), "Faster start.\nFixes.");
      EXPECT_EQ((*got)->date, "2026-08-09T10:00:00Z");
      EXPECT_GT((*got)->rid, 0u);
    } else {
      ASSERT_FALSE(got.ok()) << r.version << " " << r.target;
      EXPECT_NE(got.error().find(r.expect), std::string::npos) << got.error();
    }
  }
  // Not valid JSON; a server whose certificate the CA did not sign; plain HTTP; nothing listening.
  host.serve("/latest.json", 200, "{\"version\": ", "application/json");
  auto broken = up.check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "the update manifest is not valid JSON");
  Host stranger("other.pem", "other.key");
  stranger.manifest("0.1.28", "/pkg.tar.gz", fx().manifest_sig("good.sig"));
  auto untrusted = updater::Updater(config(stranger)).check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(untrusted.ok());
  // Only the start of the message is compared, because the rest depends on how the failed TLS
  // connection is described.
  EXPECT_EQ(untrusted.error().rfind("update check failed: ", 0), 0u) << untrusted.error();
  auto plain = config(host);
  plain.endpoints = {"http://127.0.0.1:9/latest.json"};
  EXPECT_FALSE(updater::Updater(plain).check(std::chrono::milliseconds(2000)).ok());
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstalls) {
  Host host;
  const std::string pkg = fx().read("good.tar.gz");
  host.manifest("0.1.28", "/pkg.tar.gz", fx().manifest_sig("good.sig"));
  host.serve("/pkg.tar.gz", 200, pkg, "application/gzip");
  updater::Updater up(config(host));
  auto found = up.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "none" : found.error());
  const uint32_t rid = (*found)->rid;

  // The handle exists after check(), but install() has to refuse until download() has fetched and
  // verified the package.
  EXPECT_EQ(up.install(rid).error(), "the update has not been downloaded and verified yet");
  std::vector<updater::Progress> seen;
  auto st = up.download(rid, [&](const updater::Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(st.ok()) << st.error();
  // At least three events: Started, one or more chunks, and Finished.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().kind, updater::Progress::Started);
  EXPECT_EQ(seen.front().content_length.value_or(0), pkg.size());
  EXPECT_EQ(seen.back().kind, updater::Progress::Finished);
  uint64_t sum = 0;
  // Skips the first and last events. Each chunk_length is the size of that piece and not a running
  // total, so together they must add up to the package.
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, updater::Progress::Chunk);
    sum += seen[i].chunk_length;
  }
  EXPECT_EQ(sum, pkg.size());

  ASSERT_TRUE(up.install(rid).ok());
  // Comparing the whole map proves three things at once: new files arrived, the marker names the
  // new version, and old-only.txt is gone.
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{{"share/readme.txt", "notes\n"},
                                                            {"tindrelow", "new program\n"},
                                                            {"tindrelow.install", "0.1.28\n"}}));
  struct stat s {};
  ASSERT_EQ(::stat((install_ / "tindrelow").c_str(), &s), 0);
  // The package stores the program with mode 755; without the execute bit the updated program
  // could not start.
  EXPECT_TRUE(s.st_mode & S_IXUSR);
  EXPECT_EQ(beside_install(), std::vector<std::string>{"tindrelow"});  // no staging or old folder left
  EXPECT_TRUE(up.close(rid));
  EXPECT_EQ(up.install(rid).error(), "no update with this handle (it was closed)");
}

TEST_F(UpdaterTest, ChunkedDownloadReportsNoLength) {
  Host host;
  host.manifest("0.1.28", "/pkg.tar.gz", fx().manifest_sig("good.sig"));
  host.serve_chunked("/pkg.tar.gz", fx().read("good.tar.gz"));
  updater::Updater up(config(host));
  auto found = up.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found.ok() && found->has_value());
  std::vector<updater::Progress> seen;
  // The download must succeed although its size is unknown beforehand; the first event then
  // carries no length instead of a zero.
  ASSERT_TRUE(up.download((*found)->rid, [&](const updater::Progress& p) { seen.push_back(p); }).ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.front().content_length.has_value());
}

TEST_F(UpdaterTest, RefusesWhatItCannotTrustAndLeavesTheInstallation) {
  struct Row {
    std::string package, sig, pubkey, says;
  };
  const std::string good_sig = fx().manifest_sig("good.sig");
  // The first five rows fail on the signature or the key; the fifth has the layout of a key file,
  // but its key line is far too short. The last three are correctly signed and fail on what the
  // package contains. All rows share one installation, so damage done by one would also show in
  // the later ones.
  for (const Row& r : std::vector<Row>{
           {"tampered.tar.gz", good_sig, "", "does not match its signature"},
           {"good.tar.gz", fx().manifest_sig("stranger.sig"), "", "signed with a different key"},
           {"good.tar.gz", "", "", "has no signature"},
           {"good.tar.gz", good_sig, fx().pubkey("stranger.pub"), "signed with a different key"},
           {"good.tar.gz", good_sig, Fixtures::base64("untrusted comment: x\nRWQ="), "not a minisign Ed25519 public key"},
           {"escape.tar.gz", fx().manifest_sig("escape.sig"), "", "outside its folder"},
           {"link.tar.gz", fx().manifest_sig("link.sig"), "", "is a symbolic link"},
           {"nomark.tar.gz", fx().manifest_sig("nomark.sig"), "", "is not a Tindrelow installation"}}) {
    Host host;
    host.manifest("0.1.28", "/pkg.tar.gz", r.sig);
    host.serve("/pkg.tar.gz", 200, fx().read(r.package), "application/gzip");
    updater::Updater up(config(host, r.pubkey));
    auto found = up.check(std::chrono::milliseconds(5000));
    // The check has to succeed even with an empty signature or an unusable key, since the refusal
    // is expected from a later step.
    ASSERT_TRUE(found.ok() && found->has_value()) << r.package;
    auto st = up.download((*found)->rid, {});
    // The refusal may come from either step; st keeps the first error, and install() runs only
    // when the download passed.
    if (st.ok()) st = up.install((*found)->rid);
    ASSERT_FALSE(st.ok()) << r.package << " " << r.says;
    EXPECT_NE(st.error().find(r.says), std::string::npos) << st.error();
    EXPECT_EQ(installed(), kOld) << r.package;
    EXPECT_EQ(beside_install(), std::vector<std::string>{"tindrelow"}) << r.package;
  }
  // Unpacked in a folder beside the installation, the entry ../evil would land exactly here.
  EXPECT_FALSE(fs::exists(dir_ / "opt" / "evil"));
}

TEST_F(UpdaterTest, ACopyNotInstalledFromAPackageSaysSo) {
  Host host;
  host.manifest("0.1.28", "/pkg.tar.gz", fx().manifest_sig("good.sig"));
  host.serve("/pkg.tar.gz", 200, fx().read("good.tar.gz"), "application/gzip");
  auto c = config(host);
  // An empty install_dir marks a copy that did not come from a package. Checking and downloading
  // still work, and only install() refuses, naming the version so that the user can fetch it.
  c.install_dir.clear();
  updater::Updater up(c);
  auto found = up.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found.ok() && found->has_value());
  ASSERT_TRUE(up.download((*found)->rid, {}).ok());
  auto st = up.install((*found)->rid);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "this copy of Tindrelow was not installed from an update package, so it cannot replace itself; "
            "install version 0.1.28 by hand");
  EXPECT_EQ(installed(), kOld);
}

TEST_F(UpdaterTest, PageCommandsAnswerAndSendProgressToTheCallingWindow) {
  Host host;
  host.manifest("0.1.28", "/pkg.tar.gz", fx().manifest_sig("good.sig"));
  host.serve("/pkg.tar.gz", 200, fx().read("good.tar.gz"), "application/gzip");
  struct Sent {
    std::string window, event, payload;
  };
  auto [events_tx, events_rx] = tindrelow::channel<Sent>();
  shell::UpdaterCommands commands(std::make_shared<updater::Updater>(config(host)),
                                  [tx = events_tx](const std::string& w, const std::string& e, std::string p) {
                                    tx.send(Sent{w, e, std::move(p)});
                                  });
  // Turns the callback-style commands into plain calls: the responder puts the answer into a
  // channel made for this call, and the helper waits up to 20 seconds for it, so a command may
  // answer from another thread. Errors come back with "error: " in front, and silence as "no
  // answer".
  auto call = [&](const std::string& module_cmd, Json args) {
    auto [tx, rx] = tindrelow::channel<lib::Answer>();
    lib::Call c;
    c.name = module_cmd;
    c.body = std::move(args);
    c.window = "main";
    c.responder = lib::Responder([tx = tx](lib::Answer a) { tx.send(std::move(a)); });
    // Closing goes through a separate method because its name belongs to the resources plugin. The
    // others lose their prefix first, so "plugin:updater|check" reaches handle() as "check".
    if (module_cmd == "plugin:resources|close") {
      commands.close_resource(c);
    } else {
      commands.handle(module_cmd.substr(std::string("plugin:updater|").size()), c);
    }
    auto a = rx.recv_timeout(std::chrono::seconds(20));
    return a ? (a->ok ? a->json : "error: " + a->error) : std::string("no answer");
  };
  const std::string found = call("plugin:updater|check", Json{{"timeout", 10000}});
  // The page receives this exact text, so key names and their order count. The first update found
  // gets handle 1, which the calls below rely on.
  EXPECT_EQ(found, R"({"rid":1,"currentVersion":"0.1.27","version":"0.1.28","date":"2026-08-09T10:00:00Z",)"
                   R"("body":"Faster start.\nFixes."})");
  EXPECT_EQ(call("plugin:updater|check", Json{{"timeout", -1}}),
            "error: the update check's timeout must be a positive number");
  EXPECT_EQ(call("plugin:updater|download", Json::object()), "error: " + lib::missing_key_text("plugin:updater|download", "rid"));
  EXPECT_EQ(call("plugin:updater|download", Json{{"rid", 1}}), "null");
  std::vector<std::string> kinds;
  // try_recv does not wait. Draining the channel here works because the progress events must have
  // been sent before the download's answer arrived. The handle is part of the event name, so a
  // page can tell downloads apart.
  while (auto e = events_rx.try_recv()) {
    EXPECT_EQ(e->window, "main");
    EXPECT_EQ(e->event, "updater://download/1");
    kinds.push_back(Json::parse(e->payload)["event"].get<std::string>());
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  // What the updater calls Chunk reaches the page under the name "Progress".
  EXPECT_EQ(kinds[1], "Progress");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(call("plugin:updater|install", Json{{"rid", 1}}), "null");
  EXPECT_EQ(installed().at("tindrelow.install"), "0.1.28\n");
  EXPECT_EQ(call("plugin:resources|close", Json{{"rid", 1}}), "null");
  // Closing drops the handle, so even an update that was downloaded and installed can no longer be
  // reached through it.
  EXPECT_EQ(call("plugin:updater|install", Json{{"rid", 1}}), "error: no update with this handle (it was closed)");
}
