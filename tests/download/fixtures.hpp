#pragma once
// What the download tests serve: HTTPS servers on the loopback interface (certificates of a test
// CA) with routes set per test, and tar.gz archives (honest or hostile) written with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_pki.hpp"

namespace download_fixtures {

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> listing(const std::filesystem::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The test CA that the download's client must be told to trust.
inline std::string ca_file() { return testing_support::TestPki::shared().path("ca.pem"); }

class LoopbackServer {
 public:
  enum class Scheme { Https, Http };
  // 127.0.0.2 is a second loopback host: a redirect there goes to another host.
  explicit LoopbackServer(Scheme scheme = Scheme::Https, std::string address = "127.0.0.1")
      : scheme_(scheme), address_(std::move(address)) {
    const auto& pki = testing_support::TestPki::shared();
    if (scheme == Scheme::Https) {
      if (!pki.ok()) throw std::runtime_error("openssl could not make the test certificates");
      server_ = std::make_unique<httplib::SSLServer>(pki.path("server.pem").c_str(), pki.path("server.key").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    port_ = server_->bind_to_any_port(address_.c_str());
    if (port_ <= 0) throw std::runtime_error("cannot bind " + address_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LoopbackServer() {
    release();
    server_->stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }
  std::string url(const std::string& path) const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) +
           path;
  }

  // A handler that must hold its connection open waits here; the server's end releases it.
  void hold(std::chrono::seconds at_most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, at_most, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Scheme scheme_;
  std::string address_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The public model hub as a download meets it: "resolve" addresses on one host answer small files
// directly, and files of its large-file store with a redirect to a file store on another host
// and path (a signed address, with X-Linked-Size naming the size). Requests are recorded.
class HubStandIn {
 public:
  // What an address does in place of serving its file whole.
  enum class Fault { None, NotFound, CutShort, Hold, PlainHttpRedirect };

  HubStandIn() {
    hub.http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { on_hub(req, res); });
    store.http().Get(R"(/xet-bridge/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(store_log_, req);
      size_t id = std::stoul(req.matches[1]);
      std::string path;
      {
        std::lock_guard lock(mu_);
        if (id >= stored_.size()) {
          res.status = 404;
          return;
        }
        path = stored_[id];
      }
      serve(path, res);
    });
    plain.http().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(plain_log_, req);
      res.status = 404;
    });
  }

  // The hub's origin, as ModelSources::hub takes it.
  std::string origin() const { return hub.url("/"); }

  void publish(const std::string& path, std::string data, bool large) {
    std::lock_guard lock(mu_);
    files_[path] = {std::move(data), large, Fault::None};
  }
  void fault(const std::string& path, Fault f) {
    std::lock_guard lock(mu_);
    files_[path].fault = f;
  }
  // "METHOD path" of every request, in arrival order.
  std::vector<std::string> hub_requests() { return take(hub_log_); }
  std::vector<std::string> store_requests() { return take(store_log_); }
  std::vector<std::string> plain_requests() { return take(plain_log_); }
  // Whether a held address has started sending (the body has begun arriving at the client).
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

  LoopbackServer hub;
  LoopbackServer store{LoopbackServer::Scheme::Https, "127.0.0.2"};
  LoopbackServer plain{LoopbackServer::Scheme::Http, "127.0.0.2"};

 private:
  struct File {
    std::string data;
    bool large = false;
    Fault fault = Fault::None;
  };

  void record(std::vector<std::string>& log, const httplib::Request& req) {
    std::lock_guard lock(mu_);
    log.push_back(req.method + " " + req.path);
  }
  std::vector<std::string> take(std::vector<std::string>& log) {
    std::lock_guard lock(mu_);
    return std::exchange(log, {});
  }

  void on_hub(const httplib::Request& req, httplib::Response& res) {
    record(hub_log_, req);
    std::unique_lock lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end() || it->second.fault == Fault::NotFound) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
      return;
    }
    if (it->second.fault == Fault::PlainHttpRedirect) {
      res.set_redirect(plain.url("/xet-bridge/0"));
      return;
    }
    if (!it->second.large) {
      lock.unlock();
      serve(req.path, res);
      return;
    }
    stored_.push_back(req.path);
    res.set_header("X-Linked-Size", std::to_string(it->second.data.size()));
    res.set_redirect(store.url("/xet-bridge/" + std::to_string(stored_.size() - 1) +
                               "?X-Amz-Expires=3600&X-Amz-Signature=5f0e2d"));
  }

  void serve(const std::string& path, httplib::Response& res) {
    File f;
    {
      std::lock_guard lock(mu_);
      f = files_[path];
    }
    if (f.fault == Fault::None) {
      res.set_content(f.data, "application/octet-stream");
      return;
    }
    // Announces the whole length, sends half, then (held) waits or closes the connection.
    res.set_content_provider(f.data.size(), "application/octet-stream",
                             [this, f](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(f.data.data(), f.data.size() / 2);
                               if (f.fault == Fault::Hold) {
                                 {
                                   std::lock_guard lock(mu_);
                                   holding_ = true;
                                 }
                                 hold_release_wait();
                               }
                               return false;
                             });
  }
  void hold_release_wait() { store.hold(std::chrono::seconds(60)); }

  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> stored_;
  std::vector<std::string> hub_log_, store_log_, plain_log_;
  bool holding_ = false;
};

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // file contents
  std::string link;  // target of a link
};

inline TarEntry file(std::string path, std::string data) { return {std::move(path), TarEntry::Kind::File, std::move(data), {}}; }
inline TarEntry dir(std::string path) { return {std::move(path), TarEntry::Kind::Dir, {}, {}}; }

// Like bsdtar, the writer pads its output with zero bytes to a whole 10 KiB block unless told
// not to.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries, bool padded = true) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (!padded) archive_write_set_bytes_in_last_block(a, 1);
  auto writer = [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, writer, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_perm(ae, 0666);
        archive_entry_set_rdevmajor(ae, 1);
        archive_entry_set_rdevminor(ae, 3);
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        archive_entry_set_perm(ae, 0644);
        break;
    }
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace download_fixtures
