/*
 * Creates the application's GTK windows and carries out operations on them by label. Positions and
 * sizes are exchanged in device pixels, that is GTK's logical units times the scale factor. Many
 * operations hop to the main thread through the queue; those that look a window up directly have
 * to be called there already. GTK signals carry a pointer to the window's record and keep its
 * state current, and moves of every kind are reported through one function that drops repeats. A
 * record lives from creation until the widget is destroyed, after which its label finds nothing.
 */
#include "shell/gtk_windows.hpp"

#include <algorithm>
#include <optional>

#include "common/log.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#undef Status

namespace shell {

using tindrelow::err;
using tindrelow::Result;
using tindrelow::Status;

namespace {

// The last mouse press on a window's page. It is kept because a move drag starts later, from a
// page's request, and GTK then wants the button and time of the press behind it.
struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

// A layer-shell surface (the bar on compositors that offer the protocol) is placed by its margins
// from the output's top-left corner, and moved by the program itself when dragged.
bool is_layer(GtkWidget* widget) { return gtk_layer_is_layer_window(GTK_WINDOW(widget)); }

tindrelow::Err missing(std::string_view label) { return err("window \"" + std::string(label) + "\" not found"); }

// GDK gives logical units, so a 1920 by 1080 geometry at x 1920 with scale 2 becomes 3840 by 2160
// at x 3840.
lib::Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  return lib::Monitor{{r.x * s, r.y * s}, {r.width * s, r.height * s}, static_cast<double>(s)};
}

}  // namespace

// Returns null unless the bytes are exactly four per pixel: a 32 by 32 icon needs 4096. The
// product is computed in size_t so that large dimensions do not wrap in a narrower type. The
// pixbuf borrows the pixels, so the icon must outlive it, and the caller releases the reference.
GdkPixbuf* pixbuf_of(const app_config::Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) return nullptr;
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
}

// The signal handlers receive this record's raw address. It is therefore held by unique_ptr, which
// keeps the address stable when the owner moves into the map.
struct GtkWindows::Window {
  GtkWindows* owner = nullptr;
  std::string label;
  app_config::WindowConfig config;
  GtkWidget* widget = nullptr;
  GtkWidget* view = nullptr;
  // This and the next flag follow window-state events, so they show the last state the window
  // system reported, not the last one requested.
  bool minimized = false;
  bool maximized = false;
  // Returns true to keep the window open.
  std::function<bool()> on_close;
  // The position last passed to the moved handler, kept to suppress repeats; empty until the first
  // report.
  std::optional<lib::Position> last_position;
  std::optional<Press> press;
  // A drag of a layer surface in progress: where the pointer holds the window (window-local).
  std::optional<std::pair<double, double>> drag;

  // The outer top-left corner in device pixels, from whichever source is valid: the margins for a
  // layer surface, the frame's corner on screen for a mapped window, and GTK's stored position
  // otherwise. A left margin of 100 at scale 2 gives 200.
  lib::Position position() const {
    const int scale = gtk_widget_get_scale_factor(widget);
    if (is_layer(widget)) {
      return lib::Position{gtk_layer_get_margin(GTK_WINDOW(widget), GTK_LAYER_SHELL_EDGE_LEFT) * scale,
                           gtk_layer_get_margin(GTK_WINDOW(widget), GTK_LAYER_SHELL_EDGE_TOP) * scale};
    }
    GdkWindow* gw = gtk_widget_get_window(widget);
    int x = 0, y = 0;
    if (gw && gtk_widget_get_mapped(widget)) {
      gdk_window_get_root_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    }
    return lib::Position{x * scale, y * scale};
  }
};

GtkWindows::GtkWindows(std::shared_ptr<MainQueue> queue, WebViews& views, Handlers handlers)
    : queue_(std::move(queue)), views_(views), handlers_(std::move(handlers)) {}

GtkWindows::~GtkWindows() {
  for (auto& [label, w] : windows_) {
    if (!w->widget) continue;
    // Disconnected first because destroying the widget emits "destroy", whose handler would erase
    // from windows_ during this loop and call the gone handler, whose target may already be
    // destroyed.
    g_signal_handlers_disconnect_by_data(w->widget, w.get());
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
    gtk_widget_destroy(w->widget);
  }
  windows_.clear();
}

