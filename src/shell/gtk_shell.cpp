/*
 * Assembles the GTK application and runs it until its main loop ends. The builder collects
 * handlers and options; its run step claims the single instance, opens the display and passes
 * everything to Impl, which creates the windows, fills the ports, builds the application and
 * enters the loop. Page calls flow from the web views into the page bridge, while window moves and
 * closures flow from the windows into the same bridge. The parts refer to one another without
 * owning, so the order in which they are built and torn down matters.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/backend.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "lib/app.hpp"
#include "portal/request.hpp"
#include "shell/autostart.hpp"
#include "shell/gtk_windows.hpp"
#include "shell/hand_over.hpp"
#include "shell/page_bridge.hpp"
#include "shell/paths.hpp"
#include "shell/process_control.hpp"
#include "shell/tray.hpp"
#include "shell/web_views.hpp"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#undef Status

namespace shell {

using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Result;
using tindrelow::Status;

namespace {

// The aliasing constructor with an empty owner gives a pointer that counts and deletes nothing. It
// lets Impl's own members stand in as ports, provided they outlive each copy.
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>{}, p);
}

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

Status open_with_system(const std::string& url) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e))
    return err(portal::take_message(e, "cannot open the address"));
  return {};
}

// Looks at the display GDK really opened, not at the environment; a display of another kind gives
// an empty string.
std::string display_kind() {
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d)) return "x11";
  if (d && GDK_IS_WAYLAND_DISPLAY(d)) return "wayland";
  return "";
}

// "what: name (why the ones before it did not open)", appended to the start-up log line.
void log_choice(const char* what, const std::string& name, const std::vector<std::string>& refused, std::string& log) {
  // With the log at "hotkeys: a", a call for "paste" that chose "c" after "b: no socket" appends
  // ", paste: c (b: no socket)".
  log += std::string(log.empty() ? "" : ", ") + what + ": " + name;
  if (!refused.empty()) {
    std::string why;
    for (const auto& r : refused) why += (why.empty() ? "" : "; ") + r;
    log += " (" + why + ")";
  }
}

// The first backend of the table that opens, unless the port was given; the choice goes into the
// start-up log line.
template <class Service>
void pick(std::shared_ptr<Service>& port, tindrelow::BackendTable<Service> table, const char* what,
          const tindrelow::Session& session, std::string& log) {
  // A port supplied by the caller wins: nothing is probed and nothing is logged for it. An empty
  // table leaves the port null.
  if (port || table.empty()) return;
  auto probed = tindrelow::probe(table, session);
  port = std::move(probed.service);
  log_choice(what, probed.name, probed.refused, log);
}

// The callbacks given to views_ and windows_ reach bridge_, which is constructed after both, so
// they may run only once construction is over. The bridge in turn receives the addresses of the
// other parts.
class Impl final : public GtkShell {
 public:
  Impl(GtkShellOptions options, app_config::Context context, lib::CommandHandler commands)
      : options_(std::move(options)),
        context_(std::move(context)),
        commands_(std::move(commands)),
        queue_(std::make_shared<MainQueue>()),
        process_(queue_),
        views_(context_, options_.dev_server ? std::optional<std::string>(context_.build.dev_url) : std::nullopt,
               options_.devtools, queue_,
               WebViews::Handlers{
                   [this](lib::Call call) { bridge_.call(std::move(call)); },
                   [this](const std::string& label) { bridge_.page_loaded(label); },
                   [this](const std::string& url) { return open_url(url); },
               }),
        windows_(queue_, views_,
                 GtkWindows::Handlers{
                     [this](const std::string& label, lib::Position p) { moved(label, p); },
                     [this](const std::string& label) { bridge_.remove_window(label); },
                 }),
        bridge_(PageBridge::Services{&context_, &windows_, &views_, &process_,
                                     [this](const std::string& url) { return open_url(url); }},
                queue_) {}

  ~Impl() override {
    queue_->close();
    // The watch goes first because its callback uses the application and it was built on the lock.
    // The application goes before the remaining members because its ports point to windows_ and
    // process_ without owning them.
    watch_.reset();
    app_.reset();
  }

  PageBridge& bridge() { return bridge_; }

  Result<int> start(lib::Ports ports, lib::SetupStep setup, lib::SecondInstanceHandler on_second,
                    lib::HotkeyHandler on_hotkey, std::unique_ptr<InstanceLock> lock) {
    lock_ = std::move(lock);
    if (context_.default_icon) {
      // The pixbuf borrows the icon's pixels from context_, which lives as long as this object.
      // GTK takes its own reference, so ours is dropped right after.
      if (GdkPixbuf* pb = pixbuf_of(*context_.default_icon)) {
        gtk_window_set_default_icon(pb);
        g_object_unref(pb);
      }
    }
    for (const auto& cfg : context_.windows) {
      // The bridge learns the label before the window exists, so it knows the window by the time a
      // move or closure is reported for it.
      bridge_.add_window(cfg.label);
      windows_.create(cfg);
    }

    ports.windows = unowned<lib::WindowHost>(&windows_);
    ports.events = bridge_.event_sink();
    ports.main_thread = queue_;
    ports.process = unowned<lib::ProcessControl>(&process_);
    // Must be set before probing, which reads the application's data directory from this port.
    if (!ports.paths) ports.paths = std::make_shared<XdgPaths>(context_.identifier);
    probe_services(ports);
    // Filled only now, because probe_services is what creates tray_.
    ports.tray = tray_;
    // Key events of the registered hotkeys come from the backend on this thread.
    if (ports.shortcuts && on_hotkey) {
      // The handler is installed before the application exists; the check on app_ drops key events
      // that arrive in between.
      ports.shortcuts->set_handler([this, on_hotkey](const lib::Hotkey& hotkey, bool pressed) {
        if (app_) on_hotkey(*app_, hotkey, pressed);
      });
    }
    // The ports are moved away here; later code has to reach them through app_->ports().
    app_ = std::make_unique<lib::App>(std::move(ports), context_);
    bridge_.serve(app_.get(), commands_);

    if (lock_) {
      // A restart gives up the lock first, so that the new process can claim the instance instead
      // of handing over to this one.
      process_.before_restart([this] { lock_->release(); });
      // Started only after app_ is built, since a second launch is forwarded to it with its
      // arguments and working directory.
      watch_ = std::make_unique<InstanceWatch>(*lock_, [this, on_second](const HandOver& h) {
        if (on_second && app_) on_second(*app_, h.args, h.cwd);
      });
    }
    if (setup) {
      // A failed setup step ends the start with its error, before the main loop is entered and
      // before on_started.
      if (auto st = setup(*app_); !st) return err(st.error());
    }
    if (options_.on_started) options_.on_started(*app_);
    // Blocks here for the program's whole running time; the lines below are the shutdown.
    const int code = process_.run_loop();
    // Stops listening for second launches before the exit work, so none is forwarded to an
    // application that is finishing.
    watch_.reset();
    if (const auto& clipboard = app_->ports().clipboard) clipboard->keep_after_exit(options_.clipboard_keeper);
    return code;
  }

  // --- GtkShell (test hooks) ---------------------------------------------------------------

  void activate_tray_item(const std::string& id) override { tray_->activate_item(id); }
  // Needs a started shell: tray_ is null until start() has probed the services.
  void tray_event(const lib::TrayEvent& e) override { tray_->event(e); }
  void request_close(const std::string& label) override { windows_.request_close(label); }
  void evaluate(const std::string& label, const std::string& body,
                std::function<void(Result<std::string>)> done) override {
    GtkWidget* view = windows_.view(label);
    // For an unknown label done is called at once, within this call, with the error.
    if (!view) return done(err("no window " + label));
    views_.evaluate(view, body, std::move(done));
  }
  unsigned long x11_window(const std::string& label) override { return windows_.x11_window(label); }
  lib::App* app() override { return app_.get(); }

 private:
  void probe_services(lib::Ports& ports) {
    tindrelow::Session session;
    session.display = display_kind();
    // The task runner holds its own share of the queue, so a backend that keeps it still has a
    // live queue to post to.
    session.run_on_main = [q = queue_](std::function<void()> task) { q->post(std::move(task)); };
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Kept apart from the display kind, since a program running through XWayland has an X11
    // display inside a Wayland session. A variable that is set but empty counts as no Wayland.
    session.wayland = wayland && *wayland;
    if (ports.paths) {
      // A failure to find the directory is not fatal; data_dir just keeps its default.
      if (auto dir = ports.paths->app_data_dir()) session.data_dir = *dir;
    }
    const Backends& b = options_.backends;
    std::string log;
    // The order of these calls is the order of the services in the log line.
    pick(ports.shortcuts, b.hotkeys, "hotkeys", session, log);
    pick(ports.keys, b.paste, "paste", session, log);
    pick(ports.clipboard, b.clipboard, "clipboard", session, log);
    pick(ports.frontmost, b.frontmost, "frontmost", session, log);
    pick(ports.bar_panel, b.bar, "bar", session, log);
    std::shared_ptr<lib::Tray> tray;
    pick(tray, b.tray, "tray", session, log);
    // Created even when no tray backend was chosen, so tray_ is non-null from here on and the
    // hooks need no check of their own.
    tray_ = std::make_shared<ShellTray>(std::move(tray), b.tray, session);
    // The microphone's capture library is the core's (its audio thread starts in the setup
    // step); it is probed here so that the line names it with the other services.
    const audio::SystemBackend& capture = audio::system_backend();
    log_choice("audio", capture.name, capture.refused, log);
    if (!log.empty()) log_line(log);
  }

  Status open_url(const std::string& url) {
    // A function given in the options replaces the system's handler completely; page requests and
    // web view requests both come through here.
    return options_.open_url ? options_.open_url(url) : open_with_system(url);
  }

  void moved(const std::string& label, lib::Position p) {
    // The coordinates already include the window's scale factor: a logical position of 100, 50 at
    // scale 2 is sent as x 200 and y 100.
    tindrelow::Json payload = tindrelow::Json::object();
    payload["x"] = p.x;
    payload["y"] = p.y;
    bridge_.send(label, "window://moved", tindrelow::to_compact(payload));
  }

  // Declaration order is construction order: the queue and context come before the parts that take
  // them, the views before the windows, and the bridge after all it points to. Destruction runs
  // the other way.
  GtkShellOptions options_;
  app_config::Context context_;
  lib::CommandHandler commands_;
  std::shared_ptr<MainQueue> queue_;
  GtkProcessControl process_;
  WebViews views_;
  GtkWindows windows_;
  PageBridge bridge_;
  std::shared_ptr<ShellTray> tray_;
  std::unique_ptr<lib::App> app_;
  std::unique_ptr<InstanceLock> lock_;
  std::unique_ptr<InstanceWatch> watch_;
};

}  // namespace

// --- builder ----------------------------------------------------------------------------------

GtkShellBuilder::GtkShellBuilder(GtkShellOptions options) : options_(std::move(options)) {}
GtkShellBuilder::~GtkShellBuilder() = default;

// Setting a handler is also what turns the instance claim on; run() skips the claim while
// on_second_ is empty.
void GtkShellBuilder::single_instance(lib::SecondInstanceHandler handler) { on_second_ = std::move(handler); }
void GtkShellBuilder::url_opener() { opener_ = true; }
void GtkShellBuilder::updater() { updater_ = true; }
void GtkShellBuilder::process_control() { process_ = true; }
// An empty list still enables the service, because run() tests only whether the optional holds a
// value.
void GtkShellBuilder::launch_at_login(std::vector<std::string> args) { autostart_args_ = std::move(args); }
void GtkShellBuilder::global_shortcuts(lib::HotkeyHandler handler) { on_hotkey_ = std::move(handler); }
void GtkShellBuilder::setup(lib::SetupStep step) { setup_ = std::move(step); }
void GtkShellBuilder::command_handler(lib::CommandHandler handler) { commands_ = std::move(handler); }

Result<int> GtkShellBuilder::run(app_config::Context context) {
  // A second launch hands over before it shows anything.
  std::unique_ptr<InstanceLock> lock;
  if (options_.single_instance && on_second_) {
    // A failed claim is an error, while a successful hand-over is a normal end with code 0,
    // reached without opening the display.
    auto claim = claim_instance(context.identifier, options_.args);
    if (!claim) return err(claim.error());
    if (claim->handed_over) return 0;
    lock = std::move(claim->lock);
  }

  // GDK identifies the windows to the desktop by these names, so they are set before the display
  // is opened and a window is created.
  g_set_prgname(std::string(app_config::kShortName).c_str());
  gdk_set_program_class(context.product_name.c_str());
  // The checking variant reports a missing display instead of ending the process, so the caller
  // gets an error.
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");

  lib::Ports ports;
  // A frontmost or bar service given here makes probing skip its table; the permissions port has
  // no table and is used as given.
  ports.frontmost = options_.frontmost;
  ports.permissions = options_.permissions;
  ports.bar_panel = options_.bar_panel;
  if (autostart_args_) {
    auto home = xdg_config_home();
    std::error_code ec;
    // The link names the running executable itself, however it was started. Failing to read it
    // costs only launch at login, which then reports the reason on use; the rest still starts.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!home) {
      ports.autostart = std::make_shared<BrokenAutostart>("launch at login: " + home.error());
    } else if (ec) {
      ports.autostart = std::make_shared<BrokenAutostart>("launch at login: " + ec.message());
    } else {
      ports.autostart = std::make_shared<XdgAutostart>(*home, context.identifier, context.product_name, exe,
                                                       *autostart_args_);
    }
  }

  // Copied out of the context now, because the context is moved into Impl below.
  updater::Config updates;
  if (updater_) {
    updates.endpoints = context.updater.endpoints;
    updates.pubkey = context.updater.pubkey;
    updates.current_version = context.version;
    updates.install_dir = updater::running_install_dir();
  }
  auto impl = std::make_unique<Impl>(options_, std::move(context), commands_);
  Impl* raw = impl.get();
  // Done before start() creates the windows, so the bridge is configured before a page can call
  // it.
  if (updater_) raw->bridge().enable_updater(std::move(updates));
  // Stored before start() so that shell() already works inside the callbacks it runs, and so that
  // the shell outlives the loop. raw stays valid because only the ownership moves.
  shell_ = std::move(impl);
  return raw->start(std::move(ports), setup_, on_second_, on_hotkey_, std::move(lock));
}

}  // namespace shell
