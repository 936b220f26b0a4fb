// The bar as a layer-shell surface, where the Wayland compositor offers the protocol (wlroots
// compositors, KDE): on the overlay layer above every window, never given the keyboard, placed
// by its margins from the output's top-left corner. A plain Wayland window can neither keep
// itself above the others nor refuse the focus, which the compositor gives it when it appears.
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include "macos/macos.hpp"

namespace macos {

void make_bar_layer_surface(void* native_window) {
  if (!native_window || !GTK_IS_WINDOW(native_window) || !gtk_layer_is_supported()) return;
  GtkWindow* w = GTK_WINDOW(native_window);
  if (gtk_layer_is_layer_window(w)) return;
  // The surface's role is chosen when the window is realized: a hidden window that already is
  // goes back to unrealized first.
  const bool visible = gtk_widget_get_visible(GTK_WIDGET(w));
  if (visible) gtk_widget_hide(GTK_WIDGET(w));
  if (gtk_widget_get_realized(GTK_WIDGET(w))) gtk_widget_unrealize(GTK_WIDGET(w));
  gtk_layer_init_for_window(w);
  gtk_layer_set_namespace(w, "tindrelow-bar");
  gtk_layer_set_layer(w, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  // On the output the shell counts as the primary one, whose size places the bar.
  if (GdkMonitor* first = gdk_display_get_monitor(gtk_widget_get_display(GTK_WIDGET(w)), 0))
    gtk_layer_set_monitor(w, first);
  gtk_widget_realize(GTK_WIDGET(w));
  if (visible) gtk_widget_show(GTK_WIDGET(w));
}

namespace {

class LayerShellBar final : public lib::BarPanel {
 public:
  void make_nonactivating(void* native_window) override { make_bar_layer_surface(native_window); }
};

}  // namespace

const tindrelow::Backend<lib::BarPanel> kLayerShellBar{
    "layer-shell", [](const tindrelow::Session& session) -> tindrelow::Result<std::shared_ptr<lib::BarPanel>> {
      if (session.display != "wayland") return tindrelow::err("the windows are no Wayland ones");
      if (!gtk_layer_is_supported()) return tindrelow::err("the compositor has no layer-shell");
      return std::shared_ptr<lib::BarPanel>(std::make_shared<LayerShellBar>());
    }};

}  // namespace macos
