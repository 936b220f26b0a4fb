// The application in front, from the window manager's EWMH properties: the root window's
// _NET_ACTIVE_WINDOW, that window's WM_CLASS (its class names the application) and its
// _NET_WM_NAME (or the older WM_NAME) as the title. XCB keeps X errors with each request, so a
// window that disappears between two requests is just an empty answer. A connection of its own
// per query: it runs on the pipeline's thread, never the main one.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "macos/macos.hpp"

namespace macos {
namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                  &std::free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's text in UTF-8, or nullopt when it is missing or of another type. Text of the
// type STRING is ISO Latin-1 (ICCCM) and is converted; other types are taken as they are.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 4096);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(xcb_get_property_reply(c, cookie, nullptr),
                                                                   &std::free);
  if (!r || r->type == XCB_ATOM_NONE || (type != XCB_GET_PROPERTY_TYPE_ANY && r->type != type)) return std::nullopt;
  const int len = xcb_get_property_value_length(r.get());
  if (len < 0) return std::nullopt;
  std::string bytes(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
  if (r->type != XCB_ATOM_STRING) return bytes;
  std::string utf8;
  utf8.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      utf8 += static_cast<char>(b);
    } else {
      utf8 += static_cast<char>(0xC0 | (b >> 6));
      utf8 += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return utf8;
}

}  // namespace

std::optional<lib::FrontApp> frontmost_app() {
  Connection conn;
  int screen_no = 0;
  conn.c = xcb_connect(nullptr, &screen_no);
  if (!conn.c || xcb_connection_has_error(conn.c)) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::nullopt;
  const xcb_window_t root = it.data->root;

  auto active = property(conn.c, root, atom(conn.c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || active->size() < sizeof(xcb_window_t)) return std::nullopt;
  xcb_window_t window = 0;
  std::memcpy(&window, active->data(), sizeof window);
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  // A window that is already gone has no application.
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> alive(
      xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, window), nullptr), &std::free);
  if (!alive) return std::nullopt;

  lib::FrontApp app;
  // WM_CLASS holds two NUL-terminated texts, the instance and the class; the class names the
  // application.
  if (auto cls = property(conn.c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    const size_t first = cls->find('\0');
    std::string instance = cls->substr(0, first);
    std::string klass = first == std::string::npos ? std::string() : cls->substr(first + 1);
    if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    app.name = klass.empty() ? instance : klass;
  }
  if (auto title = property(conn.c, window, atom(conn.c, "_NET_WM_NAME"), atom(conn.c, "UTF8_STRING"))) {
    app.title = *title;
  } else if (auto old = property(conn.c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
    app.title = *old;
  }
  return app;
}

namespace {

class Frontmost final : public lib::FrontmostApp {
 public:
  std::optional<lib::FrontApp> query() override { return frontmost_app(); }
};

}  // namespace

std::shared_ptr<lib::FrontmostApp> frontmost_port() { return std::make_shared<Frontmost>(); }

// Opens on every display: without an X11 one, nothing is in front.
const tindrelow::Backend<lib::FrontmostApp> kX11Frontmost{
    "x11", [](const tindrelow::Session&) -> tindrelow::Result<std::shared_ptr<lib::FrontmostApp>> {
      return frontmost_port();
    }};

}  // namespace macos
