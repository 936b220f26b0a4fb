/*
 * Uses an flock on a file in a private directory to decide whether this process becomes the
 * running instance or passes its launch on. claim() checks the directory, then tries the lock: the
 * winner binds the socket and gets an InstanceLock, the loser connects, sends one JSON line and
 * waits for the answer "ok". On the winner's side accept_one() takes such a connection, decodes
 * the line and answers. The lock comes before any change to the socket path, because holding it is
 * what shows that a socket file found there has no living owner.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"

namespace shell {

namespace fs = std::filesystem;
using tindrelow::err;
using tindrelow::os_error_text;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(3);  // the running one may still be starting
constexpr int kIoTimeoutMs = 2000;

// The directory must be ours alone: a real directory, owned by us, closed to everyone else.
tindrelow::Status ensure_private_dir(const fs::path& dir) {
  // An existing directory is the normal case from the second launch on, so EEXIST passes and the
  // checks below decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("instance directory " + dir.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the S_ISDIR test even when it points to
  // a good directory.
  if (::lstat(dir.c_str(), &st) != 0) return err("instance directory " + dir.string() + ": " + os_error_text(errno));
  // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
  // and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return err("instance directory " + dir.string() + " is not a private directory of this user");
  }
  return {};
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // A timeout gives rc 0 and so false. A hang-up counts as ready, because the send or recv that
  // follows then reports the end of the connection.
  return rc > 0 && (p.revents & (events | POLLHUP)) != 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    // A peer that has gone yields an error here; without MSG_NOSIGNAL the SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to a newline (excluded), within the size cap and the time limit.
std::optional<std::string> read_line(int fd) {
  std::string buf;
  char chunk[4096];
  // The cap is tested before a read, so the buffer can pass 65536 by up to one chunk of 4096
  // bytes, and a newline in that last chunk still completes the line.
  while (buf.size() <= kMaxMessage) {
    if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream before a newline is a failure, so a message cut short is not taken for
    // a whole one.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

// Hands the message to the running instance and waits for its acknowledgement.
bool hand_over(const fs::path& socket_path, const HandOver& message) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // JSON escapes line breaks inside strings, so the added newline is the only one and marks the
  // end of the message.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, encode_hand_over(message) + "\n");
  if (ok) {
    auto reply = read_line(fd);
    ok = reply && *reply == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

fs::path instance_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value falls through to /tmp, where the uid keeps users apart: "app" for
  // uid 1000 gives /tmp/app-1000.
  if (runtime && runtime[0] == '/') return fs::path(runtime) / std::string(identifier);
  return fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

std::string encode_hand_over(const HandOver& h) {
  tindrelow::Json j = tindrelow::Json::object();
  j["args"] = h.args;
  j["cwd"] = h.cwd;
  return tindrelow::to_compact(j);
}

std::optional<HandOver> decode_hand_over(std::string_view line) {
  auto j = tindrelow::parse_strict(line);
  if (!j || !j->is_object()) return std::nullopt;
  // A missing or wrongly typed member rejects the whole message, while members other than these
  // two are ignored.
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string()) return std::nullopt;
  HandOver h;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

tindrelow::Result<InstanceLock::Claim> InstanceLock::claim(const fs::path& dir, const HandOver& message) {
  if (auto st = ensure_private_dir(dir); !st) return err(st.error());
  const fs::path lock_path = dir / kLockName;
  const fs::path socket_path = dir / kSocketName;
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return err("instance socket path too long: " + socket_path.string());

  // The lock lasts as long as a descriptor of this open file does. O_CLOEXEC keeps a program
  // started from here from inheriting one and holding the lock on.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return err("instance lock " + lock_path.string() + ": " + os_error_text(errno));

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) return err("instance lock " + lock_path.string() + ": " + os_error_text(e));
    // Another instance runs. It may not listen yet if it has only just started.
    auto until = std::chrono::steady_clock::now() + kConnectPatience;
    // The do-while makes at least one attempt. A failed one is repeated after 50 ms until the
    // patience runs out.
    do {
      if (hand_over(socket_path, message)) return Claim{HandedOver{}};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return err("another Tindrelow is running but did not answer");
  }

  // We hold the lock: any socket file left is stale.
  ::unlink(socket_path.c_str());
  // Non-blocking, so that accept_one() returns at once when nobody is waiting.
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    int e = errno;
    ::close(lock_fd);
    return err("instance socket: " + os_error_text(e));
  }
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 8) != 0) {
    int e = errno;
    ::close(listen_fd);
    ::close(lock_fd);
    return err("instance socket " + socket_path.string() + ": " + os_error_text(e));
  }
  ::chmod(socket_path.c_str(), 0600);
  return Claim{std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, listen_fd, socket_path))};
}

std::optional<HandOver> InstanceLock::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<HandOver> got;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer && peer.uid == ::getuid()) {
    if (auto line = read_line(fd)) {
      got = decode_hand_over(*line);
      // The answer goes out only for a message that decoded, so the sender's success means it was
      // understood. The result is kept even if the answer cannot be sent.
      if (got) (void)write_all(fd, "ok\n");
    }
  }
  ::close(fd);
  return got;
}

void InstanceLock::release() {
  // The socket file goes while the lock is still held. The other way round, a new instance could
  // bind its own socket at this path and have it deleted here. The -1 marks let the destructor run
  // this again without effect.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

InstanceLock::~InstanceLock() { release(); }

}  // namespace shell
