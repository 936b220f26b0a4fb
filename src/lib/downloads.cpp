/*
 * Downloads speech models and puts them in place once their checks have passed.
 * download_model_files picks the way by engine: a single file through a ".part" file, a folder
 * fetched file by file, or a gzipped tar archive unpacked while it arrives. In each case the body
 * is read through a ProgressReader, which counts bytes and sends progress events, and is written
 * beside its final place, to be renamed there at the end. The caller must hold the process-wide
 * DownloadSlot, because each run begins by deleting what earlier runs left behind.
 */
#include "lib/downloads.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "lib/engine_choice.hpp"

namespace lib {

namespace fs = std::filesystem;
using tindrelow::err;
using tindrelow::Result;
using tindrelow::Status;

namespace {

constexpr std::string_view kProgressEvent = "tindrelow://download-progress";
// Least time between two events while data flows; the end of a body is reported without waiting
// for it.
constexpr std::chrono::milliseconds kEmitInterval{500};
// The leading bytes of every GGML whisper model: the magic 0x67676d6c, little-endian.
constexpr std::string_view kGgmlMagic{"lmgg", 4};

// Compares header names, which HTTP treats without regard to case. Folding just A to Z keeps the
// result independent of the locale.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Rounds to one decimal for display: 1600000 bytes are 1.5259 MiB, times ten and rounded 15, so
// 1.5 is shown.
double tenths_of_mib(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) * 0x1p-20 * 10.0) / 10.0;
}

std::string errno_text(const std::error_code& ec) { return tindrelow::os_error_text(ec.value()); }