void GtkWindows::create(const app_config::WindowConfig& cfg) {
  auto w = std::make_unique<Window>();
  w->owner = this;
  w->label = cfg.label;
  w->config = cfg;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->widget = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_role(gw, cfg.label.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_window_set_resizable(gw, cfg.resizable);
  gtk_window_set_decorated(gw, cfg.decorations);
  gtk_window_set_deletable(gw, cfg.closable);
  gtk_window_set_keep_above(gw, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, cfg.skip_taskbar);
  gtk_window_set_accept_focus(gw, cfg.focusable);
  // Asking for focus on a window that does not accept it has no effect, so both settings must
  // agree.
  gtk_window_set_focus_on_map(gw, cfg.focus && cfg.focusable);
  if (cfg.visible_on_all_workspaces) gtk_window_stick(gw);
  if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (cfg.transparent) {
    // The visual has to be set before the window is realized below. Without an alpha-capable
    // visual the window keeps the default one and is not see-through.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  GtkWidget* view = views_.create(cfg);
  w->view = view;
  if (cfg.min_width || cfg.min_height) {
    // A minimum is expressed as the content's size request, below which GTK does not shrink the
    // window; -1 leaves that direction free.
    gtk_widget_set_size_request(view, cfg.min_width ? static_cast<int>(*cfg.min_width) : -1,
                                cfg.min_height ? static_cast<int>(*cfg.min_height) : -1);
  }
  // This later request replaces the minimum set above: a fixed window of 400 by 300 with a minimum
  // width of 200 still asks for 400 by 300.
  if (!cfg.resizable) {
    // A window that cannot be resized takes its size from its content's request.
    gtk_widget_set_size_request(view, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);

  // Connected to the view rather than the window, since the page gets the press first and may
  // consume it.
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkWindows::on_button_press), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(&GtkWindows::on_delete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(&GtkWindows::on_destroy), w.get());
  g_signal_connect(win, "window-state-event", G_CALLBACK(&GtkWindows::on_window_state), w.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(&GtkWindows::on_configure), w.get());
  // The window itself needs these events for dragging a layer surface; without the mask GDK might
  // not deliver them.
  gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(win, "motion-notify-event", G_CALLBACK(&GtkWindows::on_drag_motion), w.get());
  g_signal_connect(win, "button-release-event", G_CALLBACK(&GtkWindows::on_drag_end), w.get());
  // A layer surface sits where its margins say from the moment it is mapped.
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     // Other windows are left out here, as their configure events report the
                     // position.
                     if (is_layer(widget)) report_position(*static_cast<Window*>(data));
                     return FALSE;
                   }),
                   w.get());

  // Creates the native window even when the window starts hidden, so its id and its scale can be
  // asked for before it is first shown.
  gtk_widget_realize(win);
  if (cfg.visible) gtk_widget_show(win);
  // Remembers creation order for labels(). Entries are not removed when a window goes; labels()
  // filters them out.
  order_.push_back(cfg.label);
  windows_[cfg.label] = std::move(w);
}

GtkWindows::Window* GtkWindows::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Runs f on the main thread and returns its result. The lookup happens inside the task, so the
// window cannot be destroyed between being found and being used. The captures are references,
// which works because the caller waits for the result.
template <class R, class F>
R GtkWindows::with_window(std::string_view label, F&& f) {
  return on_main<R>(*queue_, [&]() -> R {
    Window* w = find(label);
    if (!w) return missing(label);
    return f(*w);
  });
}

// Does no thread hop of its own; the pointer is borrowed and ends with the window.
GtkWidget* GtkWindows::view(std::string_view label) {
  Window* w = find(label);
  return w ? w->view : nullptr;
}

void GtkWindows::request_close(std::string_view label) {
  // Goes through the same delete event as the user's close button, so on_delete still decides
  // whether the window closes.
  if (Window* w = find(label)) gtk_window_close(GTK_WINDOW(w->widget));
}

unsigned long GtkWindows::x11_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return 0;
  GdkWindow* gw = gtk_widget_get_window(w->widget);
  // Zero covers an unknown label, a window without a native window yet, and a display other than
  // X11.
  return gw && GDK_IS_X11_WINDOW(gw) ? GDK_WINDOW_XID(gw) : 0;
}

