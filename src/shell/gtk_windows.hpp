#pragma once
// The program's windows on GTK 3: built from the compiled window records, each holding its page's
// web view, and the window requests of the core and the built-in commands, addressed by label.
// Requests from other threads are carried to the main thread and waited for.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "shell/builtins.hpp"
#include "shell/main_queue.hpp"
#include "shell/web_views.hpp"

namespace shell {

// The image as a pixbuf over its own pixels (which must outlive it); nullptr for a malformed one.
GdkPixbuf* pixbuf_of(const app_config::Icon& icon);

class GtkWindows final : public ShellWindows {
 public:
  struct Handlers {
    // The mapped window now sits at a new place (physical pixels).
    std::function<void(const std::string& label, lib::Position position)> moved;
    // The window was destroyed: it is gone for the rest of the run.
    std::function<void(const std::string& label)> gone;
  };

  GtkWindows(std::shared_ptr<MainQueue> queue, WebViews& views, Handlers handlers);
  ~GtkWindows() override;
  GtkWindows(const GtkWindows&) = delete;
  GtkWindows& operator=(const GtkWindows&) = delete;

  // Creates the window with its web view; every window exists on the display from the start,
  // shown or not.
  void create(const app_config::WindowConfig& cfg);

  // The window's web view, or nullptr.
  GtkWidget* view(std::string_view label);
  // As if the user pressed the window's close button.
  void request_close(std::string_view label);
  // The X11 window id (0 when it has none).
  unsigned long x11_window(std::string_view label);

  // lib::WindowHost
  bool exists(std::string_view label) override;
  tindrelow::Status show(std::string_view label) override;
  tindrelow::Status hide(std::string_view label) override;
  tindrelow::Status unminimize(std::string_view label) override;
  tindrelow::Status set_focus(std::string_view label) override;
  tindrelow::Result<bool> is_visible(std::string_view label) override;
  tindrelow::Result<bool> is_minimized(std::string_view label) override;
  tindrelow::Result<lib::Size> outer_size(std::string_view label) override;
  tindrelow::Status set_outer_position(std::string_view label, lib::Position p) override;
  tindrelow::Status set_always_on_top(std::string_view label, bool on) override;
  tindrelow::Status set_visible_on_all_workspaces(std::string_view label, bool on) override;
  tindrelow::Result<std::optional<lib::Monitor>> primary_monitor() override;
  tindrelow::Result<std::vector<lib::Monitor>> available_monitors() override;
  void* native_window(std::string_view label) override;
  void on_close_requested(std::string_view label, std::function<bool()> handler) override;

  // ShellWindows
  std::vector<std::string> labels() override;
  tindrelow::Status start_dragging(std::string_view label) override;
  tindrelow::Result<lib::Position> outer_position(std::string_view label) override;
  tindrelow::Result<lib::Position> inner_position(std::string_view label) override;
  tindrelow::Result<lib::Size> inner_size(std::string_view label) override;
  tindrelow::Result<double> scale_factor(std::string_view label) override;
  tindrelow::Result<std::string> title(std::string_view label) override;
  tindrelow::Result<bool> is_focused(std::string_view label) override;
  tindrelow::Result<bool> is_maximized(std::string_view label) override;

 private:
  struct Window;
  Window* find(std::string_view label);
  template <class R, class F>
  R with_window(std::string_view label, F&& f);

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
  static gboolean on_drag_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data);
  static gboolean on_drag_end(GtkWidget* widget, GdkEventButton* ev, gpointer data);
  // Tells the handler where the mapped window now sits, when that changed.
  static void report_position(Window& w);

  std::shared_ptr<MainQueue> queue_;
  WebViews& views_;
  Handlers handlers_;
  std::vector<std::string> order_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace shell
