// The bar's insert button in the running program under a real X server: the GTK shell with the
// GTK clipboard and the XTest keystroke types the last take into a text entry of another window,
// and the clipboard that another X client (xclip) owned before holds its text again afterwards;
// and into the program running in a real terminal emulator, whichever key that terminal pastes on.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Status) clash with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <thread>
#include <tuple>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/keychain.hpp"
#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/startup.hpp"
#include "macos/macos.hpp"
#include "shell/desktop_io.hpp"
#include "shell/gtk_shell.hpp"
#include "support/app_harness.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "ui/web_assets.hpp"

namespace {

using namespace std::chrono_literals;

class MemoryStore final : public config::SecretStore {
 public:
  tindrelow::Result<std::optional<std::string>> read() override { return std::optional<std::string>{}; }
  tindrelow::Status write(const std::string&) override { return {}; }
};

class NoFront final : public lib::FrontmostApp {
 public:
  std::optional<lib::FrontApp> query() override { return std::nullopt; }
};

bool serve_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A command's output, run on a worker while the main loop serves (xclip may be asking this
// process for the clipboard).
std::string output_while_serving(const std::string& command) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::array<char, 256> buf{};
      size_t n = 0;
      while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
      pclose(pipe);
    }
    done = true;
  });
  serve_until([&] { return done.load(); }, 30s);
  worker.join();
  return out;
}

std::string clipboard_by_xclip() { return output_while_serving("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }

// A small window of "another application" with a text entry, holding the X focus.
GtkWidget* focused_entry(GtkWidget** window_out) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  *window_out = window;
  if (!serve_until([&] { return gtk_widget_get_mapped(window) != 0; })) return nullptr;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk_window);
  if (!serve_until([&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy, GDK_WINDOW_XID(gdk_window), &attrs) && attrs.map_state == IsViewable;
      }))
    return nullptr;
  // No window manager runs here: the focus is given directly.
  XSetInputFocus(dpy, GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
  gtk_widget_grab_focus(entry);
  if (!serve_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != 0; })) return nullptr;
  return entry;
}

// Runs a function body in the window's page and gives its result as JSON text ("" on failure).
std::string js(shell::GtkShell& shell, const std::string& label, const std::string& body) {
  std::optional<tindrelow::Result<std::string>> got;
  shell.evaluate(label, "return JSON.stringify(await (async () => { " + body + " })())",
                 [&](tindrelow::Result<std::string> r) { got.emplace(std::move(r)); });
  if (!serve_until([&] { return got.has_value(); }) || !got->ok()) return "";
  auto text = tindrelow::parse_strict(**got);
  return text && text->is_string() ? text->get<std::string>() : "";
}

// Once the bar page has loaded, has it keep the state events it receives in window.states. The
// first page of a run starts the web process, which takes long on a machine busy with other
// tests.
bool record_bar_states(shell::GtkShell& shell) {
  if (!serve_until([&] {
        return js(shell, "bar", "return document.readyState === 'complete' && !!window.__TINDRELOW_BRIDGE__") == "true";
      }, 60s))
    return false;
  return js(shell, "bar", "window.states = []; await window.__TINDRELOW_BRIDGE__.listen('tindrelow://state', "
                          "e => window.states.push(e.payload)); return true") == "true";
}

// Ends the program when the test's body leaves, also through a failed assertion, so that a
// failure ends the test instead of leaving the program running until the time-out.
struct ExitWhenDone {
  lib::App& app;
  ~ExitWhenDone() { app.exit(0); }
};

TEST(InsertLastX11, TypesTheLastTakeIntoTheEntryAndGivesTheClipboardBack) {
  testing_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  config::set_default_store(std::make_unique<MemoryStore>());
  std::atomic<bool> pasted_line{false};
  tindrelow::set_log_sink([&](std::string_view l) {
    if (l == "[tindrelow] insert-last: pasting 22 chars") pasted_line = true;
  });

  const std::string take = "Grüße aus dem Diktat ✓";
  shell::GtkShellOptions o;
  o.single_instance = false;
  o.frontmost = std::make_shared<NoFront>();
  o.permissions = macos::permissions_port();
  o.bar_panel = macos::bar_panel_port();
  shell::use_x11_input(o);
  shell::GtkShellBuilder* builder_ptr = nullptr;
  o.on_started = [&](lib::App& app) {
    ExitWhenDone done{app};
    GtkWidget* window = nullptr;
    GtkWidget* entry = focused_entry(&window);
    ASSERT_NE(entry, nullptr) << "the entry's window did not get the focus";

    // What the user copied last lives in another X client.
    ASSERT_EQ(std::system("printf '%s' 'what the user copied' | xclip -selection clipboard -i >/dev/null 2>&1"), 0);
    ASSERT_TRUE(serve_until([&] { return clipboard_by_xclip() == "what the user copied"; }));

    // The bar page follows the state events, as the user sees them.
    shell::GtkShell& shell = *builder_ptr->shell();
    ASSERT_TRUE(record_bar_states(shell)) << "the bar page did not load";

    *app.state()->last_take.lock() = take;
    EXPECT_EQ(testing_support::call(app, "bar_insert_last"), "null");
    EXPECT_TRUE(serve_until([&] { return gtk_entry_get_text(GTK_ENTRY(entry)) == take; }))
        << "the entry holds \"" << gtk_entry_get_text(GTK_ENTRY(entry)) << "\"";
    // The paste's own restore comes 600 ms after the keystroke.
    EXPECT_TRUE(serve_until([&] { return clipboard_by_xclip() == "what the user copied"; }));
    EXPECT_TRUE(pasted_line);
    // The paste's thread ends by telling the pages it went through.
    EXPECT_TRUE(serve_until([&] {
      return js(shell, "bar", "return window.states") == R"([{"detail":"typed ✓","state":"idle"}])";
    })) << js(shell, "bar", "return window.states");
    EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(entry)), take) << "pasted once";

    gtk_widget_destroy(window);
  };
  shell::GtkShellBuilder builder(o);
  builder_ptr = &builder;
  EXPECT_EQ(lib::run(builder, web_assets::embedded()), 0);
  tindrelow::set_log_sink({});
}