// --- lib::WindowHost ---------------------------------------------------------------------------

bool GtkWindows::exists(std::string_view label) { return find(label) != nullptr; }

Status GtkWindows::show(std::string_view label) {
  return with_window<Status>(label, [](Window& w) -> Status {
    gtk_widget_show(w.widget);
    return {};
  });
}

Status GtkWindows::hide(std::string_view label) {
  return with_window<Status>(label, [](Window& w) -> Status {
    // Only unmaps the window; the record and the page stay, so a later show brings the same page
    // back.
    gtk_widget_hide(w.widget);
    return {};
  });
}

Status GtkWindows::unminimize(std::string_view label) {
  return with_window<Status>(label, [](Window& w) -> Status {
    // Only a request: is_minimized changes when the window system's state event arrives.
    gtk_window_deiconify(GTK_WINDOW(w.widget));
    return {};
  });
}

Status GtkWindows::set_focus(std::string_view label) {
  return with_window<Status>(label, [](Window& w) -> Status {
    GdkWindow* gw = gtk_widget_get_window(w.widget);
    // X11 window managers compare this time with the user's last activity and may refuse focus to
    // an older one, so a fresh server time is fetched. Other displays get the generic current
    // time.
    guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w.widget), t);
    return {};
  });
}

Result<bool> GtkWindows::is_visible(std::string_view label) {
  return with_window<Result<bool>>(label, [](Window& w) -> Result<bool> {
    // Tells whether the program has shown the window; a minimized or covered window still counts
    // as visible.
    return static_cast<bool>(gtk_widget_get_visible(w.widget));
  });
}

Result<bool> GtkWindows::is_minimized(std::string_view label) {
  return with_window<Result<bool>>(label, [](Window& w) -> Result<bool> { return w.minimized; });
}

Result<bool> GtkWindows::is_maximized(std::string_view label) {
  return with_window<Result<bool>>(label, [](Window& w) -> Result<bool> { return w.maximized; });
}

Result<bool> GtkWindows::is_focused(std::string_view label) {
  return with_window<Result<bool>>(label, [](Window& w) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.widget)));
  });
}

