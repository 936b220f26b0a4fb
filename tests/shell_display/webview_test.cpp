// The real shell under Xvfb: the three windows from their records, the pages served from the
// embedded table into WebKit, command calls and events through the page bridge, the grant gate,
// the navigation rules, closing and the tray's quit. Each test runs one shell with the real core
// (setup_app and the command table) on this process's main thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "config/keychain.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/events.hpp"
#include "lib/startup.hpp"
#include "lib/windows.hpp"
#include "macos/macos.hpp"
#include "shell/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace {

using tindrelow::Json;
using Strings = std::vector<std::string>;

class MemoryStore final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

class NoFront final : public lib::FrontmostApp {
 public:
  std::optional<lib::FrontApp> query() override { return std::nullopt; }
};

// A tray icon the desktop shows; the test clicks it through the shell's hooks.
class ShownTray final : public lib::Tray {
 public:
  tindrelow::Status create(lib::TraySpec) override { return {}; }
  bool shown() override { return true; }
};
const tindrelow::Backend<lib::Tray> kShownTray{
    "shown", [](const tindrelow::Session&) -> tindrelow::Result<std::shared_ptr<lib::Tray>> {
      return std::shared_ptr<lib::Tray>(std::make_shared<ShownTray>());
    }};
const tindrelow::Backend<lib::Tray>* const kTrays[] = {&kShownTray};

// Runs the main loop until the condition holds or the time is up.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

void pump(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// lib::run installs lib::dispatch_command; the test commands join through a wrapper builder.
class WithTestCommands final : public lib::ShellBuilder {
 public:
  WithTestCommands(shell::GtkShellBuilder& inner, const lib::Dispatcher& extra) : inner_(inner), extra_(extra) {}
  void single_instance(lib::SecondInstanceHandler h) override { inner_.single_instance(std::move(h)); }
  void url_opener() override { inner_.url_opener(); }
  void updater() override { inner_.updater(); }
  void process_control() override { inner_.process_control(); }
  void launch_at_login(std::vector<std::string> a) override { inner_.launch_at_login(std::move(a)); }
  void global_shortcuts(lib::HotkeyHandler h) override { inner_.global_shortcuts(std::move(h)); }
  void setup(lib::SetupStep s) override { inner_.setup(std::move(s)); }
  void command_handler(lib::CommandHandler h) override {
    inner_.command_handler([h = std::move(h), this](lib::App& app, lib::Call call) {
      ++called[call.name];
      if (extra_.has(call.name)) return extra_.dispatch(app, std::move(call));
      return h(app, std::move(call));
    });
  }
  tindrelow::Result<int> run(app_config::Context c) override { return inner_.run(std::move(c)); }

  std::map<std::string, int> called;  // command calls from the pages, by name (main thread)

 private:
  shell::GtkShellBuilder& inner_;
  const lib::Dispatcher& extra_;
};

struct ShellRun : ::testing::Test {
  testing_support::TempDir home;
  Strings opened;  // addresses handed to the system's opener
  shell::GtkShell* shell = nullptr;
  lib::App* app = nullptr;
  shell::GtkShellBuilder* current = nullptr;  // while run runs
  WithTestCommands* commands = nullptr;       // while run runs

  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    config::set_default_store(std::make_unique<MemoryStore>());
  }

  // A page script's result as the page writes it with JSON.stringify; failures come back as
  // {"error": text}.
  std::string js(const std::string& label, const std::string& body) {
    std::optional<tindrelow::Result<std::string>> got;
    shell->evaluate(label, "return JSON.stringify(await (async () => { " + body + " })())",
                    [&](tindrelow::Result<std::string> r) { got.emplace(std::move(r)); });
    if (!wait_until([&] { return got.has_value(); })) return "<timeout>";
    if (!got->ok()) return "{\"error\":" + tindrelow::quote(got->error()) + "}";
    auto text = tindrelow::parse_strict(**got);
    return text && text->is_string() ? text->get<std::string>() : **got;
  }

  // invoke through the page's bridge: {"ok": value} or {"err": text}, as the page itself writes it.
  std::string invoke(const std::string& label, const std::string& cmd, const std::string& args_js = "{}") {
    return js(label, "try { return {ok: await window.__TINDRELOW_BRIDGE__.invoke(" + tindrelow::quote(cmd) + ", " +
                         args_js + ")}; } catch (e) { return {err: e}; }");
  }

  void wait_for_pages() {
    for (const char* label : {"main", "bar", "guide"}) {
      ASSERT_TRUE(wait_until([&] {
        return js(label, "return document.readyState === 'complete' && !!window.__TINDRELOW_BRIDGE__") == "true";
      })) << label;
    }
  }

  // Runs the shell with the real start-up and command table plus a few test commands, and the
  // body once setup is done; `after` runs once run has returned, while the builder still exists.
  // Returns run's exit status.
  int run(const std::function<void()>& body, const std::function<void()>& after = {}) {
    shell::GtkShellOptions o;
    o.single_instance = false;
    o.frontmost = std::make_shared<NoFront>();
    o.permissions = macos::permissions_port();
    o.bar_panel = macos::bar_panel_port();
    o.backends.tray = kTrays;
    o.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return tindrelow::Status{};
    };
    shell::GtkShellBuilder* builder_ptr = nullptr;
    o.on_started = [&](lib::App& a) {
      app = &a;
      shell = builder_ptr->shell();
      body();
      a.exit(0);
    };
    shell::GtkShellBuilder builder(o);
    builder_ptr = &builder;
    current = &builder;
    static const lib::Dispatcher extra = [] {
      lib::Dispatcher d;
      d.add(lib::command<std::string, int32_t>("test_echo", lib::Needs::Nothing, {"text", "n"},
                                               [](lib::Context& c, std::string t, int32_t n) {
                                                 Json out = Json::object();
                                                 out["text"] = t;
                                                 out["n"] = n;
                                                 out["window"] = c.window;
                                                 return lib::CommandResult(out);
                                               }));
      d.add(lib::command("test_fail", lib::Needs::Nothing, {}, [](lib::Context&) {
        return lib::CommandResult(tindrelow::err("it went wrong — as planned"));
      }));
      return d;
    }();
    WithTestCommands wrapped(builder, extra);
    commands = &wrapped;
    const int status = lib::run(wrapped, web_assets::embedded());
    if (after) after();
    return status;
  }
};

