// The bar as a window that never activates: no keyboard focus (so a click on it leaves the focus
// with the application being dictated into), a utility window kept above the others on every
// workspace, out of the taskbar and pager.
#include <gtk/gtk.h>

#include "macos/macos.hpp"

namespace macos {

void make_bar_nonactivating(void* native_window) {
  if (!native_window || !GTK_IS_WINDOW(native_window)) return;
  GtkWindow* w = GTK_WINDOW(native_window);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
}

namespace {

class BarPanel final : public lib::BarPanel {
 public:
  void make_nonactivating(void* native_window) override { make_bar_nonactivating(native_window); }
};

}  // namespace

std::shared_ptr<lib::BarPanel> bar_panel_port() { return std::make_shared<BarPanel>(); }

const tindrelow::Backend<lib::BarPanel> kGtkBarPanel{
    "gtk", [](const tindrelow::Session&) -> tindrelow::Result<std::shared_ptr<lib::BarPanel>> {
      return bar_panel_port();
    }};

}  // namespace macos
