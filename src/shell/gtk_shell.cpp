#include "shell/gtk_shell.hpp"


#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "lib/app.hpp"
#include "shell/asset_server.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge_script.hpp"
#include "shell/builtins.hpp"
#include "shell/event_hub.hpp"
#include "shell/grants.hpp"
#include "shell/ipc.hpp"
#include "shell/origin.hpp"
#include "shell/paths.hpp"
#include "shell/single_instance.hpp"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#undef Status

namespace shell {

using tindrelow::err;
using tindrelow::Json;
using tindrelow::log_line;
using tindrelow::Result;
using tindrelow::Status;

namespace {

constexpr const char* kMessageHandler = "tindrelow";
constexpr const char* kMovedEvent = "window://moved";
constexpr const char* kDeliverBody =
    "const b = window.__TINDRELOW_BRIDGE__; if (b) b.deliver(event, payload);";

template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>{}, p);
}

// Closures for the main thread, run in the order they were posted. Closed when the shell ends:
// what is still queued then is dropped.
class MainQueue final : public lib::MainThread, public std::enable_shared_from_this<MainQueue> {
 public:
  // Made on the main thread.
  MainQueue() : main_(std::this_thread::get_id()) {}
  void post(std::function<void()> task) override { (void)try_post(std::move(task)); }
  bool is_current() const override { return std::this_thread::get_id() == main_; }

  // False when the queue is closed (the task is dropped at once).
  bool try_post(std::function<void()> task) {
    {
      std::lock_guard g(mu_);
      if (closed_) return false;
      tasks_.push_back(std::move(task));
      if (scheduled_) return true;
      scheduled_ = true;
    }
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    return true;
  }

  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard g(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  static gboolean drain(gpointer p) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard g(self.mu_);
      batch.swap(self.tasks_);
      self.scheduled_ = false;
    }
    for (auto& t : batch) {
      {
        std::lock_guard g(self.mu_);
        if (self.closed_) return G_SOURCE_REMOVE;
      }
      t();
    }
    return G_SOURCE_REMOVE;
  }

  const std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

class Impl;

struct Window {
  Impl* shell = nullptr;
  std::string label;
  app_config::WindowConfig config;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  std::function<bool()> on_close;
  std::optional<lib::Position> last_position;
  std::optional<Press> press;
};

// An answer still owed to a page. Dropping it unanswered answers with an error, so a page never
// waits forever for a command that lost its responder.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::shared_ptr<MainQueue> queue;
  std::thread::id main_thread;

  void answer(const lib::Answer& a) {
    if (!reply) return;
    JSCValue* v = jsc_value_new_string(js, answer_envelope(a).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    release();
  }
  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
  ~PendingReply() {
    if (!reply) return;
    if (std::this_thread::get_id() == main_thread) {
      answer(lib::Answer{false, {}, "the command ended without an answer"});
      return;
    }
    auto r = reply;
    auto j = js;
    reply = nullptr;
    js = nullptr;
    queue->post([r, j, q = queue, id = main_thread] {
      PendingReply again{r, j, q, id};
      again.answer(lib::Answer{false, {}, "the command ended without an answer"});
    });
  }
};

class ShellEvents final : public lib::EventSink {
 public:
  ShellEvents(Impl* shell, std::shared_ptr<MainQueue> queue, std::thread::id main)
      : shell_(shell), queue_(std::move(queue)), main_(main) {}
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;

 private:
  void send(std::optional<std::string> target, std::string event, std::string payload);
  Impl* shell_;
  std::shared_ptr<MainQueue> queue_;
  std::thread::id main_;
};

// A launch-at-login service that could not be set up reports why on every use.
class BrokenAutostart final : public lib::LaunchAtLogin {
 public:
  explicit BrokenAutostart(std::string why) : why_(std::move(why)) {}
  Status enable() override { return err(why_); }
  Status disable() override { return err(why_); }
  Result<bool> is_enabled() override { return err(why_); }

 private:
  std::string why_;
};

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

