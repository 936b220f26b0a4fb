// The tray icon of X11 system trays (the XEmbed protocol, GTK's status icon): used where such a
// tray runs but no StatusNotifier host does. The menu opens on the secondary click.
#include <memory>

#include "common/log.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/tray.hpp"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace shell {

namespace {

// Whether an XEmbed tray manages the default screen's tray selection now.
bool tray_manager_runs() {
  GdkDisplay* display = gdk_display_get_default();
  // The X11 calls below are valid only for an X11 display; a GDK display of another kind, such as
  // Wayland, ends here.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int number = gdk_x11_screen_get_screen_number(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A tray claims the selection named after its screen, so screen 0 gives _NET_SYSTEM_TRAY_S0. The
  // owner is asked from the X server at each call, so a tray that has started or quit since the
  // last one is noticed.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(number);
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

class XEmbedTray final : public lib::Tray {
 public:
  ~XEmbedTray() override {
    // The icon goes first, so no click can ask for a menu that is already destroyed. The null
    // tests cover a tray whose create() did not finish or never ran.
    if (icon_) g_object_unref(icon_);
    if (menu_) gtk_widget_destroy(menu_);
    if (pixbuf_) g_object_unref(pixbuf_);
  }

  tindrelow::Status create(lib::TraySpec spec) override {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return tindrelow::err("tray: cannot create the menu");
    for (const auto& item : spec.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) {
        gtk_widget_destroy(menu);
        return tindrelow::err("tray: cannot create the menu item " + item.id);
      }
      gtk_widget_set_sensitive(mi, item.enabled);
      // The menu item owns this copy of the id and frees it with itself, so on_item() does not
      // depend on where the spec's strings live.
      g_object_set_data_full(G_OBJECT(mi), "tindrelow-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(&XEmbedTray::on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    menu_ = menu;
    g_object_ref_sink(menu_);
    // The icon is used without a null test: ShellTray::create() has refused a spec without an
    // image before it gets here.
    pixbuf_ = pixbuf_of(*spec.icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_);
    if (!icon_) return tindrelow::err("tray: cannot create the tray icon");
    gtk_status_icon_set_name(icon_, spec.id.c_str());
    gtk_status_icon_set_title(icon_, spec.title.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec.tooltip.c_str());
    gtk_status_icon_set_visible(icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&XEmbedTray::on_button), this);
    // Presses and releases share one handler, which tells them apart by the event's type.
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&XEmbedTray::on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&XEmbedTray::on_popup), this);
    // Moved last, since the lines above still read spec. The signal handlers use spec_ and run
    // from the main loop, after this function has returned.
    spec_ = std::move(spec);
    return {};
  }

  // Docked, or about to be: the tray that was there at start still runs.
  bool shown() override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = icon_ && gtk_status_icon_is_embedded(icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return embedded || (icon_ && tray_manager_runs());
  }

 private:
  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* s = static_cast<XEmbedTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tindrelow-id"));
    if (s->spec_.on_menu) s->spec_.on_menu(id ? id : "");
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
    auto* s = static_cast<XEmbedTray*>(self);
    // GDK reports a second and third press twice, once as a plain press and once as a double or
    // triple one. The triple report is dropped, as its plain press was already passed on.
    if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
    lib::TrayEvent e;
    // A double click therefore arrives as Click down, Click up, Click down, DoubleClick down,
    // Click up. A handler that acts on both kinds will see the clicks as well.
    e.kind = ev->type == GDK_2BUTTON_PRESS ? lib::TrayEvent::Kind::DoubleClick : lib::TrayEvent::Kind::Click;
    // Buttons other than 1 and 3 count as the middle one, including extra buttons such as 8.
    e.button = ev->button == 1   ? lib::TrayEvent::Button::Left
               : ev->button == 3 ? lib::TrayEvent::Button::Right
                                 : lib::TrayEvent::Button::Middle;
    e.state = ev->type == GDK_BUTTON_RELEASE ? lib::TrayEvent::ButtonState::Up : lib::TrayEvent::ButtonState::Down;
    if (s->spec_.on_event) s->spec_.on_event(e);
    // FALSE lets GTK go on with its own handling. Answering TRUE to a press would keep
    // "popup-menu" from being emitted, and the menu would not open.
    return FALSE;
  }

  // The button and time are those of the event that asked for the menu; GTK needs them to grab the
  // pointer and to tell the release of that button from a choice.
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* s = static_cast<XEmbedTray*>(self);
    if (!s->menu_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(s->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  lib::TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;
};

tindrelow::Result<std::shared_ptr<lib::Tray>> open(const tindrelow::Session& session) {
  // The session is tested first, so that no X11 question is asked in another kind of session.
  // Unlike the bus backend, the tray gets nothing here that it must release later.
  if (session.display != "x11") return tindrelow::err("not an X11 display");
  if (!tray_manager_runs()) return tindrelow::err("no system tray on the display");
  return std::shared_ptr<lib::Tray>(std::make_shared<XEmbedTray>());
}

}  // namespace

const tindrelow::Backend<lib::Tray> kXEmbedTray{"xembed", &open};

}  // namespace shell
