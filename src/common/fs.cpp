/*
 * Reads, writes and creates files with plain POSIX calls and hands failures back as error values
 * whose text comes from os_error_text. Descriptors are opened close-on-exec, so a program started
 * by exec does not inherit them, and errno is saved before a clean-up close can overwrite it. The
 * replacing write is built on the plain one, while the UTF-8 check works on memory alone.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

namespace tindrelow {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

// For "/a/b" this makes "/a", then "/a/b". An empty path succeeds, and a failure leaves the
// parents made so far in place.
Status create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::string p = dir.string();
  // Walk the components, creating what is missing; an existing directory is fine.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (part.empty() || part == "/") continue;
      if (::mkdir(part.c_str(), 0777) != 0) {
        int e = errno;
        // mkdir gives EEXIST for a plain file too, so stat decides; it follows links, so a link to
        // a directory passes. A file as the last component is reported as EEXIST, one further up
        // as ENOTDIR.
        if (e == EEXIST) {
          struct stat st {};
          if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
          if (i == p.size()) return err(os_error_text(EEXIST));
          return err(os_error_text(ENOTDIR));
        }
        return err(os_error_text(e));
      }
    }
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string out;
  char buf[65536];
  // Reads until read returns 0 instead of asking for the size first, so a file that grows
  // meanwhile is still read to its end.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file before the first byte is written, so an error further on
  // leaves it incomplete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    // write may take fewer bytes than asked for; the loop goes on with the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (::close(fd) != 0) return err(os_error_text(errno));
  return {};
}

// Both paths must be on the same file system, or rename fails. Until the rename, `path` keeps its
// old content.
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes) {
  if (auto s = write_file(tmp, bytes); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(os_error_text(errno));
  return {};
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms: C0 80 would decode to 0, which has a one-byte form.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // Surrogates and values past the last Unicode code point are not valid UTF-8 either.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tindrelow
