#pragma once
// Finding the program's windows on an X display the way a user sees them: a window manager puts
// each top-level window inside a frame of its own, so the whole tree is searched.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace bench_support {

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::string(name).size()), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// The first window under `parent` whose WM_WINDOW_ROLE is `role`; 0 when there is none.
inline xcb_window_t find_role(xcb_connection_t* c, xcb_window_t parent, xcb_atom_t role_atom, const std::string& role) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, kids[i], role_atom, XCB_ATOM_STRING, 0, 16), nullptr);
    if (p) {
      if (std::string(static_cast<const char*>(xcb_get_property_value(p)),
                      static_cast<size_t>(xcb_get_property_value_length(p))) == role) {
        found = kids[i];
      }
      std::free(p);
    }
    if (!found) found = find_role(c, kids[i], role_atom, role);
  }
  std::free(tree);
  return found;
}

// Whether the window is mapped and so are all its ancestors (a hidden window is not).
inline bool viewable(xcb_connection_t* c, xcb_window_t w) {
  if (!w) return false;
  auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(a);
  return v;
}

}  // namespace bench_support