Result<lib::Size> GtkWindows::outer_size(std::string_view label) {
  return with_window<Result<lib::Size>>(label, [](Window& w) -> Result<lib::Size> {
    const int scale = gtk_widget_get_scale_factor(w.widget);
    GdkWindow* gw = gtk_widget_get_window(w.widget);
    // Only a mapped window has frame extents to measure, decorations included. Before that the
    // result is GTK's size without the window manager's frame, so it can grow once the window is
    // shown.
    if (gw && gtk_widget_get_mapped(w.widget)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return lib::Size{r.width * scale, r.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
    return lib::Size{width * scale, height * scale};
  });
}

Result<lib::Size> GtkWindows::inner_size(std::string_view label) {
  return with_window<Result<lib::Size>>(label, [](Window& w) -> Result<lib::Size> {
    const int scale = gtk_widget_get_scale_factor(w.widget);
    int width = 0, height = 0;
    // The size without the window manager's frame, in logical units: 400 by 300 at scale 2 returns
    // 800 by 600.
    gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
    return lib::Size{width * scale, height * scale};
  });
}

Result<lib::Position> GtkWindows::outer_position(std::string_view label) {
  return with_window<Result<lib::Position>>(label, [](Window& w) -> Result<lib::Position> { return w.position(); });
}

Result<lib::Position> GtkWindows::inner_position(std::string_view label) {
  return with_window<Result<lib::Position>>(label, [](Window& w) -> Result<lib::Position> {
    GdkWindow* gw = gtk_widget_get_window(w.widget);
    // Without a native window there is no content origin to ask for, so the outer position is
    // returned instead.
    if (!gw) return w.position();
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int scale = gtk_widget_get_scale_factor(w.widget);
    return lib::Position{x * scale, y * scale};
  });
}

Status GtkWindows::set_outer_position(std::string_view label, lib::Position p) {
  return with_window<Status>(label, [p](Window& w) -> Status {
    // The clamp keeps the divisions below from dividing by zero. Whole division drops the
    // remainder: x 101 at scale 2 becomes 50 and reads back as 100.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
    if (is_layer(w.widget)) {
      gtk_layer_set_margin(GTK_WINDOW(w.widget), GTK_LAYER_SHELL_EDGE_LEFT, p.x / scale);
      gtk_layer_set_margin(GTK_WINDOW(w.widget), GTK_LAYER_SHELL_EDGE_TOP, p.y / scale);
      // Changing margins moves the surface without a configure event that tells its position, so
      // the move is reported here. Ordinary windows are reported from on_configure.
      report_position(w);
      return {};
    }
    // A request to the window manager, which may place the window elsewhere; a configure event
    // then brings the actual position.
    gtk_window_move(GTK_WINDOW(w.widget), p.x / scale, p.y / scale);
    return {};
  });
}

Status GtkWindows::set_always_on_top(std::string_view label, bool on) {
  return with_window<Status>(label, [on](Window& w) -> Status {
    gtk_window_set_keep_above(GTK_WINDOW(w.widget), on);
    return {};
  });
}

Status GtkWindows::set_visible_on_all_workspaces(std::string_view label, bool on) {
  return with_window<Status>(label, [on](Window& w) -> Status {
    if (on) {
      gtk_window_stick(GTK_WINDOW(w.widget));
    } else {
      gtk_window_unstick(GTK_WINDOW(w.widget));
    }
    return {};
  });
}

Result<std::optional<lib::Monitor>> GtkWindows::primary_monitor() {
  return on_main<Result<std::optional<lib::Monitor>>>(*queue_, []() -> Result<std::optional<lib::Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return err("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Wayland has no primary output: the first one stands for it (the bar's layer surface is
    // placed on that one too).
    if (!m && GDK_IS_WAYLAND_DISPLAY(d)) m = gdk_display_get_monitor(d, 0);
    // Having no monitor is a success with an empty value, unlike having no display, which is an
    // error.
    if (!m) return std::optional<lib::Monitor>{};
    return std::optional<lib::Monitor>{monitor_of(m)};
  });
}

Result<std::vector<lib::Monitor>> GtkWindows::available_monitors() {
  return on_main<Result<std::vector<lib::Monitor>>>(*queue_, []() -> Result<std::vector<lib::Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return err("no display");
    std::vector<lib::Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      // The count is taken once, so an index that no longer has a monitor is skipped.
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m));
    }
    return out;
  });
}

void* GtkWindows::native_window(std::string_view label) {
  Window* w = find(label);
  // Gives the GtkWidget pointer as void*, borrowed: it must not be kept beyond the window's life.
  return w ? w->widget : nullptr;
}

void GtkWindows::on_close_requested(std::string_view label, std::function<bool()> handler) {
  // A window has one close handler and a later one replaces it. For an unknown label the handler
  // is dropped silently.
  if (Window* w = find(label)) w->on_close = std::move(handler);
}

// --- ShellWindows ------------------------------------------------------------------------------

std::vector<std::string> GtkWindows::labels() {
  std::vector<std::string> out;
  for (const auto& label : order_) {
    if (find(label)) out.push_back(label);
  }
  return out;
}

// Starts a move from a page's request, which arrives after the press itself. An ordinary window is
// handed to the window manager; a layer surface is moved here by following the pointer.
Status GtkWindows::start_dragging(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  GdkDisplay* d = gtk_widget_get_display(w->widget);
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gw = gtk_widget_get_window(w->widget);
  if (!pointer || !gw || !w->press) return err("no mouse button is down on the window");
  GdkModifierType mask{};
  // The remembered press is not cleared on release, so it alone does not prove that a button is
  // still down; the live button state does.
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  if (!(mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))) {
    return err("no mouse button is down on the window");
  }
  if (is_layer(w->widget)) {
    // The compositor does not move layer surfaces: the pointer is held and the margins follow it.
    if (gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) !=
        GDK_GRAB_SUCCESS) {
      return err("the pointer cannot be held for the drag");
    }
    double px = 0, py = 0;
    gdk_window_get_device_position_double(gw, pointer, &px, &py, nullptr);
    // Setting drag is what makes on_drag_motion and on_drag_end act. The point is in logical
    // window coordinates, like those of the motion events.
    w->drag = std::make_pair(px, py);
    return {};
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The position is the pointer's present one on screen, while button and time come from the
  // press, so that the window manager can tie the drag to it.
  gtk_window_begin_move_drag(GTK_WINDOW(w->widget), static_cast<gint>(w->press->button), x, y, w->press->time);
  return {};
}

