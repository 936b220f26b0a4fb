#include "lib/startup.hpp"

#include "common/log.hpp"
#include "config/settings.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/engine_start.hpp"
#include "lib/events.hpp"
#include "lib/windows.hpp"

namespace lib {

using tindrelow::err;
using tindrelow::log_line;
using tindrelow::Status;

int run(ShellBuilder& shell, const app_config::AssetTable& assets) {
  shell.single_instance([](App& app, std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, args, cwd);
  });
  shell.url_opener();
  shell.updater();
  shell.process_control();
  shell.launch_at_login({});
  shell.global_shortcuts(hotkey_handler);
  shell.setup(setup_app);
  shell.command_handler(dispatch_command);

  auto context = app_config::build_app_context(assets);
  if (!context) {
    log_line("error while building the application configuration: " + context.error());
    return 1;
  }
  auto status = shell.run(std::move(*context));
  if (!status) {
    log_line("error while running the application: " + status.error());
    return 1;
  }
  return *status;
}

namespace {

// Steps 14 and 15: a hotkey that cannot be registered leaves the program running and tells the
// user, through the state line, which key to rebind. Start-up does not wait for the desktop's
// answer (it may ask the user first): the outcome comes from the main loop.
void register_hotkey(App& app, const std::string& combo, Slot slot, const char* what) {
  apply_shortcut(app, combo, slot, [&app, what](Status applied) {
    if (applied) return;
    log_line(std::string(what) + " hotkey registration FAILED: " + applied.error());
    emit_state(app, "error", rebind_text(applied.error()));
  });
}

}  // namespace

Status setup_app(App& app) {
  // 1. The data directory is named after the application identifier.
  if (!app.ports().paths) return err("app data dir: no path resolver");
  auto data_dir = app.ports().paths->app_data_dir();
  if (!data_dir) return err("app data dir: " + data_dir.error());

  // 2, 3. Settings never fail to load: unreadable or invalid files give the defaults, and are
  // kept under another name that the settings page tells the user.
  std::optional<std::filesystem::path> kept_as;
  config::Settings settings = config::Settings::load(*data_dir, &kept_as);
  const std::string show_combo = settings.hotkey;
  const std::string mute_combo = settings.mute_hotkey;
  const bool autostart = settings.autostart;

  // 4. The audio thread.
  audio::AudioThread audio = start_audio_thread(settings.input_device);

  // 5. The state, registered for every handler from here on.
  auto state = std::make_shared<AppState>(std::move(audio.tx), *data_dir, std::move(audio.level), std::move(settings));
  if (kept_as) *state->settings_notice.lock() = settings_kept_notice(kept_as->filename().string());
  if (!app.manage(state)) return err("application state registered twice");

  // 6, 7. The engine; a failure shows up when recording starts.
  point_ort_at_bundled_dylib(app);
  (void)load_active_engine(app);

  // 8. Launch at login follows the settings; errors are ignored.
  if (app.ports().autostart) {
    (void)(autostart ? app.ports().autostart->enable() : app.ports().autostart->disable());
  }

  // 9. The bar never takes the focus from the application the user dictates into.
  if (app.windows().exists("bar") && app.ports().bar_panel) {
    if (void* native = app.windows().native_window("bar")) app.ports().bar_panel->make_nonactivating(native);
  }

  // 10. Ask for accessibility permission when it is missing; the answer is not used.
  if (app.ports().permissions && !app.ports().permissions->accessibility_trusted(false)) {
    (void)app.ports().permissions->accessibility_trusted(true);
  }

  // 11, 12. The tray icon with its menu; it stays for the life of the process.
  const app_config::Icon* icon = app.context().default_icon;
  if (!icon || icon->rgba.empty()) return err("no default window icon in the application configuration");
  if (!app.ports().tray) return err("tray: no tray service");
  TraySpec tray;
  tray.id = kTrayId;
  tray.title = app.context().product_name;
  tray.icon = icon;
  tray.tooltip = kTrayTooltip;
  tray.menu = {{"settings", "Settings", true}, {"quit", "Quit Tindrelow", true}};
  tray.menu_on_left_click = false;
  tray.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  tray.on_event = [&app](const TrayEvent& e) { on_tray_click(app, e); };
  if (auto made = app.ports().tray->create(std::move(tray)); !made) return made;

  // 13. Closing the settings window hides it; closing the guide too, so that "Guide" can show it
  // again for the rest of the run.
  if (app.windows().exists("main")) {
    app.windows().on_close_requested("main", [&app] { return hide_main_on_close(app); });
  }
  if (app.windows().exists("guide")) {
    app.windows().on_close_requested("guide", [&app] {
      (void)app.windows().hide("guide");
      return true;
    });
  }

  // 14, 15. Hotkey failures never fail start-up.
  register_hotkey(app, show_combo, Slot::Show, "show/hide");
  register_hotkey(app, mute_combo, Slot::Mute, "mute");
  return {};
}

std::string settings_kept_notice(const std::string& kept_name) {
  return "your settings file could not be read, so Tindrelow started with the defaults — your old settings "
         "were kept as " + kept_name;
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  if (!hand_over_hotkey(app, args)) show_main(app);
}

void on_tray_menu(App& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "settings") {
    show_main(app);
  }
}

void on_tray_click(App& app, const TrayEvent& e) {
  if (e.kind == TrayEvent::Kind::Click && e.button == TrayEvent::Button::Left &&
      e.state == TrayEvent::ButtonState::Up) {
    show_main(app);
  }
}

bool hide_main_on_close(App& app) {
  (void)app.windows().hide("main");
  // Without an icon in a tray nothing could bring the window back: closing it ends the program.
  if (!app.ports().tray || !app.ports().tray->shown()) app.exit(0);
  return true;
}

void hotkey_handler(App& app, const Hotkey& hotkey, bool pressed) { on_shortcut(app, hotkey, pressed); }

}  // namespace lib
