#pragma once
// Model downloads: a whisper model is one file written to a ".part" file and renamed once it is
// whole and checked; the Parakeet model is a gzip-compressed tar archive unpacked while it
// streams, into a staging folder that becomes the model folder only when complete. While bytes
// arrive, "tindrelow://download-progress" reports the progress.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/http_body.hpp"

namespace lib {

// How events leave this module: the event name and its JSON payload (the application's event
// sink in the program, a recorder in tests).
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

inline constexpr const char* kParakeetArchive = "parakeet-v3-int8.tar.gz";
inline constexpr const char* kGroqNothingToDownload = "groq has no model to download — enter your API key in Settings";
inline constexpr const char* kDownloadBusy = "a model download is already running — wait for it to finish";

// The first "content-length" field, when it is visible ASCII (or tabs) and a whole unsigned
// 64-bit decimal with an optional leading "+"; otherwise unknown.
std::optional<uint64_t> content_length(const HttpHeaders& headers);

// {"done_mb":…,"pct":…,"total_mb":…}: MiB with one decimal (halves away from zero); pct is the
// floored percentage capped at 100 (100 for a total of 0); null members when the total is unknown.
std::string progress_payload(uint64_t bytes_read, std::optional<uint64_t> total);

// Counts a body as it is read and reports the progress: on the first read after each 500 ms,
// and when a read reports the end of the body.
class ProgressReader : public ByteReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ProgressReader(ByteReader& inner, std::optional<uint64_t> total, EmitFn emit, Clock clock = {});

  tindrelow::Result<size_t> read(std::span<char> buffer) override;
  void emit();

  uint64_t bytes_read() const { return read_; }
  std::optional<uint64_t> total() const { return total_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  ByteReader& inner_;
  std::optional<uint64_t> total_;
  uint64_t read_ = 0;
  EmitFn emit_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_emit_;
};

struct TransferLimits {
  std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
  // Unpacked size of an archive beyond which it is refused.
  uint64_t max_unpacked_bytes = uint64_t{4} << 30;
};

// What a downloaded file must be before it replaces the destination.
struct ExpectedFile {
  std::optional<std::string> sha1_hex;  // lower-case hex, when the published digest is known
  std::string magic;                    // leading bytes of every valid file
  std::string what = "model file";      // for messages
};

// The file's last extension replaced by "part" ("ggml-base.en.bin" -> "ggml-base.en.part").
std::filesystem::path part_path(const std::filesystem::path& destination);

// GET into the ".part" file, then checks (announced length, digest, leading bytes) and renames
// it onto the destination. A failure after the ".part" file was created removes it.
tindrelow::Status download_file(const EmitFn& emit, const std::string& url, const std::filesystem::path& destination,
                                const ExpectedFile& expected, const TransferLimits& limits);

// GET a .tar.gz and unpack it while it streams. Only directories and regular files inside the
// model folder are accepted; anything else (absolute paths, "..", links, devices, entries outside
// the model folder, more than the size cap) refuses the archive. The archive is unpacked into a
// staging folder beside the model folder, which replaces the model folder only when the archive
// is complete and holds the model's "config.json". On any failure the model folder is removed.
tindrelow::Status download_and_extract_tar_gz(const EmitFn& emit, const std::string& url,
                                              const std::filesystem::path& unpack_into,
                                              const std::filesystem::path& model_dir, const TransferLimits& limits);

// Where models come from. The published addresses are the program's own; tests point them at
// a server on the loopback interface.
struct ModelSources {
  std::string whisper_repo;   // a whisper file is whisper_repo + "resolve/main/" + name
  std::string parakeet_host;  // the archive is parakeet_host + "parakeet-v3-int8.tar.gz"
  std::map<std::string, std::string, std::less<>> whisper_sha1;  // published digests by file name
  TransferLimits limits;

  static ModelSources published();
  std::string whisper_url(std::string_view file) const;
  std::string parakeet_url() const;
};

// The sources in force: the published ones unless a test installed others (nullopt restores them).
ModelSources model_sources();
void override_model_sources_for_tests(std::optional<ModelSources> sources);

// At most one model download runs at a time; whoever holds the slot may write model files.
class DownloadSlot {
 public:
  static std::optional<DownloadSlot> try_acquire();
  DownloadSlot(DownloadSlot&& other) noexcept;
  DownloadSlot& operator=(DownloadSlot&&) = delete;
  DownloadSlot(const DownloadSlot&) = delete;
  ~DownloadSlot();

 private:
  DownloadSlot() = default;
  bool held_ = true;
};

// Fetches the model of the effective engine into "models" of the data directory: the whisper
// file for the language and sizes, or the Parakeet archive for every other engine name.
tindrelow::Status download_model_files(const DownloadSlot& slot, const EmitFn& emit,
                                       const std::filesystem::path& data_dir, std::string_view engine,
                                       std::string_view language, bool fast, bool accurate,
                                       const ModelSources& sources);

}  // namespace lib
