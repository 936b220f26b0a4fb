// The application in front, read from the window manager's EWMH properties on the X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "macos/macos.hpp"

namespace {

struct X {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  ~X() { xcb_disconnect(c); }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void set(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t format, const void* data, uint32_t len) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format, len, data);
    xcb_aux_sync();
  }
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  }
  void activate(xcb_window_t w) { set(root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, &w, 1); }
};

TEST(FrontmostApp, NameFromTheClassTitleFromTheWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  X x;
  ASSERT_FALSE(xcb_connection_has_error(x.c));

  xcb_window_t editor = x.window();
  const char cls[] = "gedit\0Gedit";
  x.set(editor, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls, sizeof cls);
  const std::string title = "Brief — notes.txt";
  x.set(editor, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8, title.data(), static_cast<uint32_t>(title.size()));
  x.activate(editor);
  EXPECT_EQ(macos::frontmost_app(), (lib::FrontApp{"Gedit", title}));

  // Only the old title property, no class: the name is empty, the title kept.
  xcb_window_t old = x.window();
  x.set(old, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "xterm", 5);
  x.activate(old);
  EXPECT_EQ(macos::frontmost_app(), (lib::FrontApp{"", "xterm"}));

  // Texts of the type STRING are Latin-1, as older clients write them: they arrive in UTF-8.
  xcb_window_t latin = x.window();
  const char latin_cls[] = "caf\xE9\0Caf\xE9 \xC9" "diteur";
  x.set(latin, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, latin_cls, sizeof latin_cls);
  const char latin_title[] = "R\xE9sum\xE9 \xAB brouillon \xBB";
  x.set(latin, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, latin_title, sizeof latin_title - 1);
  x.activate(latin);
  EXPECT_EQ(macos::frontmost_app(), (lib::FrontApp{"Café Éditeur", "Résumé « brouillon »"}));
  xcb_destroy_window(x.c, latin);

  // Nothing in front, or a window that is already gone: no application.
  xcb_window_t none = XCB_WINDOW_NONE;
  x.activate(none);
  EXPECT_EQ(macos::frontmost_app(), std::nullopt);
  xcb_destroy_window(x.c, old);
  x.activate(old);
  EXPECT_EQ(macos::frontmost_app(), std::nullopt);
  xcb_delete_property(x.c, x.root, x.atom("_NET_ACTIVE_WINDOW"));
  x.xcb_aux_sync();
  EXPECT_EQ(macos::frontmost_app(), std::nullopt);
  xcb_destroy_window(x.c, editor);
}

}  // namespace