// Two lower-case digits per byte, high half first, so 0x0a gives "0a". The comparison with the
// expected digest is a plain string comparison and relies on that form.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Running SHA-1 over the pieces of a download, so the file need not be read again. It owns the
// OpenSSL context, hence no copies. hex_digest finalizes the context: call it once, after the last
// update.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Repeats until all n bytes are out, since write may take fewer than asked. An interrupted call is
// simply tried again.
Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(tindrelow::os_error_text(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::string incomplete_text(uint64_t got, uint64_t total) {
  return "download incomplete: received " + std::to_string(got) + " of " + std::to_string(total) + " bytes";
}

}  // namespace

// --- progress --------------------------------------------------------------------

namespace {

// The first field named `name`, when it is visible ASCII (or tabs) and a whole unsigned 64-bit
// decimal with an optional leading "+"; otherwise unknown.
std::optional<uint64_t> size_field(const HttpHeaders& headers, std::string_view name) {
  // The first field of that name decides, even when its value is unusable; a later duplicate is
  // not consulted.
  for (const auto& [field, value] : headers) {
    if (!ascii_ieq(field, name)) continue;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
    }
    std::string_view digits = value;
    // One plus sign is dropped, so "+512" reads as 512, while "++5" fails at the second sign in
    // the digit loop.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With n at 1844674407370955161 a next digit 5 gives
      // exactly UINT64_MAX and passes; a 6 makes the size unknown.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> content_length(const HttpHeaders& headers) { return size_field(headers, "content-length"); }

// Builds the event's JSON. The percentage is rounded down, so 999 of 1000 bytes shows 99, and 100
// appears only when the total is reached, exceeded or zero.
std::string progress_payload(uint64_t bytes_read, std::optional<uint64_t> total) {
  tindrelow::SortedJson j = tindrelow::SortedJson::object();
  j["done_mb"] = tenths_of_mib(bytes_read);
  if (total) {
    uint64_t pct = 100;
    if (*total != 0 && bytes_read < *total) {
      __extension__ using u128 = unsigned __int128;
      // The product is formed in 128 bits, because a byte count times 100 can exceed 64 bits.
      // Since bytes_read is below the total here, the quotient is at most 99 and the division
      // never meets a zero.
      pct = static_cast<uint64_t>(static_cast<u128>(bytes_read) * 100 / *total);
    }
    j["pct"] = pct;
    j["total_mb"] = tenths_of_mib(*total);
  } else {
    // With an unknown total the keys stay present as null, so the page can tell this from a
    // missing field.
    j["pct"] = nullptr;
    j["total_mb"] = nullptr;
  }
  return tindrelow::to_compact(j);
}

ProgressReader::ProgressReader(ByteReader& inner, std::optional<uint64_t> total, EmitFn emit, Clock clock,
                               uint64_t before)
    : inner_(inner), total_(total), before_(before), emit_(std::move(emit)), clock_(std::move(clock)) {
  // The interval counts from construction, so a body that takes longer than half a second gets its
  // first event after that time, not with its first piece.
  last_emit_ = now();
}

std::chrono::steady_clock::time_point ProgressReader::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<size_t> ProgressReader::read(std::span<char> buffer) {
  // A failed read returns before the count and the event, so no progress is reported for it.
  auto n = inner_.read(buffer);
  if (!n) return n;
  read_ += *n;
  auto t = now();
  // Zero bytes mean the end of the body. That event goes out whatever the time, so the page sees
  // the final count even after a very quick download.
  if (*n == 0 || t - last_emit_ >= kEmitInterval) {
    emit();
    last_emit_ = t;
  }
  return n;
}

void ProgressReader::emit() {
  if (emit_) emit_(kProgressEvent, progress_payload(model_bytes(), total_));
}

// --- a single file ------------------------------------------------------------------

fs::path part_path(const fs::path& destination) {
  // Replaces the last extension: "a.en.bin" becomes "a.en.part". The file stays in the
  // destination's folder, so the final rename does not cross file systems, and
  // remove_download_leftovers recognizes it by the same rule.
  fs::path p = destination;
  return p.replace_extension("part");
}

namespace {

HttpBody::Options http_options(const TransferOptions& transfer) { return {transfer.stall_limit, transfer.ca_file}; }

// Copies the body into `fd` through an 8 KiB buffer, showing each piece to `seen`.
Status copy_body(ProgressReader& reader, int fd, const std::function<void(const char*, size_t)>& seen) {
  std::vector<char> buf(8 * 1024);
  for (;;) {
    auto n = reader.read(buf);
    if (!n) return err(n.error());
    if (*n == 0) return {};
    // The observer sees a piece before it is written. A failed write ends the download, so a
    // digest ahead of the file does no harm.
    if (seen) seen(buf.data(), *n);
    if (auto w = write_all(fd, buf.data(), *n); !w) return w;
  }
}

// Flushes and closes `fd` (set to -1 whatever happens).
Status close_synced(int& fd) {
  const bool synced = ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno. A failed flush is reported in preference to a
  // failed close.
  const int sync_errno = errno;
  const int closed = ::close(fd);
  // Callers' clean-up tests for a negative descriptor, so resetting it here prevents a second
  // close of a number that may already belong to another file.
  fd = -1;
  if (!synced) return err(tindrelow::os_error_text(sync_errno));
  if (closed != 0) return err(tindrelow::os_error_text(errno));
  return {};
}

}  // namespace

// Writes to the part file, then checks length, leading bytes and digest in that order, and renames
// last. An existing destination stays untouched until the rename.
Status download_file(const EmitFn& emit, const std::string& url, const fs::path& destination,
                     const ExpectedFile& expected, const TransferOptions& transfer) {
  const fs::path part = part_path(destination);
  // The request comes before the open, so a server that cannot be reached leaves no part file
  // behind.
  auto body = HttpBody::get(url, http_options(transfer));
  if (!body) return err(body.error());
  ProgressReader reader(**body, content_length((*body)->headers()), emit);

  // Truncation discards the content of a leftover part file; a download starts from the beginning,
  // never in the middle.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(tindrelow::os_error_text(errno));
  auto fail = [&](std::string message) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());  // a partial or wrong file is of no use to a later attempt
    return err(std::move(message));
  };

  Sha1 sha;
  std::string head;
  auto copied = copy_body(reader, fd, [&](const char* p, size_t n) {
    sha.update(p, n);
    // Collects just the first magic.size() bytes, across pieces if need be: with four wanted and
    // pieces of 3 and 8192 bytes, it takes 3 and then 1.
    if (head.size() < expected.magic.size()) head.append(p, std::min(n, expected.magic.size() - head.size()));
  });
  if (!copied) return fail(copied.error());
  reader.emit();
  if (auto closed = close_synced(fd); !closed) return fail(closed.error());

  const std::string name = destination.filename().string();
  // Compared only when the server announced a length; otherwise the checks below have to find a
  // cut-off file.
  if (reader.total() && reader.bytes_read() != *reader.total())
    return fail(incomplete_text(reader.bytes_read(), *reader.total()));
  // Catches, for instance, an HTML error page sent in place of the model. An empty or very short
  // body fails too, because head is then shorter than the magic.
  if (head != expected.magic)
    return fail("download failed: " + name + " is not a " + expected.what + " (the server sent something else)");
  if (expected.sha1_hex) {
    std::string got = sha.hex_digest();
    if (got != *expected.sha1_hex)
      return fail("download damaged: " + name + " has SHA-1 " + got + ", expected " + *expected.sha1_hex);
  }

  std::error_code ec;
  // Replaces an old file in one step, so a reader opening the destination finds either the old
  // file or the complete new one.
  fs::rename(part, destination, ec);
  if (ec) return fail(errno_text(ec));
  return {};
}

// --- staging folders ----------------------------------------------------------------

namespace {

// For a model folder "models/m" this is ".m.staging-"; the cleanup matches the same prefix.
std::string staging_prefix(const fs::path& model_dir) { return "." + model_dir.filename().string() + ".staging-"; }

// A new, empty folder beside the model folder, named so that remove_download_leftovers knows it;
// removed with everything in it when the guard ends unless it was renamed away before.
class StagingFolder {
 public:
  // The folder is made beside the model folder, so moving it into place is a rename within one
  // parent. mkdtemp overwrites the six X in tmpl with a unique ending, which is why the string
  // must be writable.
  static Result<StagingFolder> create(const fs::path& model_dir) {
    if (auto made = tindrelow::create_dirs(model_dir.parent_path()); !made) return err(made.error());
    std::string tmpl = (model_dir.parent_path() / (staging_prefix(model_dir) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(tindrelow::os_error_text(errno));
    return StagingFolder(tmpl);
  }
  // Empties the source's path, so that just one of the two guards removes the folder.
  StagingFolder(StagingFolder&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (dir_.empty()) return;
    std::error_code ec;
    // After a successful rename the path no longer exists and this removes nothing. Errors are
    // dropped, as a destructor has nobody to tell; the next download's cleanup tries again.
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  explicit StagingFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// Puts `fresh` in place of the model folder. What was there moves into `aside` (a staging folder,
// removed afterwards), so that a process killed in between leaves only staging folders behind.
Status replace_model_dir(const fs::path& fresh, const fs::path& model_dir, const fs::path& aside) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a dangling link in the model's place is
  // moved aside as well.
  const bool had_one = fs::exists(fs::symlink_status(model_dir, ec));
  if (had_one) {
    // The old folder has to go first, because a rename cannot replace a folder that has files in
    // it.
    fs::rename(model_dir, aside / ".previous", ec);
    if (ec) return err(errno_text(ec));
  }
  fs::rename(fresh, model_dir, ec);
  if (ec) {
    // The model that was there goes back, or the staging folder's removal would take it.
    std::error_code back;
    // A failure of the way back goes into its own variable, so the caller still gets the error of
    // the rename that failed first.
    if (had_one) fs::rename(aside / ".previous", model_dir, back);
    return err(errno_text(ec));
  }
  return {};
}

}  // namespace

// The unused slot parameter makes callers show that they hold the download slot. Without it this
// could delete the files of a download that is still running.
void remove_download_leftovers(const DownloadSlot&, const fs::path& models) {
  const std::string staging = staging_prefix(models / kParakeetDir);
  std::vector<std::string> parts;
  for (const char* name : {kWhisperTinyEn, kWhisperBaseEn, kWhisperSmall, kWhisperBase})
    parts.push_back(part_path(name).string());
  std::error_code ec;
  // If the folder cannot be listed, the iterator starts at its end and nothing is removed.
  for (const auto& entry : fs::directory_iterator(models, ec)) {
    const std::string name = entry.path().filename().string();
    // Staging folders match by prefix because of their random ending, part files by exact name;
    // the finished models match neither and stay.
    if (!name.starts_with(staging) && std::find(parts.begin(), parts.end(), name) == parts.end()) continue;
    std::error_code gone;
    fs::remove_all(entry.path(), gone);  // what cannot be removed now is tried again next time
  }
}

// --- a model folder of files ----------------------------------------------------------

namespace {

// The size a HEAD answer gives for the file: a file store's redirect names it in X-Linked-Size,
// a direct answer in its Content-Length.
std::optional<uint64_t> announced_size(const HttpBody::Head& head) {
  // The Content-Length of a redirect measures the redirect's own body, not the file, so it is not
  // used as a substitute.
  if (head.status >= 300 && head.status < 400) return size_field(head.headers, "x-linked-size");
  if (head.status >= 200 && head.status < 300) return content_length(head.headers);
  return std::nullopt;
}

}  // namespace

// Asks for all sizes first, then fetches the files one after another into a staging folder, lets
// `check` judge the whole and swaps it in. A failure before the swap leaves the current model
// folder as it was.
Status download_model_folder(const EmitFn& emit, const std::vector<std::pair<std::string, std::string>>& urls,
                             const fs::path& model_dir, const CheckModel& check, const TransferOptions& transfer) {
  for (const auto& [name, url] : urls) {
    // The name is joined to the staging path below, and a slash or ".." would lead out of that
    // folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return err("not a file name: " + tindrelow::quote(name));
  }
  // The whole model's size, so that every event covers all of it; unknown when one file's is.
  std::vector<std::optional<uint64_t>> sizes;
  std::optional<uint64_t> total = 0;
  for (const auto& [name, url] : urls) {
    auto head = HttpBody::head(url, http_options(transfer));
    if (!head) return err(name + ": " + head.error());
    sizes.push_back(announced_size(*head));
    // Once reset, the total stays unknown: sizes of 100, unknown and 300 give no total instead of
    // a misleading 400.
    if (total && sizes.back()) {
      *total += *sizes.back();
    } else {
      total.reset();
    }
  }

  auto staging = StagingFolder::create(model_dir);
  if (!staging) return err(staging.error());
  uint64_t before = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    const auto& [name, url] = urls[i];
    auto fail = [&name](const std::string& why) { return err(name + ": " + why); };
    auto body = HttpBody::get(url, http_options(transfer));
    if (!body) return fail(body.error());
    // The length this answer announces; without one, the one the size request gave.
    std::optional<uint64_t> expected = content_length((*body)->headers());
    // The GET answer's own length takes precedence, as it describes the body actually being read.
    // When neither is known the length goes unchecked.
    if (!expected) expected = sizes[i];
    ProgressReader reader(**body, total, emit, {}, before);
    // O_EXCL makes a name listed twice an error instead of letting the second file overwrite the
    // first.
    int fd = ::open((staging->path() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(tindrelow::os_error_text(errno));
    auto copied = copy_body(reader, fd, {});
    if (!copied) {
      ::close(fd);
      return fail(copied.error());
    }
    if (auto closed = close_synced(fd); !closed) return fail(closed.error());
    if (expected && reader.bytes_read() != *expected) return fail(incomplete_text(reader.bytes_read(), *expected));
    // Carries the count on, so that the next file's progress continues from here and is measured
    // against the whole model.
    before = reader.model_bytes();
  }
  if (check) {
    // Runs on the staged files, so a model that fails here never replaces the one in use.
    if (auto checked = check(staging->path()); !checked) return checked;
  }
  // The old model needs a second folder to move into: the first is itself renamed to the model
  // folder, and the old files would travel along inside it.
  auto aside = StagingFolder::create(model_dir);
  if (!aside) return err(aside.error());
  return replace_model_dir(staging->path(), model_dir, aside->path());
}

// --- the archive ---------------------------------------------------------------------

namespace {

// The body, through a 32 KiB buffer, inflated as gzip. zlib checks each member's CRC-32 and
// length at its end, which the tar reader alone would never reach (it stops at the end-of-archive
// blocks), so a damaged download cannot pass as a complete one.
class GzipSource {
 public:
  explicit GzipSource(ProgressReader& reader) : reader_(reader) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A failure is kept
    // in error_, which read returns before it touches the stream.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) error_ = "out of memory";
  }
  ~GzipSource() { inflateEnd(&z_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Decompressed bytes into `out`; 0 once the compressed stream has ended cleanly.
  Result<size_t> read(std::span<char> out) {
    // Errors stick: after one failure, later reads give the same text and do not go on in a broken
    // stream.
    if (!error_.empty()) return err(error_);
    for (;;) {
      if (z_.avail_in == 0 && !body_ended_) {
        auto n = reader_.read(in_);
        if (!n) return fail(n.error());
        if (*n == 0) {
          body_ended_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(*n);
        }
      }
      if (z_.avail_in == 0 && body_ended_) {
        // Input may end only between members. Here the trailer with the checksum has not been
        // reached, so the data is incomplete.
        if (member_open_) return fail("corrupt gzip stream: the data ends early");
        return size_t{0};
      }
      if (!member_open_) {
        // After a complete member: zero bytes are padding (archivers fill the last block with
        // them); anything else must be another member.
        while (z_.avail_in > 0 && *z_.next_in == 0) {
          ++z_.next_in;
          --z_.avail_in;
        }
        // The padding used up this piece, and more padding or another member may follow in the
        // next one.
        if (z_.avail_in == 0) continue;
        // Prepares the decoder for the next member but keeps the unread input, which starts with
        // that member's header.
        if (inflateReset(&z_) != Z_OK) return fail("corrupt gzip stream");
        member_open_ = true;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_open_ = false;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        return fail(std::string("corrupt gzip stream: ") + (z_.msg ? z_.msg : "unreadable data"));
      }
      // Zero is reserved for the end of the stream, so a step that consumed input without output,
      // such as a gzip header alone, goes round again.
      if (produced > 0) return produced;
    }
  }

  // Reads to the end of the compressed stream, so its checks run and the body is counted whole.
  tindrelow::Status drain() {
    std::vector<char> sink(32 * 1024);
    for (;;) {
      auto n = read(sink);
      if (!n) return err(n.error());
      if (*n == 0) return {};
    }
  }

  const std::string& error() const { return error_; }

 private:
  // Keeps the text as well as returning it, since archive_read_cb can pass libarchive no more than
  // a failure and unpack_stream fetches the reason through error().
  Result<size_t> fail(std::string message) {
    error_ = std::move(message);
    return err(error_);
  }
  ProgressReader& reader_;
  std::vector<char> in_ = std::vector<char>(32 * 1024);
  z_stream z_{};
  // True from the start, so that an empty body is reported as ending early and not taken for a
  // clean end.
  bool member_open_ = true;
  // Remembers that the reader returned 0, so it is not asked again and sends no further
  // end-of-body event.
  bool body_ended_ = false;
  std::string error_;
};

// What the libarchive callback works on. libarchive reads straight from the buffer until its next
// call, so this object has to outlive the archive handle.
struct ArchiveSource {
  explicit ArchiveSource(GzipSource& g) : gzip(g) {}
  GzipSource& gzip;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// Hands libarchive the next block of tar data. Zero tells it that the input has ended, -1 that
// reading failed.
la_ssize_t archive_read_cb(struct archive* a, void* user, const void** out) {
  auto* src = static_cast<ArchiveSource*>(user);
  auto n = src->gzip.read(src->buffer);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().c_str());
    return -1;
  }
  *out = src->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Splits a path into names, dropping "." and the empty last part of "a/b/", so that counts and
// comparisons work on real names.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

// The entry's path below the unpack folder, or why it is refused.
Result<fs::path> checked_entry_path(const char* raw, const std::vector<std::string>& root) {
  if (raw == nullptr || *raw == '\0') return err("refused archive entry without a path");
  std::string_view path(raw);
  std::string shown = tindrelow::quote(path);
  // With the model folder "m" as root, "./m/x.bin" comes back as "m/x.bin", while "/m/x.bin",
  // "m/../x" and "other/x" are errors.
  if (path.front() == '/') return err("refused archive entry " + shown + ": absolute path");
  std::vector<std::string> parts;
  size_t start = 0;
  // Running up to and including the path's length takes in the last name, which has no slash after
  // it; the empty name after a trailing slash is skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (c == "..") return err("refused archive entry " + shown + ": path with \"..\"");
    if (!c.empty() && c != ".") parts.emplace_back(c);
    start = slash + 1;
  }
  // The unpack folder itself ("./", as `tar -C dir .` writes it) and the folders down to the
  // model folder come back as they are; the caller accepts them as folders only.
  if (parts.size() <= root.size() && std::equal(parts.begin(), parts.end(), root.begin())) {
    fs::path rel;
    for (const auto& c : parts) rel /= c;
    return rel;
  }
  // Compares whole names, not text, so a root of "m" does not admit "m2/x.bin".
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
    std::string folder;
    for (const auto& r : root) folder += (folder.empty() ? "" : "/") + r;
    return err("refused archive entry " + shown + ": outside the model folder " + folder);
  }
  fs::path rel;
  for (const auto& c : parts) rel /= c;
  return rel;
}

const char* refused_kind(struct archive_entry* e) {
  // Asked before the file type, so an entry with a hard-link target is refused whatever type it
  // carries.
  if (archive_entry_hardlink(e) != nullptr) return "hard link";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "device file";
    case AE_IFIFO:
      return "named pipe";
    case AE_IFSOCK:
      return "socket";
    default:
      return "neither a file nor a folder";
  }
}

std::string cap_text(uint64_t cap) {
  return "the unpacked archive exceeds the limit of " + std::to_string(cap >> 20) + " MiB";
}

// Writes the archive's files and folders below `staging`. On an error it returns at once and
// leaves the partial files to the caller's StagingFolder.
Status unpack_stream(ArchiveSource& src, const fs::path& staging, const std::vector<std::string>& root,
                     uint64_t cap) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return err("out of memory");
  archive_read_support_format_tar(a.get());  // the gzip layer is ours, below
  auto archive_error = [&]() -> std::string {
    // A fault in the gzip layer or the transfer is the actual cause, so its text goes before
    // libarchive's account of it.
    if (!src.gzip.error().empty()) return src.gzip.error();
    const char* t = archive_error_string(a.get());
    return t ? t : "unreadable archive";
  };
  if (archive_read_open(a.get(), &src, nullptr, archive_read_cb, nullptr) != ARCHIVE_OK) return err(archive_error());

  uint64_t unpacked = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Entries that merely carry a warning are still unpacked; codes below ARCHIVE_WARN end the
    // unpacking.
    if (rc < ARCHIVE_WARN) return err(archive_error());

    auto rel = checked_entry_path(archive_entry_pathname(entry), root);
    if (!rel) return err(rel.error());
    if (const char* kind = refused_kind(entry))
      return err("refused archive entry " + tindrelow::quote(archive_entry_pathname(entry)) + ": " + kind);
    const fs::path target = staging / *rel;

    if (archive_entry_filetype(entry) == AE_IFDIR) {
      if (auto made = tindrelow::create_dirs(target); !made) return made;
      continue;
    }
    // A file must lie below the model folder. With the root "m", a file entry "m" has one name and
    // is refused, while "m/x.bin" has two and passes.
    if (components(*rel).size() <= root.size())
      return err("refused archive entry " + tindrelow::quote(archive_entry_pathname(entry)) + ": not a folder");
    // Refuses by the announced size before anything is written: with a cap of 100 and 90 unpacked,
    // an entry of 20 exceeds the remaining 10. The subtraction cannot wrap, because the loop below
    // returns as soon as unpacked passes the cap.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > cap - unpacked)
      return err(cap_text(cap));
    if (auto made = tindrelow::create_dirs(target.parent_path()); !made) return made;
    // Nothing in the staging folder is a link (links are refused), and O_NOFOLLOW keeps it so.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return err(tindrelow::os_error_text(errno));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        ::close(fd);
        return err(archive_error());
      }
      if (n == 0) break;
      // Counts the bytes actually delivered, so the limit also holds for an entry that announces
      // no size.
      unpacked += static_cast<uint64_t>(n);
      if (unpacked > cap) {
        ::close(fd);
        return err(cap_text(cap));
      }
      if (auto w = write_all(fd, buf.data(), static_cast<size_t>(n)); !w) {
        ::close(fd);
        return w;
      }
    }
    if (::close(fd) != 0) return err(tindrelow::os_error_text(errno));
  }
  return {};
}

