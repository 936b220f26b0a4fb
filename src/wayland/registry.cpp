#include "wayland/registry.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/fs.hpp"

namespace wayland {

tindrelow::Result<std::unique_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return tindrelow::err("no Wayland compositor (WAYLAND_DISPLAY is not set)");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    return tindrelow::err("cannot reach the Wayland compositor \"" + std::string(name) +
                          "\": " + tindrelow::os_error_text(errno));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int e = errno;
    wl_display_disconnect(display);
    return tindrelow::err("cannot make an event descriptor: " + tindrelow::os_error_text(e));
  }
  std::unique_ptr<Connection> c(new Connection(display, wake_fd));
  static const wl_registry_listener listener = {&Connection::on_global, &Connection::on_global_remove};
  c->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(c->registry_, &listener, c.get());
  if (auto st = c->roundtrip(); !st) return tindrelow::err(st.error());
  return c;
}

Connection::~Connection() {
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::on_global(void* self, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<Connection*>(self)->globals_.push_back(Global{name, interface, version});
}

bool Connection::offers(std::string_view interface) const {
  return std::any_of(globals_.begin(), globals_.end(), [&](const Global& g) { return g.interface == interface; });
}

void* Connection::bind(const wl_interface* interface, uint32_t max_version) {
  for (const Global& g : globals_) {
    if (g.interface == interface->name) {
      return wl_registry_bind(registry_, g.name, interface, std::min(g.version, max_version));
    }
  }
  return nullptr;
}

void Connection::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Connection::take_wake() {
  uint64_t n = 0;
  (void)!::read(wake_fd_, &n, sizeof n);
}

void Connection::wait_for_wake() {
  pollfd w{wake_fd_, POLLIN, 0};
  (void)::poll(&w, 1, -1);
  take_wake();
}

bool Connection::serve_once() {
  wl_display* d = display_;
  while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
  wl_display_flush(d);
  pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int rc = ::poll(fds, 2, -1);
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    wl_display_read_events(d);
  } else {
    wl_display_cancel_read(d);
  }
  const bool lost = (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP))) || wl_display_dispatch_pending(d) < 0;
  if (fds[1].revents & POLLIN) take_wake();
  return !lost;
}

tindrelow::Status Connection::roundtrip() {
  if (wl_display_roundtrip(display_) >= 0) return {};
  const int code = wl_display_get_error(display_);
  if (code == EPROTO) {
    const wl_interface* iface = nullptr;
    uint32_t id = 0;
    const uint32_t perr = wl_display_get_protocol_error(display_, &iface, &id);
    return tindrelow::err("the Wayland compositor refused a request (" + std::string(iface ? iface->name : "?") +
                          " error " + std::to_string(perr) + ")");
  }
  return tindrelow::err("lost the connection to the Wayland compositor: " + tindrelow::os_error_text(code));
}

}  // namespace wayland