Result<double> GtkWindows::scale_factor(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  return static_cast<double>(gtk_widget_get_scale_factor(w->widget));
}

Result<std::string> GtkWindows::title(std::string_view label) {
  Window* w = find(label);
  if (!w) return missing(label);
  const char* t = gtk_window_get_title(GTK_WINDOW(w->widget));
  // GTK gives null for a window without a title, and a std::string must not be built from that.
  return std::string(t ? t : "");
}

// --- signal handlers ---------------------------------------------------------------------------

gboolean GtkWindows::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GDK sends extra double and triple click events besides the plain presses; only plain ones are
  // kept. Returning FALSE lets the page handle the press too.
  if (ev->type == GDK_BUTTON_PRESS) w->press = Press{ev->button, ev->x_root, ev->y_root, ev->time};
  return FALSE;
}

gboolean GtkWindows::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The handler runs before the closable test, so it hears about the attempt even for a window
  // that may not close. TRUE stops the event and keeps the window.
  if (w->on_close && w->on_close()) return TRUE;
  if (!w->config.closable) return TRUE;
  return FALSE;  // destroyed: the window is gone for the rest of the process
}

void GtkWindows::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWindows* s = w->owner;
  // Copied because the record is freed at the end of the block below, while the label is still
  // needed for the gone handler.
  const std::string label = w->label;
  auto it = s->windows_.find(label);
  // The address comparison ensures that only this window's own entry is erased, not another record
  // stored under the same label. The entry leaves the map before the gone handler runs, so a
  // lookup from there finds nothing.
  if (it != s->windows_.end() && it->second.get() == w) {
    std::unique_ptr<Window> gone = std::move(it->second);
    s->windows_.erase(it);
    gone->widget = nullptr;
    gone->view = nullptr;
  }
  if (s->handlers_.gone) s->handlers_.gone(label);
}

gboolean GtkWindows::on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The event carries the full new state, so both flags are recomputed each time instead of being
  // toggled.
  w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean GtkWindows::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  // Configure events also come for size changes; report_position drops those that leave the
  // position as it was.
  report_position(*static_cast<Window*>(data));
  return FALSE;
}

void GtkWindows::report_position(Window& w) {
  // A window that is not mapped reports nothing, and last_position stays as it was, so the first
  // event after mapping can still report.
  if (!gtk_widget_get_mapped(w.widget)) return;
  lib::Position p = w.position();
  if (w.last_position && *w.last_position == p) return;
  // Stored before the handler is called, so a handler that leads back here with the same position
  // stops at the check above.
  w.last_position = p;
  if (w.owner->handlers_.moved) w.owner->handlers_.moved(w.label, p);
}

gboolean GtkWindows::on_drag_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->drag) return FALSE;
  GtkWindow* win = GTK_WINDOW(widget);
  // Each step moves the surface under the pointer, which so stays where it holds the window.
  const int left = gtk_layer_get_margin(win, GTK_LAYER_SHELL_EDGE_LEFT) + static_cast<int>(ev->x - w->drag->first);
  // With the window held 10 from its top and a top margin of 100, a pointer now at 25 gives 100 +
  // 15 = 115; the surface moves down 15 and the pointer is at 10 again. Both values are logical,
  // so no scaling is needed.
  const int top = gtk_layer_get_margin(win, GTK_LAYER_SHELL_EDGE_TOP) + static_cast<int>(ev->y - w->drag->second);
  // Clamped at zero, so a drag cannot push the surface past the output's left or top edge; a
  // computed -5 becomes 0.
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, left));
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, top));
  return TRUE;
}

gboolean GtkWindows::on_drag_end(GtkWidget* widget, GdkEventButton*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->drag) return FALSE;
  // Cleared before the position is reported, so later motion no longer moves the surface.
  w->drag.reset();
  // Gives back the pointer grabbed in start_dragging; while it is held, other windows do not get
  // its events.
  if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget))) gdk_seat_ungrab(seat);
  // The motion steps report nothing, so the moved handler hears of the drag once, with the final
  // position.
  report_position(*w);
  return TRUE;
}

}  // namespace shell
