#pragma once
// The shell's self-updater: asks the configured manifest endpoint for a newer release, downloads
// its package with progress, keeps it only when its minisign signature matches the configured
// public key, and installs it over the installation folder. A found release is held under a
// handle (its rid) until it is closed. Every call may come from any thread; check and download
// block, so callers run them on a thread of their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace updater {

struct Config {
  std::vector<std::string> endpoints;  // HTTPS addresses of the manifest, tried in order
  std::string pubkey;                  // the minisign public key (base64 of its file, as configured)
  std::string current_version;
  std::vector<std::string> targets = {"linux-x86_64"};  // the manifest's platform keys for this build
  // The folder the program was installed into from an update package; empty when it was not (a
  // build tree, a distribution package), and then it cannot replace itself.
  std::filesystem::path install_dir;
  // Tests only: trust this CA file instead of the system's.
  std::string ca_file;
  uint64_t max_manifest_bytes = 1u << 20;
  uint64_t max_package_bytes = 512ull << 20;
  std::chrono::milliseconds stall_timeout{30000};
};

// The file at the top of an installation folder (and of every update package) that marks it as
// one this program may replace.
inline constexpr const char* kInstallMarker = "tindrelow.install";

// The installation folder of the running program: its executable's folder when that holds the
// marker, else empty.
std::filesystem::path running_install_dir();

struct Release {
  uint32_t rid = 0;
  std::string version, current_version, date;
  std::optional<std::string> body;
};

struct Progress {
  enum Kind { Started, Chunk, Finished } kind = Started;
  std::optional<uint64_t> content_length;  // Started: the package's size when the server gives it
  uint64_t chunk_length = 0;               // Chunk: bytes received since the last Chunk
};

class Updater {
 public:
  explicit Updater(Config config);
  ~Updater();

  // A newer release, or nothing. The timeout covers the whole request.
  tindrelow::Result<std::optional<Release>> check(std::chrono::milliseconds timeout);
  // Downloads the release's package and verifies its signature; the verified package is kept
  // for install. Progress comes on the calling thread.
  tindrelow::Status download(uint32_t rid, const std::function<void(const Progress&)>& progress);
  // Installs the downloaded, verified package.
  tindrelow::Status install(uint32_t rid);
  // Releases the handle and the downloaded bytes; a download under way is abandoned.
  bool close(uint32_t rid);

 private:
  struct Held;
  std::shared_ptr<Held> find(uint32_t rid);
  Config config_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Held>> held_;
  uint32_t next_rid_ = 1;
};

// Unpacks a gzip-compressed tar package into a staging folder beside `install_dir` and puts it in
// the folder's place; the old folder is removed afterwards. Links, devices and paths leaving
// the folder are refused, and nothing changes unless the whole package unpacked.
tindrelow::Status install_package(std::string_view package, const std::filesystem::path& install_dir);

}  // namespace updater