Status unpack_into_model_dir(ProgressReader& reader, const fs::path& unpack_into, const fs::path& model_dir,
                             const TransferOptions& transfer) {
  // Computed from the path text without looking at the disk: "models/m" relative to "models" gives
  // "m", the place the archive must use for the model.
  const fs::path rel = model_dir.lexically_normal().lexically_relative(unpack_into.lexically_normal());
  const std::vector<std::string> root = components(rel);
  // An empty result means both folders are the same, and a leading ".." means the model lies
  // outside. Replacing the folder would be wrong in either case.
  if (root.empty() || root.front() == "..") return err("the model folder is not inside " + unpack_into.string());

  // Uses just the last name of the model folder, so the staging folder sits directly in
  // unpack_into, where the cleanup looks for it.
  auto staged = StagingFolder::create(unpack_into / model_dir.filename());
  if (!staged) return err(staged.error());
  const fs::path& staging = staged->path();

  GzipSource gzip(reader);
  ArchiveSource src(gzip);
  if (auto s = unpack_stream(src, staging, root, transfer.max_unpacked_bytes); !s) return s;
  // The tar end marker comes before the end of the body: read on, so that the gzip checks run,
  // the length can be compared and the final progress goes out.
  if (auto d = gzip.drain(); !d) return d;
  if (reader.total() && reader.bytes_read() != *reader.total())
    return err(incomplete_text(reader.bytes_read(), *reader.total()));

  const fs::path fresh = staging / rel;
  std::error_code ec;
  // Tested before the swap, so an archive without the marker file is not put in place as a model.
  if (!fs::exists(fresh / kParakeetMarker, ec))
    return err("the archive holds no " + (rel / kParakeetMarker).generic_string());
  if (auto made = tindrelow::create_dirs(model_dir.parent_path()); !made) return made;
  // The staging folder can also take the old model here, because only the subfolder `fresh` is
  // renamed out of it.
  return replace_model_dir(fresh, model_dir, staging);
}

}  // namespace