Status open_with_system(const std::string& url) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    std::string text = e ? e->message : "cannot open the address";
    if (e) g_error_free(e);
    return err(text);
  }
  return {};
}

class Impl final : public GtkShell, public ShellWindows, public lib::Tray, public lib::ProcessControl, public BuiltinHost {
 public:
  Impl(GtkShellOptions options, app_config::Context context, lib::CommandHandler commands)
      : options_(std::move(options)), context_(std::move(context)), commands_(std::move(commands)) {
    main_thread_ = std::this_thread::get_id();
    queue_ = std::make_shared<MainQueue>();
    if (options_.dev_server) dev_url_ = context_.build.dev_url;
    // Resolved now: after an update has replaced the installation, this path names the new
    // program while /proc/self/exe still names the old, deleted one.
    std::error_code ec;
    exe_path_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  }

  // Offers the self-updater's commands to the pages.
  void enable_updater(updater::Config config) {
    auto q = queue_;
    updater_commands_ = std::make_unique<UpdaterCommands>(
        std::make_shared<updater::Updater>(std::move(config)),
        [this, q](const std::string& window, const std::string& event, std::string payload) {
          q->post([this, window, event, payload = std::move(payload)] { send_event(window, event, payload); });
        });
  }

  ~Impl() override {
    queue_->close();
    app_.reset();
    for (auto& [label, w] : windows_) {
      if (w->widget) {
        g_signal_handlers_disconnect_by_data(w->widget, w.get());
        if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
        gtk_widget_destroy(w->widget);
      }
    }
    windows_.clear();
    if (status_icon_) g_object_unref(status_icon_);
    if (tray_menu_) gtk_widget_destroy(tray_menu_);
    if (icon_pixbuf_) g_object_unref(icon_pixbuf_);
    if (web_context_) g_object_unref(web_context_);
  }

  // --- start-up ----------------------------------------------------------------------------

  Result<int> start(lib::Ports extra, lib::SetupStep setup, lib::SecondInstanceHandler on_second,
                    lib::HotkeyHandler on_hotkey, std::unique_ptr<InstanceLock> lock) {
    lock_ = std::move(lock);
    make_web_context();
    for (const auto& cfg : context_.windows) create_window(cfg);

    lib::Ports ports = std::move(extra);
    ports.windows = unowned<lib::WindowHost>(this);
    ports.events = std::make_shared<ShellEvents>(this, queue_, main_thread_);
    ports.main_thread = queue_;
    ports.tray = unowned<lib::Tray>(this);
    ports.process = unowned<lib::ProcessControl>(this);
    if (!ports.paths) ports.paths = std::make_shared<XdgPaths>(context_.identifier);
    if (options_.clipboard) {
      ports.clipboard = options_.clipboard([q = queue_](std::function<void()> task) { q->post(std::move(task)); });
    }
    if (options_.keys) ports.keys = options_.keys();
    if (options_.shortcuts) ports.shortcuts = options_.shortcuts();
    // Key events of the registered hotkeys come from GDK's event source, on this thread.
    if (ports.shortcuts && on_hotkey) {
      ports.shortcuts->set_handler([this, on_hotkey](const lib::Hotkey& hotkey, bool pressed) {
        if (app_) on_hotkey(*app_, hotkey, pressed);
      });
    }
    app_ = std::make_unique<lib::App>(std::move(ports), context_);

    if (lock_) {
      on_second_ = std::move(on_second);
      instance_watch_ = g_unix_fd_add(lock_->listen_fd(), G_IO_IN, &Impl::on_instance_fd, this);
    }
    if (setup) {
      if (auto st = setup(*app_); !st) return err(st.error());
    }
    if (options_.on_started) options_.on_started(*app_);
    if (!exit_code_) {
      loop_running_ = true;
      gtk_main();
      loop_running_ = false;
    }
    if (instance_watch_) g_source_remove(instance_watch_);
    instance_watch_ = 0;
    return exit_code_.value_or(0);
  }

  // --- GtkShell (test hooks) ---------------------------------------------------------------