TEST_F(ShellRun, PageCommandsReachTheDispatcherAndAnswersComeBack) {
  const int status = run([&] {
    wait_for_pages();
    EXPECT_EQ(invoke("main", "test_echo", "{text: 'héllo', n: 7, extra: true}"),
              R"({"ok":{"text":"héllo","n":7,"window":"main"}})");
    EXPECT_EQ(invoke("bar", "test_echo", "{text: 'x', n: 1}"), R"({"ok":{"text":"x","n":1,"window":"bar"}})");
    EXPECT_EQ(invoke("main", "test_fail"), R"({"err":"it went wrong — as planned"})");
    EXPECT_EQ(invoke("main", "test_echo", "{text: 'x', n: 1.5}"),
              R"({"err":"invalid args `n` for command `test_echo`: invalid type: floating point `1.5`, expected i32"})");
    EXPECT_EQ(invoke("main", "test_echo", "new Uint8Array([1, 2])"),
              R"({"err":"invalid args `text` for command `test_echo`: command test_echo expected a value for key text but the IPC call used a bytes payload"})");
    EXPECT_EQ(invoke("guide", "Test_echo"), R"({"err":"Command Test_echo not found"})");
    // The program's own commands pass from every window; the built-in ones only when granted.
    EXPECT_EQ(invoke("guide", "permission_status"),
              R"({"ok":{"accessibility":"granted","microphone":"granted","relevant":true}})");
    EXPECT_EQ(invoke("guide", "plugin:window|hide"),
              R"({"err":"plugin:window|hide is not allowed for window \"guide\""})");
    EXPECT_EQ(invoke("bar", "plugin:autostart|enable"),
              R"({"err":"plugin:autostart|enable is not allowed for window \"bar\""})");
    EXPECT_EQ(invoke("main", "plugin:app|version"), R"({"ok":"0.1.27"})");
    EXPECT_EQ(invoke("bar", "plugin:window|title"), R"({"ok":"Tindrelow"})");
    // The settings page loaded the settings at start: the key boxes show the stored hotkeys.
    EXPECT_TRUE(wait_until([&] { return js("main", "return document.getElementById('hkval').textContent") ==
                                        "\"Ctrl + Shift + H\""; }));
    EXPECT_EQ(js("main", "return document.getElementById('mute-hkval').textContent"), "\"Ctrl + H\"");
  });
  EXPECT_EQ(status, 0);
}

// WebKit's processes started by this one for its pages.
int web_processes() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.compare(open + 1, close - open - 1, "WebKitWebProces") == 0) ++n;
  }
  return n;
}