// Streams the archive straight into the unpacking without storing it. On failure the model folder
// is removed, including a model that was there before the call.
Status download_and_extract_tar_gz(const EmitFn& emit, const std::string& url, const fs::path& unpack_into,
                                   const fs::path& model_dir, const TransferOptions& transfer) {
  auto remove_model = [&] {
    std::error_code ec;
    fs::remove_all(model_dir, ec);  // a half-unpacked model must never count as present
  };
  auto body = HttpBody::get(url, http_options(transfer));
  if (!body) {
    remove_model();
    return err(body.error());
  }
  ProgressReader reader(**body, content_length((*body)->headers()), emit);
  if (auto s = unpack_into_model_dir(reader, unpack_into, model_dir, transfer); !s) {
    remove_model();
    // The prefix marks errors that came after the connection was made, which includes a transfer
    // that broke off.
    return err("extract: " + s.error());
  }
  return {};
}

// --- sources and the model of the effective engine ------------------------------------

ModelSources ModelSources::published() {
  ModelSources s;
  s.hub = kModelHub;
  // The SHA-1 digests that the whisper.cpp model repository publishes for its files.
  s.whisper_sha1 = {
      {kWhisperTinyEn, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
      {kWhisperBaseEn, "137c40403d78fd54d454da0f9bd998f78703390c"},
      {kWhisperBase, "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
      {kWhisperSmall, "6fe57ddcfdd1c6b07cdcc73aaf620810ce5fc771"},
  };
  return s;
}

// Joins the parts as hub, repository, "/resolve/main/" and file name, so it follows the main
// branch. The Parakeet files below are taken from a fixed revision instead.
std::string ModelSources::whisper_url(std::string_view file) const {
  return hub + kWhisperRepo + "/resolve/main/" + std::string(file);
}

std::string ModelSources::parakeet_file_url(std::string_view file) const {
  return hub + kParakeetRepo + "/resolve/" + kParakeetRevision + "/" + std::string(file);
}

std::string ModelSources::parakeet_archive_url() const {
  // With no host set this is just the archive's path, so download_model_files calls it only after
  // testing for the host.
  return parakeet_archive_host.value_or(std::string()) + kParakeetArchive;
}

namespace {
// Guards the override below, which may be set on one thread while another reads the sources.
std::mutex g_sources_mu;
std::optional<ModelSources> g_sources_override;
// Set while a DownloadSlot is held; one flag covers all models and engines in the process.
std::atomic<bool> g_download_busy{false};
}  // namespace

ModelSources model_sources() {
  std::lock_guard lock(g_sources_mu);
  // Returns a copy made under the lock, so a download keeps its sources even if the override
  // changes meanwhile.
  return g_sources_override ? *g_sources_override : ModelSources::published();
}

void override_model_sources_for_tests(std::optional<ModelSources> sources) {
  std::lock_guard lock(g_sources_mu);
  g_sources_override = std::move(sources);
}

std::optional<DownloadSlot> DownloadSlot::try_acquire() {
  // Reads and sets the flag in one step, so of two threads that arrive together one gets the slot
  // and the other nullopt. Nobody waits.
  if (g_download_busy.exchange(true)) return std::nullopt;
  return DownloadSlot();
}

// The source gives up its claim; otherwise its destructor would clear the flag while the new
// holder is still downloading.
DownloadSlot::DownloadSlot(DownloadSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }

DownloadSlot::~DownloadSlot() {
  if (held_) g_download_busy.store(false);
}

// Chooses sources, destination and checks for the engine, and returns once the download has ended.
Status download_model_files(const DownloadSlot& slot, const EmitFn& emit, const fs::path& data_dir,
                            std::string_view engine, std::string_view language, bool fast, bool accurate,
                            const ModelSources& sources, const CheckModel& check) {
  // Answered before any folder is created or cleaned.
  if (engine == "groq") return err(kGroqNothingToDownload);
  const fs::path models = models_dir(data_dir);
  if (auto made = tindrelow::create_dirs(models); !made) return made;
  // Partial files found now belong to no running download in this process, since the caller holds
  // the slot.
  remove_download_leftovers(slot, models);
  // Engine names other than "groq" and "whisper" take the Parakeet route.
  if (engine != "whisper") {
    // The archive route does not use `check`; it looks for the marker file itself.
    if (sources.parakeet_archive_host)
      return download_and_extract_tar_gz(emit, sources.parakeet_archive_url(), models, parakeet_dir(data_dir),
                                         sources.transfer);
    std::vector<std::pair<std::string, std::string>> urls;
    for (const char* name : kParakeetFiles) urls.emplace_back(name, sources.parakeet_file_url(name));
    return download_model_folder(emit, urls, parakeet_dir(data_dir), check, sources.transfer);
  }

  const std::string name = whisper_file_name(language, fast, accurate);
  ExpectedFile expected;
  expected.magic = std::string(kGgmlMagic);
  expected.what = "whisper model";
  // A file without a listed digest is still checked for its leading bytes and, if announced, its
  // length.
  if (auto it = sources.whisper_sha1.find(name); it != sources.whisper_sha1.end()) expected.sha1_hex = it->second;
  return download_file(emit, sources.whisper_url(name), whisper_path(data_dir, language, fast, accurate), expected,
                       sources.transfer);
}

}  // namespace lib