  void activate_tray_item(const std::string& id) override {
    if (tray_.on_menu) tray_.on_menu(id);
  }
  void tray_event(const lib::TrayEvent& e) override {
    if (tray_.on_event) tray_.on_event(e);
  }
  void request_close(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_close(GTK_WINDOW(w->widget));
  }
  void evaluate(const std::string& label, const std::string& body,
                std::function<void(Result<std::string>)> done) override {
    Window* w = find(label);
    if (!w) return done(err("no window " + label));
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> f(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
          if (!v) {
            std::string text = e ? e->message : "script failed";
            if (e) g_error_free(e);
            (*f)(err(text));
            return;
          }
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*f)(out);
        },
        cb);
  }
  unsigned long x11_window(const std::string& label) override {
    Window* w = find(label);
    if (!w || !gtk_widget_get_window(w->widget)) return 0;
    return GDK_WINDOW_XID(gtk_widget_get_window(w->widget));
  }
  lib::App* app() override { return app_.get(); }

  // --- WindowHost --------------------------------------------------------------------------

  bool exists(std::string_view label) override { return find(label) != nullptr; }

  Status show(std::string_view label) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      gtk_widget_show(w->widget);
      return {};
    });
  }
  Status hide(std::string_view label) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      gtk_widget_hide(w->widget);
      return {};
    });
  }
  Status unminimize(std::string_view label) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      gtk_window_deiconify(GTK_WINDOW(w->widget));
      return {};
    });
  }
  Status set_focus(std::string_view label) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      GdkWindow* gw = gtk_widget_get_window(w->widget);
      guint32 t = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(GTK_WINDOW(w->widget), t);
      return {};
    });
  }
  Result<bool> is_visible(std::string_view label) override {
    return on_main<Result<bool>>([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return missing(label);
      return static_cast<bool>(gtk_widget_get_visible(w->widget));
    });
  }
  Result<bool> is_minimized(std::string_view label) override {
    return on_main<Result<bool>>([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return missing(label);
      return w->minimized;
    });
  }
  Result<bool> is_maximized(std::string_view label) override {
    return on_main<Result<bool>>([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return missing(label);
      return w->maximized;
    });
  }
  Result<bool> is_focused(std::string_view label) override {
    return on_main<Result<bool>>([&]() -> Result<bool> {
      Window* w = find(label);
      if (!w) return missing(label);
      return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->widget)));
    });
  }
  Result<lib::Size> outer_size(std::string_view label) override {
    return on_main<Result<lib::Size>>([&]() -> Result<lib::Size> {
      Window* w = find(label);
      if (!w) return missing(label);
      const int scale = gtk_widget_get_scale_factor(w->widget);
      GdkWindow* gw = gtk_widget_get_window(w->widget);
      if (gw && gtk_widget_get_mapped(w->widget)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        return lib::Size{r.width * scale, r.height * scale};
      }
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
      return lib::Size{width * scale, height * scale};
    });
  }
  Result<lib::Size> inner_size(std::string_view label) override {
    return on_main<Result<lib::Size>>([&]() -> Result<lib::Size> {
      Window* w = find(label);
      if (!w) return missing(label);
      const int scale = gtk_widget_get_scale_factor(w->widget);
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w->widget), &width, &height);
      return lib::Size{width * scale, height * scale};
    });
  }
  Result<lib::Position> outer_position(std::string_view label) override {
    return on_main<Result<lib::Position>>([&]() -> Result<lib::Position> {
      Window* w = find(label);
      if (!w) return missing(label);
      return position_of(*w);
    });
  }
  Result<lib::Position> inner_position(std::string_view label) override {
    return on_main<Result<lib::Position>>([&]() -> Result<lib::Position> {
      Window* w = find(label);
      if (!w) return missing(label);
      GdkWindow* gw = gtk_widget_get_window(w->widget);
      if (!gw) return position_of(*w);
      int x = 0, y = 0;
      gdk_window_get_origin(gw, &x, &y);
      const int scale = gtk_widget_get_scale_factor(w->widget);
      return lib::Position{x * scale, y * scale};
    });
  }
  Status set_outer_position(std::string_view label, lib::Position p) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      const int scale = std::max(1, gtk_widget_get_scale_factor(w->widget));
      gtk_window_move(GTK_WINDOW(w->widget), p.x / scale, p.y / scale);
      return {};
    });
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      w->always_on_top = on;
      gtk_window_set_keep_above(GTK_WINDOW(w->widget), on);
      return {};
    });
  }
  Status set_visible_on_all_workspaces(std::string_view label, bool on) override {
    return on_main<Status>([&]() -> Status {
      Window* w = find(label);
      if (!w) return missing(label);
      if (on) {
        gtk_window_stick(GTK_WINDOW(w->widget));
      } else {
        gtk_window_unstick(GTK_WINDOW(w->widget));
      }
      return {};
    });
  }
  Result<std::optional<lib::Monitor>> primary_monitor() override {
    return on_main<Result<std::optional<lib::Monitor>>>([&]() -> Result<std::optional<lib::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return err("no display");
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      if (!m) return std::optional<lib::Monitor>{};
      return std::optional<lib::Monitor>{monitor_of(m)};
    });
  }
  Result<std::vector<lib::Monitor>> available_monitors() override {
    return on_main<Result<std::vector<lib::Monitor>>>([&]() -> Result<std::vector<lib::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return err("no display");
      std::vector<lib::Monitor> out;
      for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_of(m));
      }
      return out;
    });
  }
  void* native_window(std::string_view label) override {
    Window* w = find(label);
    return w ? w->widget : nullptr;
  }
  void on_close_requested(std::string_view label, std::function<bool()> handler) override {
    if (Window* w = find(label)) w->on_close = std::move(handler);
  }

  // --- ShellWindows ------------------------------------------------------------------------

  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& cfg : context_.windows) {
      if (find(cfg.label)) out.push_back(cfg.label);
    }
    return out;
  }
  Status start_dragging(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    GdkDisplay* d = gtk_widget_get_display(w->widget);
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gw = gtk_widget_get_window(w->widget);
    if (!pointer || !gw || !w->press) return err("no mouse button is down on the window");
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
    if (!(mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))) {
      return err("no mouse button is down on the window");
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->widget), static_cast<gint>(w->press->button), x, y, w->press->time);
    return {};
  }
  Result<double> scale_factor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    return static_cast<double>(gtk_widget_get_scale_factor(w->widget));
  }
  Result<std::string> title(std::string_view label) override {
    Window* w = find(label);
    if (!w) return missing(label);
    const char* t = gtk_window_get_title(GTK_WINDOW(w->widget));
    return std::string(t ? t : "");
  }

  // --- Tray --------------------------------------------------------------------------------

  Status create(lib::TraySpec spec) override {
    if (status_icon_) return err("tray: the tray icon exists already");
    if (!spec.icon || spec.icon->rgba.size() != size_t{spec.icon->width} * spec.icon->height * 4) {
      return err("tray: no icon image");
    }
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return err("tray: cannot create the menu");
    for (const auto& item : spec.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) {
        gtk_widget_destroy(menu);
        return err("tray: cannot create the menu item " + item.id);
      }
      gtk_widget_set_sensitive(mi, item.enabled);
      g_object_set_data_full(G_OBJECT(mi), "tindrelow-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(&Impl::on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    tray_menu_ = menu;
    g_object_ref_sink(tray_menu_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ = gtk_status_icon_new_from_pixbuf(icon_pixbuf());
    if (!status_icon_) return err("tray: cannot create the tray icon");
    gtk_status_icon_set_name(status_icon_, spec.id.c_str());
    gtk_status_icon_set_title(status_icon_, context_.product_name.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, spec.tooltip.c_str());
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&Impl::on_tray_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&Impl::on_tray_button), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&Impl::on_tray_popup), this);
    tray_ = std::move(spec);
    return {};
  }

  // --- ProcessControl ----------------------------------------------------------------------

  void exit(int code) override {
    if (std::this_thread::get_id() != main_thread_) {
      queue_->post([this, code] { exit(code); });
      return;
    }
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  }
  Status restart() override {
    auto args = own_arguments();
    if (args.empty()) return err("restart: cannot read the program's arguments");
    std::fflush(nullptr);
    if (lock_) lock_->release();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::error_code ec;
    const bool fresh = !exe_path_.empty() && std::filesystem::is_regular_file(exe_path_, ec);
    ::execv(fresh ? exe_path_.c_str() : "/proc/self/exe", argv.data());
    return err("restart: " + tindrelow::os_error_text(errno));
  }

  // --- BuiltinHost -------------------------------------------------------------------------

  const app_config::Context& context() override { return context_; }
  ShellWindows& windows() override { return *this; }
  void listen(const std::string& window, const std::string& event, uint64_t id) override {
    for (auto& d : hub_.listen(window, event, id)) deliver(d);
  }
  void unlisten(const std::string& window, const std::string& event, uint64_t id) override {
    hub_.unlisten(window, event, id);
  }
  void emit(const std::optional<std::string>& target, const std::string& event, std::string payload) override {
    for (auto& d : hub_.emit(target, event, payload)) deliver(d);
  }
  Status open_url(const std::string& url) override {
    return options_.open_url ? options_.open_url(url) : open_with_system(url);
  }
  UpdaterCommands* updater_commands() override { return updater_commands_.get(); }

  // Events from the core (any thread; ShellEvents brings them here on the main thread).
  void send_event(const std::optional<std::string>& target, const std::string& event, const std::string& payload) {
    for (auto& d : hub_.emit(target, event, payload)) deliver(d);
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }

 private:
  // Window requests normally come from the main thread; from another thread they are carried
  // there and waited for.
  template <class R, class F>
  R on_main(F&& f) {
    if (on_main_thread()) return f();
    // Carried to the main thread and waited for. A task the closing queue drops answers too, so
    // the caller never waits for a shell that has gone.
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> result;
      void set(R r) {
        std::lock_guard g(mu);
        if (!result) result.emplace(std::move(r));
        cv.notify_all();
      }
    };
    struct Task {
      std::shared_ptr<Done> done;
      std::remove_reference_t<F>* f = nullptr;
      bool ran = false;
      ~Task() {
        if (!ran && done) done->set(R(err("the shell has ended")));
      }
    };
    auto done = std::make_shared<Done>();
    auto task = std::make_shared<Task>();
    task->done = done;
    task->f = &f;
    if (!queue_->try_post([task] {
          task->ran = true;
          task->done->set((*task->f)());
        })) {
      task->ran = true;
      return R(err("the shell has ended"));
    }
    task.reset();
    std::unique_lock g(done->mu);
    done->cv.wait(g, [&] { return done->result.has_value(); });
    return std::move(*done->result);
  }

  static tindrelow::Err missing(std::string_view label) {
    return err("window \"" + std::string(label) + "\" not found");
  }

  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static lib::Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    const int s = gdk_monitor_get_scale_factor(m);
    return lib::Monitor{{r.x * s, r.y * s}, {r.width * s, r.height * s}, static_cast<double>(s)};
  }

  lib::Position position_of(Window& w) {
    const int scale = gtk_widget_get_scale_factor(w.widget);
    GdkWindow* gw = gtk_widget_get_window(w.widget);
    int x = 0, y = 0;
    if (gw && gtk_widget_get_mapped(w.widget)) {
      gdk_window_get_root_origin(gw, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
    }
    return lib::Position{x * scale, y * scale};
  }

  GdkPixbuf* icon_pixbuf() {
    if (!icon_pixbuf_ && context_.default_icon) {
      const auto* icon = context_.default_icon;
      icon_pixbuf_ = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                              static_cast<int>(icon->width), static_cast<int>(icon->height),
                                              static_cast<int>(icon->width * 4), nullptr, nullptr);
    }
    return icon_pixbuf_;
  }

  void make_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    auto data_dir = XdgPaths(context_.identifier).app_data_dir();
    auto cache_dir = app_cache_dir(context_.identifier);
    if (data_dir && cache_dir) {
      data = webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                             "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &Impl::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    if (GdkPixbuf* pb = icon_pixbuf()) gtk_window_set_default_icon(pb);
  }

  void create_window(const app_config::WindowConfig& cfg) {
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = cfg.label;
    w->config = cfg;
    w->always_on_top = cfg.always_on_top;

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
    gtk_window_set_focus_on_map(gw, cfg.focus && cfg.focusable);
    if (cfg.visible_on_all_workspaces) gtk_window_stick(gw);
    if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (cfg.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = kBridgeScript;
    if (auto at = script.rfind(kBridgeLabelToken); at != std::string::npos) {
      script.replace(at, std::string_view(kBridgeLabelToken).size(), tindrelow::quote(cfg.label));
    }
    // Only the program's own pages get the bridge.
    std::string own = std::string(kOriginPrefix) + "*";
    std::string dev = dev_url_ ? *dev_url_ + "*" : std::string();
    const char* allow[3] = {own.c_str(), dev_url_ ? dev.c_str() : nullptr, nullptr};
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect(ucm, "script-message-with-reply-received::tindrelow", G_CALLBACK(&Impl::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              ucm, "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    w->view = WEBKIT_WEB_VIEW(view);
    if (cfg.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    if (cfg.min_width || cfg.min_height) {
      gtk_widget_set_size_request(view, cfg.min_width ? static_cast<int>(*cfg.min_width) : -1,
                                  cfg.min_height ? static_cast<int>(*cfg.min_height) : -1);
    }
    if (!cfg.resizable) {
      // A window that cannot be resized takes its size from its content's request.
      gtk_widget_set_size_request(view, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    }
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_gone), w.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(&Impl::on_window_state), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&Impl::on_configure), w.get());

    hub_.add_window(cfg.label);
    webkit_web_view_load_uri(w->view, page_url(cfg.page, dev_url_).c_str());
    // Every window exists on the display from the start, shown or not.
    gtk_widget_realize(win);
    if (cfg.visible) gtk_widget_show(win);
    windows_[cfg.label] = std::move(w);
  }

  void deliver(const EventHub::Delivery& d) {
    Window* w = find(d.window);
    if (!w || !w->view) return;
    if (!g_utf8_validate(d.event.c_str(), static_cast<gssize>(d.event.size()), nullptr) ||
        !g_utf8_validate(d.payload.c_str(), static_cast<gssize>(d.payload.size()), nullptr)) {
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(d.event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(d.payload.c_str()));
    webkit_web_view_call_async_javascript_function(w->view, kDeliverBody, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // --- signal handlers ---------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto served = serve_asset(s->context_.assets, path ? path : "/");
    if (!served) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    auto* body = new std::string(std::move(served->body));
    GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "tindrelow-body", body,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(served->status), "OK");
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    for (const auto& [k, v] : served->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* s = w->shell;
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    pending->queue = s->queue_;
    pending->main_thread = s->main_thread_;

    std::weak_ptr<MainQueue> queue = s->queue_;
    const std::thread::id main = s->main_thread_;
    lib::Responder responder([pending, queue, main](lib::Answer a) {
      if (std::this_thread::get_id() == main) {
        pending->answer(a);
      } else if (auto q = queue.lock()) {
        q->post([pending, a = std::move(a)] { pending->answer(a); });
      }
    });

    // Only the program's own pages may call (the development server in development builds).
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_own_page(uri, s->dev_url_)) {
      responder.error("command calls are accepted only from the program's own pages");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      responder.error("malformed command call");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto msg = parse_ipc_message(text ? text : "");
    g_free(text);
    if (!msg) {
      responder.error(msg.error());
      return TRUE;
    }
    lib::Call call;
    call.name = std::move(msg->cmd);
    call.body = std::move(msg->body);
    call.window = w->label;
    call.responder = responder;
    if (is_builtin(call.name)) {
      handle_builtin(*s, call, app_config::ExecutionContext::Local);
      return TRUE;
    }
    const std::string name = call.name;
    if (!s->app_ || !s->commands_ || !s->commands_(*s->app_, std::move(call))) responder.error(lib::not_found_text(name));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string uri = uri_c ? uri_c : "";
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    const bool link = gesture && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                                  webkit_navigation_action_get_navigation_type(action) ==
                                      WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    Navigation verdict = decide_navigation(uri, link, w->shell->dev_url_);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::Allow) {
      verdict = Navigation::Refuse;  // the program opens no windows of its own from a page
    }
    switch (verdict) {
      case Navigation::Allow:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::OpenExternally:
        webkit_policy_decision_ignore(decision);
        if (check_open_url(w->shell->context_.grants, uri, std::nullopt)) {
          if (auto st = w->shell->open_url(uri); !st) log_line("cannot open " + uri + ": " + st.error());
        }
        break;
      case Navigation::Refuse:
        webkit_policy_decision_ignore(decision);
        log_line("window " + w->label + ": navigation to " + uri + " refused");
        break;
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) w->shell->hub_.page_loaded(w->label);
  }

  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    log_line("the page of window " + w->label + " stopped; reloading it");
    webkit_web_view_reload(view);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (ev->type == GDK_BUTTON_PRESS) w->press = Press{ev->button, ev->x_root, ev->y_root, ev->time};
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->on_close && w->on_close()) return TRUE;
    if (!w->config.closable) return TRUE;
    return FALSE;  // destroyed: the window is gone for the rest of the process
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* s = w->shell;
    const std::string label = w->label;
    s->hub_.remove_window(label);
    auto it = s->windows_.find(label);
    if (it != s->windows_.end() && it->second.get() == w) {
      std::unique_ptr<Window> gone = std::move(it->second);
      s->windows_.erase(it);
      gone->widget = nullptr;
      gone->view = nullptr;
    }
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!gtk_widget_get_mapped(widget)) return FALSE;
    lib::Position p = w->shell->position_of(*w);
    if (w->last_position && *w->last_position == p) return FALSE;
    w->last_position = p;
    Json payload = Json::object();
    payload["x"] = p.x;
    payload["y"] = p.y;
    w->shell->send_event(w->label, kMovedEvent, tindrelow::to_compact(payload));
    return FALSE;
  }

  static void on_tray_item(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tindrelow-id"));
    static_cast<Impl*>(self)->activate_tray_item(id ? id : "");
  }

  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
    lib::TrayEvent e;
    e.kind = ev->type == GDK_2BUTTON_PRESS ? lib::TrayEvent::Kind::DoubleClick : lib::TrayEvent::Kind::Click;
    e.button = ev->button == 1   ? lib::TrayEvent::Button::Left
               : ev->button == 3 ? lib::TrayEvent::Button::Right
                                 : lib::TrayEvent::Button::Middle;
    e.state = ev->type == GDK_BUTTON_RELEASE ? lib::TrayEvent::ButtonState::Up : lib::TrayEvent::ButtonState::Down;
    if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
    static_cast<Impl*>(self)->tray_event(e);
    return FALSE;
  }

  static void on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    if (!s->tray_menu_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(s->tray_menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static gboolean on_instance_fd(gint, GIOCondition, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    if (!s->lock_) return G_SOURCE_REMOVE;
    if (auto h = s->lock_->accept_one(); h && s->on_second_ && s->app_) s->on_second_(*s->app_, h->args, h->cwd);
    return G_SOURCE_CONTINUE;
  }

  GtkShellOptions options_;
  app_config::Context context_;
  lib::CommandHandler commands_;
  std::optional<std::string> dev_url_;
  std::thread::id main_thread_;
  std::shared_ptr<MainQueue> queue_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  EventHub hub_;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_pixbuf_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  lib::TraySpec tray_;
  std::unique_ptr<lib::App> app_;
  std::unique_ptr<InstanceLock> lock_;
  std::filesystem::path exe_path_;
  std::unique_ptr<UpdaterCommands> updater_commands_;
  lib::SecondInstanceHandler on_second_;
  guint instance_watch_ = 0;
  std::optional<int> exit_code_;
  bool loop_running_ = false;
};

void ShellEvents::send(std::optional<std::string> target, std::string event, std::string payload) {
  if (std::this_thread::get_id() == main_) {
    shell_->send_event(target, event, payload);
    return;
  }
  Impl* shell = shell_;
  queue_->post([shell, target = std::move(target), event = std::move(event), payload = std::move(payload)] {
    shell->send_event(target, event, payload);
  });
}

void ShellEvents::emit(std::string_view event, std::string payload_json) {
  send(std::nullopt, std::string(event), std::move(payload_json));
}

void ShellEvents::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  send(std::string(label), std::string(event), std::move(payload_json));
}

}  // namespace

