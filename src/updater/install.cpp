/*
 * Replaces an installation folder with the contents of a gzip-compressed tar package held in
 * memory. install_package checks that the target is an installation, unpacks into a fresh sibling
 * folder, looks for the same marker there, and only then swaps the two folders by renaming. The
 * installed files are thus left alone while unpacking can still fail. unpack refuses links,
 * special files and paths that lead outside the folder, and limits the total size. A cleanup
 * object removes whichever folder is left over.
 */
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <memory>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace fs = std::filesystem;
using tindrelow::err;

namespace {

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// An unpacked package may not grow past this (a compressed bomb is stopped early).
constexpr int64_t kMaxUnpacked = 4ll << 30;

const char* refused_kind(struct archive_entry* e) {
  // Tested first because a hard link entry can also report the type of a regular file and would
  // then pass the switch.
  if (archive_entry_hardlink(e) != nullptr) return "a hard link";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "a symbolic link";
    default:
      return "neither a file nor a folder";
  }
}

// A relative path that stays inside the folder, or nothing.
std::optional<fs::path> inside(const char* raw) {
  if (raw == nullptr || *raw == '\0' || *raw == '/') return std::nullopt;
  fs::path rel;
  // "./bin/app" gives "bin/app" and "bin/" gives "bin", while "bin/../app" is refused even though
  // it would stay inside.
  for (const auto& part : fs::path(raw)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    rel /= part;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

tindrelow::Status unpack(std::string_view package, const fs::path& into) {
  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return err("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // A second guard behind inside and refused_kind, applied by libarchive at the moment of writing.
  // Files that already exist are not overwritten.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return err(std::string("the update package is not a gzip-compressed tar archive: ") +
               archive_error_string(in.get()));
  }
  int64_t unpacked = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return err(std::string("the update package is damaged: ") + archive_error_string(in.get()));
    const char* name = archive_entry_pathname(entry);
    // The package's own top folder ("./") is the staging folder itself.
    if (name && archive_entry_filetype(entry) == AE_IFDIR && fs::path(name).lexically_normal() == ".") continue;
    auto rel = inside(name);
    if (!rel) return err("the update package has an entry outside its folder: " + tindrelow::quote(name ? name : ""));
    if (const char* kind = refused_kind(entry)) {
      return err("the update package's entry " + tindrelow::quote(name) + " is " + kind + "; the package was refused");
    }
    const fs::path target = into / *rel;
    // A relative name would be created under the working directory, so the entry gets its full
    // target. In the mask below, 04775 becomes 0755: the set-user-ID bit and group write are lost.
    archive_entry_set_pathname(entry, target.c_str());
    // Only the permission bits of the package count; the files belong to whoever installs.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return err(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return err(std::string("the update package is damaged: ") + archive_error_string(in.get()));
      unpacked += static_cast<int64_t>(size);
      // The sum runs over all entries and counts the bytes that come out, not the sizes claimed in
      // headers. The limit is 4 x 2^30 = 4294967296 bytes; exactly that many still pass.
      if (unpacked > kMaxUnpacked) return err("the unpacked update is larger than 4 GiB; the package was refused");
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
        return err(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return err(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
    }
  }
  // Closing applies delayed folder modes, so it can still fail; left to WriteCloser, that error
  // would be lost.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return err(std::string("cannot unpack the update: ") + archive_error_string(out.get()));
  }
  return {};
}

}  // namespace

tindrelow::Status install_package(std::string_view package, const fs::path& install_dir) {
  std::error_code ec;
  const fs::path dir = install_dir.lexically_normal();
  if (!fs::is_regular_file(dir / kInstallMarker, ec)) {
    return err("the installation folder " + dir.string() + " is not a Tindrelow installation; nothing was changed");
  }
  const fs::path parent = dir.parent_path();
  // Renaming needs both folders on one file system, hence a sibling: /opt/app gives the pattern
  // /opt/.app.update-XXXXXX, whose X's mkdtemp fills in place.
  std::string tmpl = (parent / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return err("cannot prepare the update next to " + dir.string() + ": " + tindrelow::os_error_text(errno));
  }
  const fs::path staging = tmpl;
  const fs::path old = staging.string() + ".old";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      if (!dir.empty()) fs::remove_all(dir, e);
    }
  } cleanup{staging};

  if (auto st = unpack(package, staging); !st) return st;
  if (!fs::is_regular_file(staging / kInstallMarker, ec)) {
    return err("the update package is not a Tindrelow installation (it has no " + std::string(kInstallMarker) +
               "); nothing was changed");
  }
  // mkdtemp makes the folder with mode 0700, so without this other users could not enter the
  // installation; the mode asked for is 0755.
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
  // Swap the folders by renaming; if the second step fails the old folder goes back.
  fs::rename(dir, old, ec);
  if (ec) return err("cannot replace " + dir.string() + ": " + ec.message() + "; nothing was changed");
  // For a moment no folder stands at dir. If this step fails, back takes the error of the undo so
  // that ec still holds the cause for the message.
  fs::rename(staging, dir, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, dir, back);
    return err("cannot replace " + dir.string() + ": " + ec.message() + "; nothing was changed");
  }
  // The staging path no longer exists after the rename, so the cleanup is pointed at the previous
  // installation instead.
  cleanup.dir = old;
  return {};
}

}  // namespace updater
