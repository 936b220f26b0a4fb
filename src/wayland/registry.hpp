#pragma once
// A connection of the program's own to the Wayland compositor (the one WAYLAND_DISPLAY names),
// apart from the toolkit's, and the globals the compositor offers on it. The virtual keyboard,
// the data-control clipboard and the start-up probe each open one.
#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace wayland {

struct Global {
  uint32_t name = 0;
  std::string interface;
  uint32_t version = 0;
};

class Connection {
 public:
  // Fails when no compositor is named (WAYLAND_DISPLAY unset) or it cannot be reached.
  static tindrelow::Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  const std::vector<Global>& globals() const { return globals_; }
  bool offers(std::string_view interface) const;
  // Binds the first global of the interface at the lower of its version and max_version;
  // nullptr when the compositor has none.
  void* bind(const wl_interface* interface, uint32_t max_version);
  // Sends what is queued and waits until the compositor has handled it; the error text names a
  // protocol error or a lost connection.
  tindrelow::Status roundtrip();
  // For a connection read by a thread of its own. One turn of that thread: sends what is queued,
  // waits until the compositor sends something or wake() is called, then reads and handles what
  // came. False once the connection is lost.
  bool serve_once();
  // Ends the reading thread's wait (in serve_once or wait_for_wake); from any thread.
  void wake();
  // Waits for wake() alone, for a reading thread that no longer reads the compositor.
  void wait_for_wake();

 private:
  Connection(wl_display* display, int wake_fd) : display_(display), wake_fd_(wake_fd) {}
  void take_wake();
  static void on_global(void* self, wl_registry*, uint32_t name, const char* interface, uint32_t version);
  static void on_global_remove(void*, wl_registry*, uint32_t) {}

  wl_display* display_ = nullptr;
  int wake_fd_ = -1;  // an eventfd
  wl_registry* registry_ = nullptr;
  std::vector<Global> globals_;
};

}  // namespace wayland
