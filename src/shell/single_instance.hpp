#pragma once
// One running instance per user. The first launch takes a lock file and listens on a local socket,
// both inside a directory only the user can enter; a later launch finds the lock taken, hands its
// arguments and working directory over the socket and ends. The running instance accepts a
// hand-over only from a peer of the same user (checked with the socket's peer credentials).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace shell {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const HandOver&) const = default;
};

// $XDG_RUNTIME_DIR/<identifier> when that variable names an absolute path, else
// /tmp/<identifier>-<uid>.
std::filesystem::path instance_dir(std::string_view identifier);

class InstanceLock {
 public:
  // The socket's and the lock's names inside the directory.
  static constexpr const char* kSocketName = "instance.sock";
  static constexpr const char* kLockName = "instance.lock";

  struct HandedOver {};
  using Claim = std::variant<std::unique_ptr<InstanceLock>, HandedOver>;

  // Becomes the running instance, or hands `message` to the one that runs. Fails when the
  // directory is not the user's own (not a directory, a link, another owner, open to others) or
  // when a running instance holds the lock but does not take the hand-over.
  static tindrelow::Result<Claim> claim(const std::filesystem::path& dir, const HandOver& message);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Readable when a later launch connects.
  int listen_fd() const { return listen_fd_; }

  // Takes one waiting connection: the hand-over of a peer of the same user, or nullopt (nobody
  // waiting, another user, a broken or oversized message). Never blocks for long.
  std::optional<HandOver> accept_one();

  // Closes the socket and releases the lock (before the process replaces itself on a restart).
  void release();

 private:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// The wire form of a hand-over (one JSON line) and its reader.
std::string encode_hand_over(const HandOver& h);
std::optional<HandOver> decode_hand_over(std::string_view line);

}  // namespace shell