// A display of the test's own with a window manager, which tells the program which window is
// in front, as a desktop does.
class ManagedDisplay {
 public:
  ManagedDisplay() {
    std::tie(xvfb_, name) = testing_support::start_xvfb({});
    if (xvfb_ < 0) return;
    ::setenv("DISPLAY", name.c_str(), 1);
    wm_ = testing_support::spawn_with_env({{"DISPLAY", name}}, {"openbox", "--sm-disable"});
    up = wait_for("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window");
  }
  ~ManagedDisplay() {
    testing_support::stop(wm_);
    testing_support::stop(xvfb_);
  }
  std::string name;
  bool up = false;

 private:
  bool wait_for(const std::string& check) {
    for (int i = 0; i < 200; ++i) {
      if (std::system(("DISPLAY=" + name + " " + check).c_str()) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  pid_t xvfb_ = -1, wm_ = -1;
};

struct Terminal {
  const char* program;
  const char* window_class;
  // The arguments that have it run a shell command.
  std::vector<std::string> (*running)(const std::string& command);
};
void PrintTo(const Terminal& t, std::ostream* os) { *os << t.program; }

class PasteIntoTerminal : public ::testing::TestWithParam<Terminal> {};

// A terminal emulator in front (xterm, which pastes only the primary selection and only on
// Shift+Insert; sakura, a VTE terminal that pastes on Ctrl+Shift+V): the bar's insert button
// types the last take into the program running in it, here cat writing what it reads to a file,
// and only then says "typed ✓".
TEST_P(PasteIntoTerminal, TheLastTakeReachesTheProgramInTheTerminal) {
  const Terminal terminal = GetParam();
  for (const char* tool : {"Xvfb", "openbox", "xprop", terminal.program}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed (scripts/deps.sh --test installs it)";
  }
  testing_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ManagedDisplay display;
  ASSERT_TRUE(display.up) << "no X display with a window manager on " << display.name;
  config::set_default_store(std::make_unique<MemoryStore>());

  const std::string take = "Dictated into the terminal, 42 times";
  const auto typed = home.path() / "typed.txt";
  shell::GtkShellOptions o;
  o.single_instance = false;
  o.frontmost = macos::frontmost_port();
  o.permissions = macos::permissions_port();
  o.bar_panel = macos::bar_panel_port();
  shell::use_x11_input(o);
  shell::GtkShellBuilder* builder_ptr = nullptr;
  pid_t term = -1;
  o.on_started = [&](lib::App& app) {
    ExitWhenDone done{app};
    // The terminal hands what it is given straight to cat (no line editing, no echo).
    term = testing_support::spawn_with_env({{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
                                           terminal.running("stty -icanon -echo; exec cat > " + typed.string()));
    ASSERT_TRUE(serve_until([&] {
      auto front = macos::frontmost_app();
      return front && front->name == terminal.window_class && std::filesystem::exists(typed);
    }, 30s)) << terminal.program << " did not come to the front";

    shell::GtkShell& shell = *builder_ptr->shell();
    ASSERT_TRUE(record_bar_states(shell)) << "the bar page did not load";

    *app.state()->last_take.lock() = take;
    EXPECT_EQ(testing_support::call(app, "bar_insert_last"), "null");
    auto in_file = [&] {
      auto text = tindrelow::read_file(typed);
      return text ? *text : std::string();
    };
    EXPECT_TRUE(serve_until([&] { return in_file() == take; }, 30s))
        << "the terminal's program read \"" << in_file() << "\"";
    EXPECT_TRUE(serve_until([&] {
      return js(shell, "bar", "return window.states") == R"([{"detail":"typed ✓","state":"idle"}])";
    })) << js(shell, "bar", "return window.states");
    EXPECT_EQ(in_file(), take) << "pasted once";
  };
  shell::GtkShellBuilder builder(o);
  builder_ptr = &builder;
  EXPECT_EQ(lib::run(builder, web_assets::embedded()), 0);
  testing_support::stop(term);
}

INSTANTIATE_TEST_SUITE_P(Terminals, PasteIntoTerminal,
                         ::testing::Values(Terminal{"xterm", "XTerm",
                                                    [](const std::string& command) -> std::vector<std::string> {
                                                      return {"xterm", "-e", "sh", "-c", command};
                                                    }},
                                           Terminal{"sakura", "Sakura",
                                                    [](const std::string& command) -> std::vector<std::string> {
                                                      return {"sakura", "-x", "sh -c '" + command + "'"};
                                                    }}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