// The three pages live in one web process, and the settings window closed into the tray asks for
// nothing while it is hidden: its polls rest until it shows again, and then run at once.
TEST_F(ShellRun, ThePagesShareOneProcessAndAHiddenSettingsWindowPollsNothing) {
  const int status = run([&] {
    wait_for_pages();
    EXPECT_EQ(web_processes(), 1);
    auto& called = commands->called;
    auto polls = [&] { return called["list_audio_devices"] + called["permission_status"]; };
    const int shown = polls();
    EXPECT_TRUE(wait_until([&] { return polls() >= shown + 4; }, std::chrono::seconds(8))) << "the polls of a shown window";

    ASSERT_TRUE(app->windows().hide("main").ok());
    EXPECT_TRUE(wait_until([&] { return js("main", "return document.hidden") == "true"; }));
    const int hidden = polls(), devices = called["list_audio_devices"], permissions = called["permission_status"];
    pump(std::chrono::seconds(7));
    EXPECT_EQ(polls(), hidden) << "a hidden settings window polled";

    lib::show_main(*app);
    EXPECT_TRUE(wait_until([&] { return called["list_audio_devices"] > devices && called["permission_status"] > permissions; },
                           std::chrono::milliseconds(1500)))
        << "both polls run as the window shows";
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ShellRun, EventsReachTheWindowsTheyAreSentTo) {
  const int status = run([&] {
    wait_for_pages();
    // The hotkey error of setup was sent before any page listened; the bar shows it (the
    // settings page's model banner replaces it there once the settings are loaded).
    EXPECT_TRUE(wait_until([&] {
      return js("bar", "return document.getElementById('caption').textContent").find("— rebind it in Settings") !=
             std::string::npos;
    }));

    for (const char* label : {"main", "bar", "guide"}) {
      EXPECT_EQ(js(label, "window.got = []; await window.__TINDRELOW_BRIDGE__.listen('test://ping', "
                          "e => window.got.push(e.payload)); return true"),
                "true");
    }
    app->events().emit_to("bar", "test://ping", R"({"to":"bar"})");
    app->events().emit("test://ping", R"("all")");
    // From another thread too, in order.
    std::thread([&] {
      for (int i = 0; i < 3; ++i) app->events().emit_to("guide", "test://ping", std::to_string(i));
    }).join();
    ASSERT_TRUE(wait_until([&] { return js("guide", "return window.got.length") == "4"; }));
    EXPECT_EQ(js("bar", "return window.got"), R"([{"to":"bar"},"all"])");
    EXPECT_EQ(js("main", "return window.got"), R"(["all"])");
    EXPECT_EQ(js("guide", "return window.got"), R"(["all",0,1,2])");

    // The bar's own events go out only while the bar exists, and it shows the partial text
    // while it listens.
    lib::emit_mode(*app, "listening");
    lib::bar_partial(*app, "Listening…");
    EXPECT_TRUE(wait_until([&] { return js("bar", "return document.getElementById('caption').textContent") ==
                                        "\"Listening…\""; }));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ShellRun, PagesComeFromTheTableAndStayThere) {
  const int status = run([&] {
    wait_for_pages();
    EXPECT_EQ(js("main", "const r = await fetch('/index.html'); "
                         "return [r.status, r.headers.get('content-security-policy'), r.headers.get('content-type'), "
                         "(await r.text()).includes('<title>Tindrelow</title>')]"),
              R"([200,null,"text/html; charset=utf-8",true])");
    EXPECT_EQ(js("main", "try { await fetch('/assets/nope.js'); return 'loaded'; } catch (e) { return 'failed'; }"),
              R"("failed")");
    EXPECT_EQ(js("main", "return location.href"), R"("tindrelow://localhost/index.html")");

    // Navigation elsewhere is refused; the page stays and keeps its bridge.
    js("main", "location.href = 'http://127.0.0.1:9/'; return 1");
    js("main", "const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:9/'; "
               "document.body.appendChild(f); return 1");
    pump(std::chrono::milliseconds(500));
    EXPECT_EQ(js("main", "return [location.href, !!window.__TINDRELOW_BRIDGE__]"),
              R"(["tindrelow://localhost/index.html",true])");
    EXPECT_TRUE(opened.empty());

    // The guide's external link goes through the opener and its scope; a script-opened window
    // goes nowhere.
    js("guide", "window.open('https://example.org/popup'); return 1");
    EXPECT_EQ(invoke("guide", "plugin:opener|open_url", "{url: 'file:///etc/passwd'}"),
              R"({"err":"not allowed to open the address file:///etc/passwd"})");
    EXPECT_EQ(invoke("guide", "plugin:opener|open_url", "{url: 'https://ollama.com/'}"), R"({"ok":null})");
    EXPECT_EQ(js("guide", "document.querySelector('a[data-external]').click(); return 1"), "1");
    pump(std::chrono::milliseconds(300));
    EXPECT_EQ(opened, (Strings{"https://ollama.com/", "https://ollama.com/"}));
    EXPECT_EQ(js("guide", "return location.href"), R"("tindrelow://localhost/guide.html")");
  });
  EXPECT_EQ(status, 0);
}

// Detached workers (the level loop of a recording, the pipeline, a download) go on emitting
// through the application after the user quit: the application and the shell stay whole until the
// process ends, and what they send then goes nowhere.
TEST_F(ShellRun, WorkersStillReachTheApplicationAfterTheLoopEnded) {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread worker;
  const int status = run(
      [&] {
        wait_for_pages();
        lib::App* a = app;
        worker = std::thread([a, &stop, &sent] {
          while (!stop) {
            lib::emit_state(*a, "recording", "");
            a->events().emit_to("bar", "tindrelow://level", "0.5");
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        shell->activate_tray_item("quit");
      },
      [&] {
        const int before = sent;
        ASSERT_TRUE(wait_until([&] { return sent > before + 50; }));
        ASSERT_NE(current->shell(), nullptr) << "the shell went with the loop";
        EXPECT_EQ(current->shell()->app(), app);
        EXPECT_TRUE(app->state());
        stop = true;
        worker.join();
      });
  if (worker.joinable()) {
    stop = true;
    worker.join();
  }
  EXPECT_EQ(status, 0);
}

TEST_F(ShellRun, WindowsCloseAndTheTrayQuits) {
  const int status = run([&] {
    wait_for_pages();
    auto& w = app->windows();
    EXPECT_TRUE(*w.is_visible("main"));
    EXPECT_FALSE(*w.is_visible("bar"));
    EXPECT_FALSE(*w.is_visible("guide"));
    EXPECT_EQ(*w.outer_size("main"), (lib::Size{560, 640}));
    EXPECT_EQ(*w.outer_size("bar"), (lib::Size{580, 108}));
    auto* bar = GTK_WINDOW(w.native_window("bar"));
    EXPECT_FALSE(gtk_window_get_accept_focus(bar));
    EXPECT_FALSE(gtk_window_get_decorated(bar));
    EXPECT_FALSE(gtk_window_get_resizable(bar));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(bar));
    // No web inspector in a release build.
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w.native_window("main"))));
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));

    // Closing the settings window hides it; the tray brings it back.
    shell->request_close("main");
    pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(w.exists("main"));
    EXPECT_FALSE(*w.is_visible("main"));
    shell->tray_event({lib::TrayEvent::Kind::Click, lib::TrayEvent::Button::Right, lib::TrayEvent::ButtonState::Up});
    EXPECT_FALSE(*w.is_visible("main"));
    shell->tray_event({lib::TrayEvent::Kind::Click, lib::TrayEvent::Button::Left, lib::TrayEvent::ButtonState::Up});
    EXPECT_TRUE(*w.is_visible("main"));

    // The bar, shown at its default place, tells its page where it went.
    EXPECT_EQ(js("bar", "window.moves = []; await window.__TINDRELOW_BRIDGE__.listen('window://moved', "
                        "e => window.moves.push(e.payload)); return true"),
              "true");
    lib::show_bar(*app);
    EXPECT_TRUE(*w.is_visible("bar"));
    ASSERT_TRUE(wait_until([&] { return js("bar", "return window.moves.length") != "0"; }));
    EXPECT_EQ(js("bar", "return window.moves[window.moves.length - 1]"), R"({"x":1312,"y":902})");

    // The guide: closing it hides it, and "Guide" shows it again.
    EXPECT_EQ(invoke("main", "open_guide"), R"({"ok":null})");
    EXPECT_TRUE(*w.is_visible("guide"));
    shell->request_close("guide");
    pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(w.exists("guide"));
    EXPECT_FALSE(*w.is_visible("guide"));
    EXPECT_EQ(invoke("main", "open_guide"), R"({"ok":null})");
    EXPECT_TRUE(*w.is_visible("guide"));

    shell->activate_tray_item("quit");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