// --- builder ----------------------------------------------------------------------------------

GtkShellBuilder::GtkShellBuilder(GtkShellOptions options) : options_(std::move(options)) {}
GtkShellBuilder::~GtkShellBuilder() = default;

void GtkShellBuilder::single_instance(lib::SecondInstanceHandler handler) { on_second_ = std::move(handler); }
void GtkShellBuilder::url_opener() { opener_ = true; }
void GtkShellBuilder::updater() { updater_ = true; }
void GtkShellBuilder::process_control() { process_ = true; }
void GtkShellBuilder::launch_at_login(std::vector<std::string> args) { autostart_args_ = std::move(args); }
void GtkShellBuilder::global_shortcuts(lib::HotkeyHandler handler) { on_hotkey_ = std::move(handler); }
void GtkShellBuilder::setup(lib::SetupStep step) { setup_ = std::move(step); }
void GtkShellBuilder::command_handler(lib::CommandHandler handler) { commands_ = std::move(handler); }

Result<int> GtkShellBuilder::run(app_config::Context context) {
  // A second launch hands over before it shows anything.
  std::unique_ptr<InstanceLock> lock;
  if (options_.single_instance && on_second_) {
    HandOver me;
    if (options_.args) {
      me.args = *options_.args;
    } else {
      auto all = own_arguments();
      if (!all.empty()) me.args.assign(all.begin() + 1, all.end());
    }
    me.cwd = current_dir();
    auto claim = InstanceLock::claim(instance_dir(context.identifier), me);
    if (!claim) {
      if (claim.error().rfind("another Tindrelow", 0) == 0) return err(claim.error());
      log_line("single instance unavailable: " + claim.error());
    } else if (std::holds_alternative<InstanceLock::HandedOver>(*claim)) {
      return 0;
    } else {
      lock = std::move(std::get<std::unique_ptr<InstanceLock>>(*claim));
    }
  }

  g_set_prgname(std::string(app_config::kShortName).c_str());
  gdk_set_program_class(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");

  lib::Ports extra;
  extra.frontmost = options_.frontmost;
  extra.permissions = options_.permissions;
  extra.bar_panel = options_.bar_panel;
  if (autostart_args_) {
    auto home = xdg_config_home();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!home) {
      extra.autostart = std::make_shared<BrokenAutostart>("launch at login: " + home.error());
    } else if (ec) {
      extra.autostart = std::make_shared<BrokenAutostart>("launch at login: " + ec.message());
    } else {
      extra.autostart = std::make_shared<XdgAutostart>(*home, context.identifier, context.product_name, exe,
                                                        *autostart_args_);
    }
  }

  updater::Config updates;
  if (updater_) {
    updates.endpoints = context.updater.endpoints;
    updates.pubkey = context.updater.pubkey;
    updates.current_version = context.version;
    updates.install_dir = updater::running_install_dir();
  }
  auto impl = std::make_unique<Impl>(options_, std::move(context), commands_);
  Impl* raw = impl.get();
  if (updater_) raw->enable_updater(std::move(updates));
  shell_ = std::move(impl);
  auto result = raw->start(std::move(extra), setup_, on_second_, on_hotkey_, std::move(lock));
  shell_.reset();
  return result;
}

}  // namespace shell
