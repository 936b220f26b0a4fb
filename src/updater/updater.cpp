#include "updater/updater.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include "common/log.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace updater {

namespace fs = std::filesystem;
using tindrelow::err;

struct Updater::Held {
  Release release;
  std::string url, signature;
  std::mutex mu;
  bool downloading = false;
  bool verified = false;
  std::string package;
  std::atomic<bool> closed{false};
};

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
  std::string body;
  uint64_t cap = 0;
  bool too_big = false;
  bool started = false;
  CURL* curl = nullptr;
  const std::function<void(const Progress&)>* progress = nullptr;
  const std::atomic<bool>* abandoned = nullptr;
  uint64_t unreported = 0;
  std::chrono::steady_clock::time_point last_report{};
};

// Chunk events at most every 100 ms: enough for a smooth bar without flooding the page.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

void report(Transfer& t, bool force) {
  if (!t.progress || t.unreported == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - t.last_report < kReportEvery) return;
  Progress p;
  p.kind = Progress::Chunk;
  p.chunk_length = t.unreported;
  t.unreported = 0;
  t.last_report = now;
  (*t.progress)(p);
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // an error page: only its status matters
  if (!t.started) {
    t.started = true;
    if (t.progress) {
      curl_off_t length = -1;
      curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      Progress p;
      p.kind = Progress::Started;
      if (length >= 0) p.content_length = static_cast<uint64_t>(length);
      (*t.progress)(p);
      t.last_report = std::chrono::steady_clock::now();
    }
  }
  if (t.body.size() + n > t.cap) {
    t.too_big = true;
    return 0;
  }
  t.body.append(data, n);
  t.unreported += n;
  report(t, false);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.abandoned && t.abandoned->load() ? 1 : 0;
}

struct FetchOptions {
  std::string ca_file;
  uint64_t cap = 0;
  std::optional<std::chrono::milliseconds> timeout;  // whole request
  std::chrono::milliseconds stall{30000};
  const std::function<void(const Progress&)>* progress = nullptr;
  const std::atomic<bool>* abandoned = nullptr;
};

struct Fetched {
  long status = 0;
  std::string body;
};

// A GET over HTTPS only (redirects too), with the peer and host verified.
tindrelow::Result<Fetched> fetch(const std::string& url, const FetchOptions& o) {
  init_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err("cannot create an HTTP client");
  CURL* c = curl.get();
  Transfer t;
  t.cap = o.cap;
  t.curl = c;
  t.progress = o.progress;
  t.abandoned = o.abandoned;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (o.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout->count()));
  // A transfer that stalls (under one byte a second for the stall time) is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, o.stall.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tindrelow updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (t.too_big) return err("the response is larger than " + std::to_string(o.cap >> 20) + " MiB");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return err("the download was abandoned");
    return err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  report(t, true);
  return Fetched{status, std::move(t.body)};
}

}  // namespace

fs::path running_install_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path dir = exe.parent_path();
  if (!fs::is_regular_file(dir / kInstallMarker, ec)) return {};
  return dir;
}

Updater::Updater(Config config) : config_(std::move(config)) {}

Updater::~Updater() {
  std::lock_guard g(mu_);
  for (auto& [rid, h] : held_) h->closed = true;
}

std::shared_ptr<Updater::Held> Updater::find(uint32_t rid) {
  std::lock_guard g(mu_);
  auto it = held_.find(rid);
  return it == held_.end() ? nullptr : it->second;
}

tindrelow::Result<std::optional<Release>> Updater::check(std::chrono::milliseconds timeout) {
  auto current = parse_version(config_.current_version);
  if (!current) return err("update check failed: the program's own version is invalid");
  if (config_.endpoints.empty()) return err("update check failed: no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    FetchOptions o;
    o.ca_file = config_.ca_file;
    o.cap = config_.max_manifest_bytes;
    o.timeout = timeout;
    o.stall = config_.stall_timeout;
    auto got = fetch(endpoint, o);
    if (!got) {
      last_error = got.error();
      continue;
    }
    // "No Content" is how a release host says there is nothing newer.
    if (got->status == 204) return std::optional<Release>{};
    if (got->status < 200 || got->status > 299) {
      last_error = "HTTP status " + std::to_string(got->status);
      continue;
    }
    auto offered = read_manifest(got->body, *current, config_.targets);
    if (!offered) return err(offered.error());
    if (!*offered) return std::optional<Release>{};
    const auto& m = **offered;
    if (m.url.rfind("https://", 0) != 0) return err("the update manifest names a package address that is not HTTPS");
    auto held = std::make_shared<Held>();
    held->release.version = m.version;
    held->release.current_version = config_.current_version;
    held->release.date = m.date;
    held->release.body = m.notes;
    held->url = m.url;
    held->signature = m.signature;
    std::lock_guard g(mu_);
    held->release.rid = next_rid_++;
    held_[held->release.rid] = held;
    return std::optional<Release>{held->release};
  }
  return err("update check failed: " + last_error);
}

tindrelow::Status Updater::download(uint32_t rid, const std::function<void(const Progress&)>& progress) {
  auto h = find(rid);
  if (!h) return err("no update with this handle (it was closed)");
  auto key = parse_public_key(config_.pubkey);
  if (!key) return err(key.error());
  {
    std::lock_guard g(h->mu);
    if (h->downloading) return err("this update is already being downloaded");
    h->downloading = true;
    h->verified = false;
    h->package.clear();
  }
  struct Done {
    Held& h;
    ~Done() {
      std::lock_guard g(h.mu);
      h.downloading = false;
    }
  } done{*h};

  FetchOptions o;
  o.ca_file = config_.ca_file;
  o.cap = config_.max_package_bytes;
  o.stall = config_.stall_timeout;
  o.progress = progress ? &progress : nullptr;
  o.abandoned = &h->closed;
  auto got = fetch(h->url, o);
  if (!got) return err("update download failed: " + got.error());
  if (got->status < 200 || got->status > 299) {
    return err("update download failed: HTTP status " + std::to_string(got->status));
  }
  if (progress) progress(Progress{Progress::Finished, std::nullopt, 0});
  if (auto ok = verify_signature(*key, h->signature, got->body); !ok) {
    tindrelow::log_line("update " + h->release.version + " refused: " + ok.error());
    return ok;
  }
  std::lock_guard g(h->mu);
  if (h->closed) return err("the download was abandoned");
  h->package = std::move(got->body);
  h->verified = true;
  return {};
}

tindrelow::Status Updater::install(uint32_t rid) {
  auto h = find(rid);
  if (!h) return err("no update with this handle (it was closed)");
  std::lock_guard g(h->mu);
  if (h->downloading) return err("the update is still downloading");
  if (!h->verified) return err("the update has not been downloaded and verified yet");
  if (config_.install_dir.empty()) {
    return err("this copy of Tindrelow was not installed from an update package, so it cannot replace itself; "
               "install version " + h->release.version + " by hand");
  }
  auto st = install_package(h->package, config_.install_dir);
  if (st) tindrelow::log_line("installed update " + h->release.version + " into " + config_.install_dir.string());
  return st;
}

bool Updater::close(uint32_t rid) {
  std::shared_ptr<Held> h;
  {
    std::lock_guard g(mu_);
    auto it = held_.find(rid);
    if (it == held_.end()) return false;
    h = it->second;
    held_.erase(it);
  }
  h->closed = true;
  std::lock_guard g(h->mu);
  std::string().swap(h->package);
  h->verified = false;
  return true;
}

}  // namespace updater
